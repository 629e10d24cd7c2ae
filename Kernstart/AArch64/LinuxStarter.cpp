#include "LinuxStarter.h"

#include "../KernstartFdt.h"

#include <Guid/ConfigurationTables.h>
#include <Guid/CpuInfoTable.h>
#include <Library/ArmLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BdsLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// The software interrupt that wakes the cores, and the distributor's
// register that sends it.
constexpr UINTN GicDistributorSgir = 0xF00;
constexpr UINT32 SecondaryWakeSgi = 0;
// GICD_SGIR: every core but this one (filter 1), target list 0x0E.
constexpr UINT32 GicSgirAllButSelf = (1u << 24) | (0x0Eu << 16);

// A kernel without an arm64 Image header starts this far above a 2 MiB
// boundary.
constexpr UINT64 KERNEL_TEXT_OFFSET = 0x80000;
constexpr UINT64 KernelAlignment = 0x200000;
// The arm64 Image header: text_offset and image_size (64-bit little-endian)
// at bytes 8 and 16, the magic "ARM\x64" at byte 56. An image_size of 0
// marks a kernel older than 3.17, whose text_offset is not to be trusted;
// an image_size above the limit is not believed either.
constexpr UINT32 Arm64ImageMagic = 0x644D5241;
constexpr UINTN Arm64ImageMagicOffset = 56;
constexpr UINTN Arm64ImageTextOffset = 8;
constexpr UINTN Arm64ImageSizeOffset = 16;
constexpr UINT64 Arm64ImageMaxSize = 0x100000000ull;
// The kernel fallback, the initrd and the device tree stay below
// SystemMemoryBase + LoadMaxOffset.
constexpr UINT64 LoadMaxOffset = 0x08000000;
// Install the secondary-core release code and hand the cores their slots.
constexpr bool SpinTableRelease = false;
// A legacy image header of 64 bytes begins with this 64-bit value.
constexpr UINT64 IMAGE_HEADER_MAGIC = 0x56190527;
constexpr UINT64 ImageHeaderSize = 64;

constexpr UINT64 SctlrDataCache = 1ull << 2;
constexpr UINT64 SctlrInstructionCache = 1ull << 12;
constexpr UINT64 SctlrMmu = 1ull << 0;

// Pages the loader holds; Pages 0 means none.
struct PAGE_RANGE {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Pages;
};

VOID Release(PAGE_RANGE *Range) {
  if (Range->Pages != 0) gBS->FreePages(Range->Base, Range->Pages);
  Range->Pages = 0;
}

// Loads DevicePath; the pages cover the bytes loaded.
EFI_STATUS Load(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS Address,
                PAGE_RANGE *Range, UINTN *Size) {
  EFI_PHYSICAL_ADDRESS Image = Address;
  UINTN ImageSize = 0;
  EFI_STATUS Status = LoadFileByDevicePath(DevicePath, Type, &Image, &ImageSize);
  if (EFI_ERROR(Status)) return Status;
  Range->Base = Image;
  Range->Pages = EFI_SIZE_TO_PAGES(ImageSize);
  *Size = ImageSize;
  return EFI_SUCCESS;
}

// TRUE when the file of Size bytes at Address starts with a legacy image
// header that can be skipped: files of 64 bytes or fewer have nothing after
// the header and are taken as they are.
BOOLEAN HasImageHeader(EFI_PHYSICAL_ADDRESS Address, UINT64 Size) {
  if (Size <= ImageHeaderSize) return FALSE;
  UINT64 Magic;
  CopyMem(&Magic, reinterpret_cast<const VOID *>(static_cast<UINTN>(Address)), sizeof(Magic));
  return Magic == IMAGE_HEADER_MAGIC;
}

// The firmware's device tree may live inside the kernel's pages (the tree
// appended to an Android boot image's kernel is installed where it lies).
// Before those pages go back to the firmware the tree gets pages of its own
// below the load limit, and the configuration table is pointed at the copy,
// which the table owns from then on.
EFI_STATUS MoveFirmwareTreeOutOf(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const PAGE_RANGE *Range) {
  const EFI_PHYSICAL_ADDRESS End = Range->Base + EFI_PAGES_TO_SIZE(static_cast<UINT64>(Range->Pages));
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (!(gST->ConfigurationTable[Index].VendorGuid == gFdtTableGuid)) continue;
    const EFI_PHYSICAL_ADDRESS Tree = reinterpret_cast<UINTN>(gST->ConfigurationTable[Index].VendorTable);
    if (Tree < Range->Base || Tree >= End) return EFI_SUCCESS;
    // The size word comes from the tree itself; never copy past the range.
    UINT64 Size = End - Tree;
    if (Size >= 8) {
      UINT32 TotalSize;
      CopyMem(&TotalSize, reinterpret_cast<const VOID *>(static_cast<UINTN>(Tree + 4)), sizeof(TotalSize));
      TotalSize = SwapBytes32(TotalSize);
      if (TotalSize != 0 && TotalSize < Size) Size = TotalSize;
    }
    EFI_PHYSICAL_ADDRESS Copy = SystemMemoryBase + LoadMaxOffset;
    EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), &Copy);
    if (EFI_ERROR(Status)) return Status;
    CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Copy)),
            reinterpret_cast<const VOID *>(static_cast<UINTN>(Tree)), Size);
    Status = gBS->InstallConfigurationTable(&gFdtTableGuid, reinterpret_cast<VOID *>(static_cast<UINTN>(Copy)));
    if (EFI_ERROR(Status)) gBS->FreePages(Copy, EFI_SIZE_TO_PAGES(Size));
    return Status;
  }
  return EFI_SUCCESS;
}

// Where in its 2 MiB block a kernel runs, and how many bytes from its start
// it takes (its file, or more for the memory it clears and uses first).
struct KERNEL_PLACEMENT {
  UINT64 TextOffset;
  UINT64 Room;
};

KERNEL_PLACEMENT KernelPlacementOf(EFI_PHYSICAL_ADDRESS Address, UINT64 Size) {
  KERNEL_PLACEMENT Placement = {KERNEL_TEXT_OFFSET, Size};
  if (Size < Arm64ImageMagicOffset + sizeof(UINT32)) return Placement;
  const UINT8 *Header = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address));
  UINT32 Magic;
  UINT64 TextOffset, ImageSize;
  CopyMem(&Magic, Header + Arm64ImageMagicOffset, sizeof(Magic));
  CopyMem(&TextOffset, Header + Arm64ImageTextOffset, sizeof(TextOffset));
  CopyMem(&ImageSize, Header + Arm64ImageSizeOffset, sizeof(ImageSize));
  if (Magic != Arm64ImageMagic || ImageSize == 0 || ImageSize > Arm64ImageMaxSize || TextOffset >= KernelAlignment ||
      (TextOffset & EFI_PAGE_MASK) != 0)
    return Placement;
  Placement.TextOffset = TextOffset;
  if (ImageSize > Size) Placement.Room = ImageSize;
  return Placement;
}

// Holds the pages from the end of the kernel's range up to End, which then
// belong to the range; FALSE when they are not free.
BOOLEAN ExtendKernelRange(PAGE_RANGE *Kernel, EFI_PHYSICAL_ADDRESS End) {
  EFI_PHYSICAL_ADDRESS Tail = Kernel->Base + EFI_PAGES_TO_SIZE(static_cast<UINT64>(Kernel->Pages));
  if (End <= Tail) return TRUE;
  UINTN TailPages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(End - Tail));
  if (gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, TailPages, &Tail) != EFI_SUCCESS) return FALSE;
  Kernel->Pages += TailPages;
  return TRUE;
}

// Moves a kernel that is not at its text offset above a 2 MiB boundary to
// the next such address, with the room it takes. The copy only writes
// memory the loader owns: the destination itself when it is free; when the
// loaded copy reaches into it, the copy's own pages with the rest of the
// room added (memory already written once, where a large kernel would
// otherwise take a second range as large); else a larger range below the
// load limit. A kernel already in place only gets the room past its file
// reserved.
EFI_STATUS PlaceKernel(EFI_PHYSICAL_ADDRESS SystemMemoryBase, PAGE_RANGE *Kernel, UINTN Size,
                       EFI_PHYSICAL_ADDRESS *KernelAddress) {
  const KERNEL_PLACEMENT Placement = KernelPlacementOf(Kernel->Base, Size);
  const UINTN RoomPages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Placement.Room));
  *KernelAddress = Kernel->Base;
  if (Kernel->Base % KernelAlignment == Placement.TextOffset) {
    if (ExtendKernelRange(Kernel, Kernel->Base + EFI_PAGES_TO_SIZE(static_cast<UINT64>(RoomPages)))) return EFI_SUCCESS;
  }
  PAGE_RANGE Destination = {ALIGN_VALUE(Kernel->Base, KernelAlignment) + Placement.TextOffset, RoomPages};
  EFI_PHYSICAL_ADDRESS Target = Destination.Base;
  const EFI_PHYSICAL_ADDRESS LoadedEnd = Kernel->Base + EFI_PAGES_TO_SIZE(static_cast<UINT64>(Kernel->Pages));
  EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, Destination.Pages, &Destination.Base);
  if (EFI_ERROR(Status) && Target > Kernel->Base && Target < LoadedEnd) {
    PAGE_RANGE Grown = *Kernel;
    if (ExtendKernelRange(&Grown, Target + EFI_PAGES_TO_SIZE(static_cast<UINT64>(RoomPages)))) {
      Status = MoveFirmwareTreeOutOf(SystemMemoryBase, Kernel);
      if (EFI_ERROR(Status)) {
        // Only the pages added here go back; the loaded copy stays the caller's.
        PAGE_RANGE Added = {LoadedEnd, Grown.Pages - Kernel->Pages};
        Release(&Added);
        return Status;
      }
      // The copy runs from the top down, so the overlap is safe.
      CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Target)),
              reinterpret_cast<const VOID *>(static_cast<UINTN>(Kernel->Base)), Size);
      *Kernel = Grown;
      *KernelAddress = Target;
      return EFI_SUCCESS;
    }
  }
  if (EFI_ERROR(Status)) {
    Destination.Pages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Placement.Room + KernelAlignment));
    Destination.Base = SystemMemoryBase + LoadMaxOffset;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, Destination.Pages, &Destination.Base);
    if (EFI_ERROR(Status)) return Status;
    Target = ALIGN_VALUE(Destination.Base - Placement.TextOffset, KernelAlignment) + Placement.TextOffset;
    if (Target < Destination.Base) Target += KernelAlignment;
  }
  Status = MoveFirmwareTreeOutOf(SystemMemoryBase, Kernel);
  if (EFI_ERROR(Status)) {
    Release(&Destination);
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Target)),
          reinterpret_cast<const VOID *>(static_cast<UINTN>(Kernel->Base)), Size);
  Release(Kernel);
  *Kernel = Destination;
  *KernelAddress = Target;
  return EFI_SUCCESS;
}

}  // namespace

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

VOID WakeSecondaryCores(VOID) {
  MmioWrite32(GicDistributorBase + GicDistributorSgir, GicSgirAllButSelf | SecondaryWakeSgi);
}

EFI_STATUS LeaveBootServices(VOID) {
  // The other cores are awake by now: there is no way back to the caller,
  // so every failure only asks for another round.
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  UINTN Pages = 0;
  for (;;) {
    // The buffer's real size, not what the last call reported, is what the
    // firmware may fill.
    UINTN MapSize = EFI_PAGES_TO_SIZE(Pages);
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_STATUS Status = gBS->GetMemoryMap(
        &MapSize, Pages != 0 ? reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINTN>(Buffer)) : nullptr, &MapKey,
        &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (Pages != 0) gBS->FreePages(Buffer, Pages);
      Pages = EFI_SIZE_TO_PAGES(MapSize) + 1;
      if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer))) Pages = 0;
      continue;
    }
    if (EFI_ERROR(Status)) continue;
    // A changed map (a notification allocated during the exit) only asks for
    // another round with the same buffer.
    if (gBS->ExitBootServices(gImageHandle, MapKey) == EFI_SUCCESS) return EFI_SUCCESS;
  }
}

VOID PrepareProcessorForKernel(VOID) {
  // The kernel expects debug exceptions and SError masked at its entry as
  // well as IRQ and FIQ; nothing here unmasks them again.
  ArmMaskAllExceptions();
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

EFI_STATUS StartKernelFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                          EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                          const CHAR8 *CommandLine) {
  // The performance log of this system records nothing, so its start mark
  // is left out.
  PAGE_RANGE Kernel = {0, 0};
  PAGE_RANGE Initrd = {0, 0};
  PAGE_RANGE Fdt = {0, 0};
  PAGE_RANGE Trampoline = {0, 0};
  UINTN KernelSize = 0;
  UINTN InitrdFileSize = 0;
  UINTN FdtFileSize = 0;
  EFI_PHYSICAL_ADDRESS KernelAddress = 0;
  EFI_PHYSICAL_ADDRESS InitrdAddress = 0;
  UINT64 InitrdSize = 0;
  EFI_PHYSICAL_ADDRESS FdtAddress = 0;
  UINT64 FdtSize = 0;
  EFI_PHYSICAL_ADDRESS Entry = 0;
  BOOT_IMAGE_EXTRAS Extras = {};
  PAGE_RANGE BootImageRamdisk = {0, 0};

  EFI_STATUS Status =
      Load(KernelDevicePath, AllocateAddress, SystemMemoryBase + KERNEL_TEXT_OFFSET, &Kernel, &KernelSize);
  if (EFI_ERROR(Status))
    Status = Load(KernelDevicePath, AllocateMaxAddress, SystemMemoryBase + LoadMaxOffset, &Kernel, &KernelSize);
  if (!EFI_ERROR(Status) && KernelSize == 0) Status = EFI_LOAD_ERROR;
  if (EFI_ERROR(Status)) {
    KernstartConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    goto Release;
  }
  // A kernel from an Android boot image brings its RAM disk and command
  // line, for when the arguments name none.
  if (BdsTakeBootImageExtras(Kernel.Base, &Extras)) {
    BootImageRamdisk = {Extras.RamdiskAddress, EFI_SIZE_TO_PAGES(Extras.RamdiskSize)};
    if (CommandLine == nullptr && Extras.CommandLine[0] != 0) CommandLine = Extras.CommandLine;
  }
  Status = PlaceKernel(SystemMemoryBase, &Kernel, KernelSize, &KernelAddress);
  if (EFI_ERROR(Status)) {
    KernstartDebugPrint(u"ERROR: No memory to place the Linux kernel (%r).\n", Status);
    goto Release;
  }

  if (InitrdDevicePath == nullptr && BootImageRamdisk.Pages != 0) {
    Initrd = BootImageRamdisk;
    InitrdAddress = Extras.RamdiskAddress;
    InitrdSize = Extras.RamdiskSize;
    BootImageRamdisk.Pages = 0;
  }
  // A RAM disk that -f replaces is not needed.
  Release(&BootImageRamdisk);
  if (InitrdDevicePath != nullptr) {
    Status = Load(InitrdDevicePath, AllocateMaxAddress, SystemMemoryBase + LoadMaxOffset, &Initrd, &InitrdFileSize);
    if (Status == EFI_OUT_OF_RESOURCES) Status = Load(InitrdDevicePath, AllocateAnyPages, 0, &Initrd, &InitrdFileSize);
    if (EFI_ERROR(Status)) {
      KernstartConsolePrint(u"ERROR: Did not find initrd image (%r).\n", Status);
      goto Release;
    }
    InitrdAddress = Initrd.Base;
    InitrdSize = InitrdFileSize;
    if (HasImageHeader(InitrdAddress, InitrdSize)) {
      InitrdAddress += ImageHeaderSize;
      InitrdSize -= ImageHeaderSize;
    }
  }

  if (FdtDevicePath == nullptr) {
    Status = EFI_NOT_FOUND;
    for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
      if (!(gST->ConfigurationTable[Index].VendorGuid == gFdtTableGuid)) continue;
      FdtAddress = reinterpret_cast<UINTN>(gST->ConfigurationTable[Index].VendorTable);
      FdtSize = SwapBytes32(ReadUnaligned32(reinterpret_cast<const UINT32 *>(static_cast<UINTN>(FdtAddress)) + 1));
      Status = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(Status)) {
      KernstartConsolePrint(u"ERROR: Did not get the Device Tree blob (%r).\n", Status);
      goto Release;
    }
  } else {
    Status = Load(FdtDevicePath, AllocateMaxAddress, SystemMemoryBase + LoadMaxOffset, &Fdt, &FdtFileSize);
    if (!EFI_ERROR(Status) && FdtFileSize == 0) Status = EFI_LOAD_ERROR;
    if (EFI_ERROR(Status)) {
      KernstartConsolePrint(u"ERROR: Did not find Device Tree blob (%r).\n", Status);
      goto Release;
    }
    FdtAddress = Fdt.Base;
    FdtSize = FdtFileSize;
  }

  if (SpinTableRelease) {
    Trampoline = {KernelAddress - KERNEL_TEXT_OFFSET, 1};
    Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, 1, &Trampoline.Base);
    if (EFI_ERROR(Status)) {
      KernstartConsolePrint(
          u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
          KernelAddress - KERNEL_TEXT_OFFSET, Status);
      // The release code may only go into a page the loader owns.
      Trampoline.Pages = 0;
    } else {
      InstallSecondaryTrampoline(Trampoline.Base);
    }
  }

  // On success the device tree's own pages are released by the copy.
  Status =
      PrepareDeviceTree(SystemMemoryBase, CommandLine, InitrdAddress, InitrdSize, &FdtAddress, &FdtSize, Fdt.Pages);
  if (EFI_ERROR(Status)) {
    KernstartConsolePrint(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", Status);
    goto Release;
  }
  if (FdtAddress != Fdt.Base) Fdt.Pages = 0;

  WakeSecondaryCores();
  // Returns only once the boot services are gone.
  (void)LeaveBootServices();

  Entry = KernelAddress + (HasImageHeader(KernelAddress, KernelSize) ? ImageHeaderSize : 0);
  PrepareProcessorForKernel();
  // The performance log's end mark records nothing either; the report is
  // written straight to the UART.
  PrintTimingReport();
  JumpToKernel(Entry, FdtAddress);

Release:
  Release(&BootImageRamdisk);
  Release(&Trampoline);
  Release(&Fdt);
  Release(&Initrd);
  Release(&Kernel);
  return Status;
}
