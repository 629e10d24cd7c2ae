// Loader helpers: pool memory, load-option splitting, the system-memory list
// and the timing report.
#include "Kernstart.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

VOID *KernstartAllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  return Buffer;
}

VOID KernstartFreePool(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}

CHAR16 *KernstartStrnDup(const CHAR16 *String, UINTN Length) {
  CHAR16 *Copy = static_cast<CHAR16 *>(KernstartAllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, String, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

CHAR16 *KernstartStrDup(const CHAR16 *String) { return KernstartStrnDup(String, StrLen(String)); }

VOID LoaderArgumentsInit(LOADER_ARGUMENTS *Arguments) {
  Arguments->KernelPath = nullptr;
  Arguments->FdtPath = nullptr;
  Arguments->InitrdPath = nullptr;
  Arguments->CommandLine = nullptr;
  Arguments->MachineType = MACHINE_TYPE_NONE;
}

VOID LoaderArgumentsFree(LOADER_ARGUMENTS *Arguments) {
  KernstartFreePool(Arguments->KernelPath);
  KernstartFreePool(Arguments->FdtPath);
  KernstartFreePool(Arguments->InitrdPath);
  KernstartFreePool(Arguments->CommandLine);
  Arguments->KernelPath = nullptr;
  Arguments->FdtPath = nullptr;
  Arguments->InitrdPath = nullptr;
  Arguments->CommandLine = nullptr;
  Arguments->MachineType = MACHINE_TYPE_NONE;
}

EFI_STATUS NextLoadOptionArgument(const CHAR16 **Cursor, CHAR16 **Argument) {
  const CHAR16 *Start = *Cursor;
  while (*Start == u' ') ++Start;

  // An argument is never longer than the rest of the string.
  CHAR16 *Copy = static_cast<CHAR16 *>(KernstartAllocatePool(StrSize(Start)));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;

  const CHAR16 *Next = Start;
  UINTN Length = 0;
  BOOLEAN InQuotes = FALSE;
  BOOLEAN Interpret = TRUE;
  for (; *Next != 0; ++Next) {
    CHAR16 Character = *Next;
    if (Character == u' ' && !InQuotes) break;
    if (Interpret && Character == u'^') {
      Interpret = FALSE;
      continue;
    }
    if (Interpret && Character == u'"') {
      InQuotes = !InQuotes;
      continue;
    }
    Copy[Length++] = Character;
    Interpret = TRUE;
  }

  if (Length == 0) {
    KernstartFreePool(Copy);
    return EFI_NOT_FOUND;
  }
  Copy[Length] = 0;
  *Cursor = Next;
  *Argument = Copy;
  return EFI_SUCCESS;
}
