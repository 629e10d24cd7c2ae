// A test image for the processor interface on QEMU's virt machine: reads
// the system registers, runs the cache and TLB maintenance, writes to the
// PL011 directly, runs the C routines with the MMU off and alignment
// checking on, and reads the firmware's device tree through libfdt. Only stable facts
// are printed, so the console can be compared with ArmProbe.expected.
#include <Guid/ConfigurationTables.h>
#include <Library/ArmLib.h>
#include <Library/PrintLib.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi.h>
#include <libfdt.h>
#include <string.h>

extern "C" EFI_STATUS EFIAPI ArmProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern "C" uintptr_t __stack_chk_guard;

namespace {

// QEMU virt's PL011: data register and flag register (TXFF is bit 5).
constexpr UINTN kUartBase = 0x09000000;
constexpr UINTN kUartDr = kUartBase + 0x00;
constexpr UINTN kUartFr = kUartBase + 0x18;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mConOut;

template <typename... Args>
void Printf(const CHAR16 *Format, Args... Arguments) {
  CHAR16 Line[160];
  UnicodeFormat(Line, sizeof(Line), Format, Arguments...);
  mConOut->OutputString(mConOut, Line);
}

void UartWrite(const char *Text) {
  for (; *Text; ++Text) {
    while (MmioRead32(kUartFr) & (1u << 5)) {
    }
    MmioWrite8(kUartDr, UINT8(*Text));
  }
}

// Exercises memcpy, memmove, memset and memcmp at every alignment pairing
// and returns the number of wrong results. Built from volatile stores so the
// compiler cannot fold the checks away.
UINTN CheckMemoryRoutines() {
  alignas(16) UINT8 Source[64];
  alignas(16) UINT8 Target[80];
  UINTN Errors = 0;
  for (UINTN i = 0; i < sizeof(Source); ++i) Source[i] = UINT8(i * 7 + 1);
  for (UINTN Src = 0; Src < 8; ++Src) {
    for (UINTN Dst = 0; Dst < 8; ++Dst) {
      const UINTN Length = 40 - Src;
      memset(Target, 0xEE, sizeof(Target));
      memcpy(Target + Dst, Source + Src, Length);
      if (memcmp(Target + Dst, Source + Src, Length) != 0) ++Errors;
      if (Target[Dst + Length] != 0xEE || (Dst && Target[Dst - 1] != 0xEE)) ++Errors;
      // Overlapping moves in both directions.
      memmove(Target + Dst + 3, Target + Dst, Length);
      if (memcmp(Target + Dst + 3, Source + Src, Length) != 0) ++Errors;
      memmove(Target + Dst, Target + Dst + 3, Length);
      if (memcmp(Target + Dst, Source + Src, Length) != 0) ++Errors;
      memset(Target + Dst, int(Src), Length);
      for (UINTN i = 0; i < Length; ++i)
        if (Target[Dst + i] != UINT8(Src)) ++Errors;
    }
  }
  return Errors;
}

// The machine's compatible string from the firmware's device tree.
const char *DeviceTreeCompatible(const EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &Entry = SystemTable->ConfigurationTable[i];
    if (!(Entry.VendorGuid == gFdtTableGuid)) continue;
    const void *Fdt = Entry.VendorTable;
    if (fdt_check_header(Fdt) != 0) return "bad header";
    const int Root = fdt_path_offset(Fdt, "/");
    const char *Compatible = static_cast<const char *>(fdt_getprop(Fdt, Root, "compatible", nullptr));
    return Compatible ? Compatible : "none";
  }
  return "no device tree";
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ArmProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  mConOut = SystemTable->ConOut;
  Printf(u"ArmProbe: started\n");

  const UINTN El = ArmReadCurrentEL();
  Printf(u"ArmProbe: EL1 or EL2 %a\n", El == 1 || El == 2 ? "yes" : "no");
  Printf(u"ArmProbe: affinity %lx\n", ArmReadMpidr() & ARM_MPIDR_AFFINITY_MASK);
  Printf(u"ArmProbe: counter frequency set %a\n", ArmReadCntFrq() != 0 ? "yes" : "no");
  const UINT64 Before = ArmReadCntVct();
  const UINT64 After = ArmReadCntVct();
  Printf(u"ArmProbe: counter monotonic %a\n", After >= Before ? "yes" : "no");
  const UINT64 Sctlr = ArmReadSctlr();
  Printf(u"ArmProbe: mmu %a, data cache %a\n", Sctlr & SCTLR_ELx_M ? "on" : "off", Sctlr & SCTLR_ELx_C ? "on" : "off");
  Printf(u"ArmProbe: guard seeded %a\n",
         __stack_chk_guard != 0x2f8a63d1c4b7e509ull && (__stack_chk_guard & 0xFF) == 0 ? "yes" : "no");

  const BOOLEAN WereEnabled = ArmGetInterruptState();
  ArmDisableInterrupts();
  const BOOLEAN Masked = !ArmGetInterruptState();
  if (WereEnabled) ArmEnableInterrupts();
  Printf(u"ArmProbe: interrupts masked %a, restored %a\n", Masked ? "yes" : "no",
         ArmGetInterruptState() == WereEnabled ? "yes" : "no");

  UartWrite("ArmProbe: pl011 direct\r\n");

  // The order a loader uses before the hand-over, then back on.
  ArmDisableInterrupts();
  ArmCleanDataCache();
  // Alignment checking on makes QEMU fault an unaligned access the way the
  // device memory of a real MMU-off processor does.
  ArmWriteSctlr((Sctlr & ~(SCTLR_ELx_M | SCTLR_ELx_C)) | SCTLR_ELx_A);
  ArmCleanInvalidateDataCache();
  ArmInvalidateInstructionCache();
  ArmInvalidateTlb();
  const UINT64 SctlrOff = ArmReadSctlr();
  const UINTN Errors = CheckMemoryRoutines();
  ArmWriteSctlr(Sctlr);
  ArmInvalidateTlb();
  if (WereEnabled) ArmEnableInterrupts();
  Printf(u"ArmProbe: mmu off %a, memory routines errors %lu\n", SctlrOff & SCTLR_ELx_M ? "no" : "yes", Errors);
  Printf(u"ArmProbe: mmu restored %a\n", ArmReadSctlr() == Sctlr ? "yes" : "no");
  Printf(u"ArmProbe: device tree %a\n", DeviceTreeCompatible(SystemTable));
  Printf(u"ArmProbe: done\n");
  return EFI_SUCCESS;
}
