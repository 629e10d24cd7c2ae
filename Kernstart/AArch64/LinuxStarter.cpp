#include "LinuxStarter.h"

#include <Guid/CpuInfoTable.h>
#include <Library/ArmLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// The GIC distributor and the software interrupt that wakes the cores.
constexpr UINTN GicDistributorBase = 0xF6801000;
constexpr UINTN GicDistributorSgir = 0xF00;
constexpr UINT32 SecondaryWakeSgi = 0;
// GICD_SGIR: every core but this one (filter 1), target list 0x0E.
constexpr UINT32 GicSgirAllButSelf = (1u << 24) | (0x0Eu << 16);

constexpr UINT64 SctlrDataCache = 1ull << 2;
constexpr UINT64 SctlrInstructionCache = 1ull << 12;
constexpr UINT64 SctlrMmu = 1ull << 0;

} // namespace

// Assembled from:
//        mov x0, #0 ; mov x1, #0 ; mov x2, #0 ; mov x3, #0
//        mrs x4, mpidr_el1
//        and x5, x4, #0xff            // Aff0
//        ubfx x6, x4, #8, #8          // Aff1
//        add x5, x5, x6, lsl #2       // index = Aff0 + 4 * Aff1
//        ldr x7, slots                // PC-relative literal at byte 72
//        add x7, x7, x5, lsl #3
//  wait: ldar x8, [x7]
//        cbnz x8, go
//        wfe
//        b wait
//  go:   isb
//        br x8
//        b .
//        nop
//  slots: .quad 0
alignas(8) const UINT8 SecondaryTrampoline[SecondaryTrampolineSize] = {
    0x00, 0x00, 0x80, 0xd2, 0x01, 0x00, 0x80, 0xd2, 0x02, 0x00, 0x80, 0xd2, 0x03, 0x00, 0x80, 0xd2,
    0xa4, 0x00, 0x38, 0xd5, 0x85, 0x1c, 0x40, 0x92, 0x86, 0x3c, 0x48, 0xd3, 0xa5, 0x08, 0x06, 0x8b,
    0x47, 0x01, 0x00, 0x58, 0xe7, 0x0c, 0x05, 0x8b, 0xe8, 0xfc, 0xdf, 0xc8, 0x68, 0x00, 0x00, 0xb5,
    0x5f, 0x20, 0x03, 0xd5, 0xfd, 0xff, 0xff, 0x17, 0xdf, 0x3f, 0x03, 0xd5, 0x00, 0x01, 0x1f, 0xd6,
    0x00, 0x00, 0x00, 0x14, 0x1f, 0x20, 0x03, 0xd5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

VOID InstallSecondaryTrampoline(EFI_PHYSICAL_ADDRESS Page) {
  UINT8 *Code = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Page));
  CopyMem(Code, SecondaryTrampoline, SecondaryTrampolineSize);
  EFI_PHYSICAL_ADDRESS Slots = (Page + SecondaryTrampolineSize + 7) & ~7ull;
  UINT64 SlotsLiteral = Slots;
  CopyMem(Code + SecondaryTrampolineLiteral, &SlotsLiteral, sizeof(SlotsLiteral));

  for (UINTN Table = 0; Table < gST->NumberOfTableEntries; ++Table) {
    if (!(gST->ConfigurationTable[Table].VendorGuid == gCpuInfoTableGuid)) continue;
    CPU_INFO_TABLE *Cpus = static_cast<CPU_INFO_TABLE *>(gST->ConfigurationTable[Table].VendorTable);
    for (UINT64 Index = 0; Index < Cpus->EntryCount; ++Index) {
      CPU_INFO_ENTRY *Entry = &Cpus->Entries[Index];
      MmioWrite32(static_cast<UINTN>(Entry->ReleaseAddress), static_cast<UINT32>(Page));
      Entry->ReleaseAddress = Slots + 8 * Index;
      UINT64 Empty = 0;
      CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Entry->ReleaseAddress)), &Empty, sizeof(Empty));
    }
  }
  ArmCleanDataCache();
}

EFI_STATUS StartKernelAtag(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                           EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine) {
  (void)SystemMemoryBase;
  (void)KernelDevicePath;
  (void)InitrdDevicePath;
  (void)CommandLine;
  // AArch64 kernels boot with a device tree only.
  return EFI_UNSUPPORTED;
}

VOID WakeSecondaryCores(VOID) { MmioWrite32(GicDistributorBase + GicDistributorSgir, GicSgirAllButSelf | SecondaryWakeSgi); }

EFI_STATUS LeaveBootServices(VOID) {
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  UINTN Pages = 0;
  for (;;) {
    // The buffer's real size, not what the last call reported, is what the
    // firmware may fill.
    UINTN MapSize = EFI_PAGES_TO_SIZE(Pages);
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_STATUS Status =
        gBS->GetMemoryMap(&MapSize, Pages != 0 ? reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINTN>(Buffer)) : nullptr,
                          &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (Pages != 0) gBS->FreePages(Buffer, Pages);
      Pages = EFI_SIZE_TO_PAGES(MapSize) + 1;
      Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer);
      if (EFI_ERROR(Status)) return Status;
      continue;
    }
    if (EFI_ERROR(Status)) {
      if (Pages != 0) gBS->FreePages(Buffer, Pages);
      return Status;
    }
    // A changed map (a notification allocated during the exit) only asks for
    // another round with the same buffer.
    if (gBS->ExitBootServices(gImageHandle, MapKey) == EFI_SUCCESS) return EFI_SUCCESS;
  }
}

VOID PrepareProcessorForKernel(VOID) {
  ArmDisableInterrupts();
  ArmCleanDataCache();
  ArmWriteSctlr(ArmReadSctlr() & ~SctlrDataCache);
  ArmInvalidateDataCache();
  ArmWriteSctlr(ArmReadSctlr() & ~SctlrInstructionCache);
  ArmInvalidateInstructionCache();
  ArmDataSynchronizationBarrier();
  ArmInstructionSynchronizationBarrier();
  ArmWriteSctlr(ArmReadSctlr() & ~SctlrMmu);
  ArmInvalidateTlb();
  ArmDataSynchronizationBarrier();
  ArmInstructionSynchronizationBarrier();
}
