// Image start-up: the firmware calls _ModuleEntryPoint, which seeds the
// stack-protector guard and calls the image's own entry. The image link
// names that entry (fw_efi_image ... ENTRY), binding FwImageEntry to it.
#include <Library/ArmLib.h>
#include <Protocol/SimpleTextOut.h>

#include "PlatformInternal.h"

extern "C" {
EFI_STATUS EFIAPI FwImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[noreturn]] void __stack_chk_fail(void);
// Starts non-zero so that a check before the entry seeds it still works.
uintptr_t __stack_chk_guard = 0x2f8a63d1c4b7e509ull;
}

namespace {

EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE *mSystemTable;

// A 64-bit finalizer: every input bit affects every output bit, so a guard
// from a counter that only moves in its low bits is still spread out.
UINT64 Mix(UINT64 Value) {
  Value ^= Value >> 30;
  Value *= 0xbf58476d1ce4e5b9ull;
  Value ^= Value >> 27;
  Value *= 0x94d049bb133111ebull;
  return Value ^ (Value >> 31);
}

}  // namespace

// Runs before the guard is valid, so it must not be checked itself.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                                                                   EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  UINT64 Seed = ArmReadCntVct() ^ 0x6a09e667f3bcc909ull;
  Seed ^= uintptr_t(&Seed) << 17;  // the stack and load addresses vary too
  Seed ^= uintptr_t(SystemTable);
  // A zero low byte stops string overruns that copy up to a terminator.
  __stack_chk_guard = uintptr_t(Mix(Seed) & ~0xFFull);
  return FwImageEntry(ImageHandle, SystemTable);
}

[[noreturn]] VOID PlatformFatal(const CHAR16 *Message) {
  // The firmware clears BootServices and ConOut at ExitBootServices.
  EFI_SYSTEM_TABLE *St = mSystemTable;
  if (St != nullptr && St->BootServices != nullptr) {
    if (St->ConOut != nullptr) {
      St->ConOut->OutputString(St->ConOut, u"\r\nFATAL: ");
      St->ConOut->OutputString(St->ConOut, Message);
      St->ConOut->OutputString(St->ConOut, u"\r\n");
    }
    St->BootServices->Exit(mImageHandle, EFI_ABORTED, 0, nullptr);
  }
  ArmDisableInterrupts();
  for (;;) __asm__ volatile("wfi");
}

extern "C" [[noreturn]] void __stack_chk_fail(void) { PlatformFatal(u"stack smashing detected"); }
