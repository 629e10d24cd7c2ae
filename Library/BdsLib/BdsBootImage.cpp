// Android boot images on a disk partition: the partition read whole, the
// boot option that names it, the kernel and RAM disk placed where the
// header asks, and the device tree appended to the kernel installed for the
// boot flow. Every size and offset comes from the disk or a variable and is
// checked before anything is read or copied.
#include "BdsInternal.h"

#include <Guid/ConfigurationTables.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BdsLib.h>
#include <Library/DevicePathLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>

namespace {

// The fixed part of EFI_LOAD_OPTION: Attributes and FilePathListLength.
constexpr UINTN LoadOptionFixedSize = sizeof(UINT32) + sizeof(UINT16);
// The smallest option: the fixed part, an empty description, an end node.
constexpr UINTN LoadOptionMinimumSize = 12;

constexpr UINT32 FdtMagic = 0xd00dfeed;
constexpr UINT32 FdtHeaderSize = 40;

UINT32 Le32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | static_cast<UINT32>(Bytes[1]) << 8 | static_cast<UINT32>(Bytes[2]) << 16 |
         static_cast<UINT32>(Bytes[3]) << 24;
}

UINT32 Be32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
         static_cast<UINT32>(Bytes[2]) << 8 | static_cast<UINT32>(Bytes[3]);
}

// What the last boot image loaded brought besides its kernel, until the
// boot flow takes it.
struct {
  BOOLEAN Held;
  EFI_PHYSICAL_ADDRESS KernelAddress;
  BOOT_IMAGE_EXTRAS Extras;
} mBootImage;

VOID *AddressToPointer(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<VOID *>(static_cast<UINTN>(Address)); }

// Reads a global variable into a new pool buffer.
EFI_STATUS BdsReadVariable(const CHAR16 *Name, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  if (*Size == 0) return EFI_INVALID_PARAMETER;
  *Data = AllocatePool(*Size);
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, Size, *Data);
  if (EFI_ERROR(Status)) {
    FreePool(*Data);
    *Data = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The node right before the first relative-offset-range node, when it is a
// whole hard-drive node; else null.
const EFI_DEVICE_PATH_PROTOCOL *PartitionNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_RELATIVE_OFFSET_RANGE_DP) {
      if (Previous == nullptr || DevicePathType(Previous) != MEDIA_DEVICE_PATH ||
          DevicePathSubType(Previous) != MEDIA_HARDDRIVE_DP ||
          DevicePathNodeLength(Previous) != sizeof(HARDDRIVE_DEVICE_PATH))
        return nullptr;
      return Previous;
    }
    Previous = Node;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS BdsParseLoadOption(UINT16 Index, VOID *Data, UINTN Size, LOAD_OPTION_RECORD *Record) {
  ZeroMem(Record, sizeof(*Record));
  if (Data == nullptr || Size < LoadOptionMinimumSize) return EFI_BAD_BUFFER_SIZE;
  auto *Bytes = static_cast<UINT8 *>(Data);
  // The description ends at the first UTF-16 zero inside the data.
  UINTN DescriptionEnd = LoadOptionFixedSize;
  for (;;) {
    if (Size - DescriptionEnd < sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    BOOLEAN Terminator = Bytes[DescriptionEnd] == 0 && Bytes[DescriptionEnd + 1] == 0;
    DescriptionEnd += sizeof(CHAR16);
    if (Terminator) break;
  }
  UINT16 FilePathListLength = static_cast<UINT16>(Bytes[4] | Bytes[5] << 8);
  if (Size - DescriptionEnd < FilePathListLength) return EFI_BAD_BUFFER_SIZE;
  Record->LoadOptionIndex = Index;
  Record->LoadOption = Data;
  Record->LoadOptionSize = Size;
  Record->Attributes = Le32(Bytes);
  Record->FilePathListLength = FilePathListLength;
  // The description is 2-aligned when the option is, as pool buffers are.
  Record->Description = static_cast<CHAR16 *>(static_cast<VOID *>(Bytes + LoadOptionFixedSize));
  Record->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + DescriptionEnd);
  UINTN OptionalOffset = DescriptionEnd + FilePathListLength;
  if (OptionalOffset < Size) {
    Record->OptionalData = Bytes + OptionalOffset;
    Record->OptionalDataSize = Size - OptionalOffset;
  }
  return EFI_SUCCESS;
}

VOID BdsFreeLoadOption(LOAD_OPTION_RECORD *Record) {
  if (Record->LoadOption != nullptr) FreePool(Record->LoadOption);
  ZeroMem(Record, sizeof(*Record));
}

EFI_STATUS FindLoadOptionForPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, LOAD_OPTION_RECORD *Record) {
  UINTN PathSize = GetDevicePathSize(DevicePath);
  for (UINT32 Index = 0; Index <= 0xFFFF; Index++) {
    CHAR16 Name[9];
    UnicodeFormat(Name, sizeof(Name), u"Boot%04X", Index);
    VOID *Data = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = BdsReadVariable(Name, &Data, &Size);
    if (EFI_ERROR(Status)) return Status;
    Status = BdsParseLoadOption(static_cast<UINT16>(Index), Data, Size, Record);
    if (EFI_ERROR(Status)) {
      if (Data != nullptr) FreePool(Data);
      return Status;
    }
    if (PathSize != 0 && Record->FilePathListLength == PathSize &&
        CompareMem(Record->FilePathList, DevicePath, PathSize) == 0)
      return EFI_SUCCESS;
    BdsFreeLoadOption(Record);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ParseAndroidBootImage(VOID *Image, UINTN Size, const VOID *, UINTN, EFI_PHYSICAL_ADDRESS *KernelAddress,
                                 UINTN *KernelSize) {
  auto *Bytes = static_cast<UINT8 *>(Image);
  if (Image == nullptr || Size < ANDROID_BOOT_MAGIC_SIZE || CompareMem(Bytes, "ANDROID!", ANDROID_BOOT_MAGIC_SIZE) != 0)
    return EFI_INVALID_PARAMETER;
  if (Size < ANDROID_BOOT_HEADER_SIZE) return EFI_LOAD_ERROR;
  UINT32 Kernel = Le32(Bytes + ANDROID_KERNEL_SIZE_OFFSET);
  UINT32 KernelBase = Le32(Bytes + ANDROID_KERNEL_ADDRESS_OFFSET);
  UINT32 Ramdisk = Le32(Bytes + ANDROID_RAMDISK_SIZE_OFFSET);
  UINT32 RamdiskBase = Le32(Bytes + ANDROID_RAMDISK_ADDRESS_OFFSET);
  UINT32 PageSize = Le32(Bytes + ANDROID_PAGE_SIZE_OFFSET);
  if (Kernel == 0) return EFI_NOT_FOUND;

  // The layout in 64 bits, where no sum of 32-bit fields can wrap. The
  // kernel's last page need not be whole on the partition.
  if (PageSize == 0 || (PageSize & (PageSize - 1)) != 0) return EFI_LOAD_ERROR;
  UINT64 KernelOffset = PageSize;
  UINT64 RamdiskOffset = KernelOffset + ALIGN_VALUE(static_cast<UINT64>(Kernel), PageSize);
  if (KernelOffset + Kernel > Size) return EFI_LOAD_ERROR;
  if (Ramdisk != 0 && RamdiskOffset + Ramdisk > Size) return EFI_LOAD_ERROR;
  const UINT8 *KernelBytes = Bytes + KernelOffset;
  if (Kernel < ANDROID_KERNEL_DTB_WORD1 + sizeof(UINT32)) return EFI_LOAD_ERROR;
  UINT64 DtbOffset =
      static_cast<UINT64>(Le32(KernelBytes + ANDROID_KERNEL_DTB_WORD0)) + Le32(KernelBytes + ANDROID_KERNEL_DTB_WORD1);
  if (DtbOffset + FdtHeaderSize > Kernel) return EFI_LOAD_ERROR;
  if (Be32(KernelBytes + DtbOffset) != FdtMagic) return EFI_LOAD_ERROR;
  UINT32 DtbSize = Be32(KernelBytes + DtbOffset + 4);
  if (DtbSize < FdtHeaderSize || DtbOffset + DtbSize > Kernel) return EFI_LOAD_ERROR;

  // The kernel goes exactly where the header says, into pages the loader
  // owns; an address it cannot have (taken, outside memory, not on a page)
  // ends the load.
  if ((KernelBase & EFI_PAGE_MASK) != 0) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS KernelPages = KernelBase;
  UINTN KernelPageCount = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Kernel));
  if (gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, KernelPageCount, &KernelPages) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  CopyMem(AddressToPointer(KernelPages), KernelBytes, Kernel);

  EFI_PHYSICAL_ADDRESS RamdiskPages = 0;
  UINTN RamdiskPageCount = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Ramdisk));
  if (Ramdisk != 0) {
    // Where the header asks when that is free, else anywhere.
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (RamdiskBase != 0 && (RamdiskBase & EFI_PAGE_MASK) == 0) {
      RamdiskPages = RamdiskBase;
      Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, RamdiskPageCount, &RamdiskPages);
    }
    if (EFI_ERROR(Status)) {
      RamdiskPages = 0;
      Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, RamdiskPageCount, &RamdiskPages);
    }
    if (EFI_ERROR(Status)) {
      gBS->FreePages(KernelPages, KernelPageCount);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(AddressToPointer(RamdiskPages), Bytes + RamdiskOffset, Ramdisk);
    if (RamdiskBase != static_cast<UINT32>(RamdiskPages)) {
      UINT32 Low = static_cast<UINT32>(RamdiskPages);
      CopyMem(Bytes + ANDROID_RAMDISK_ADDRESS_OFFSET, &Low, sizeof(Low));
    }
  }

  EFI_STATUS Status = gBS->InstallConfigurationTable(&gFdtTableGuid, AddressToPointer(KernelPages + DtbOffset));
  if (EFI_ERROR(Status)) {
    if (Ramdisk != 0) gBS->FreePages(RamdiskPages, RamdiskPageCount);
    gBS->FreePages(KernelPages, KernelPageCount);
    return Status;
  }
  // Only the last image's extras can be taken; the pages of one nobody took
  // stay allocated, as every image's pages do.
  mBootImage.Held = TRUE;
  mBootImage.KernelAddress = KernelPages;
  mBootImage.Extras.RamdiskAddress = RamdiskPages;
  mBootImage.Extras.RamdiskSize = Ramdisk;
  // The header's text need not end inside its field.
  UINTN Length = 0;
  const UINT8 *Text = Bytes + ANDROID_COMMAND_LINE_OFFSET;
  while (Length < BOOT_IMAGE_COMMAND_LINE_SIZE && Text[Length] != 0) ++Length;
  CopyMem(mBootImage.Extras.CommandLine, Text, Length);
  mBootImage.Extras.CommandLine[Length] = 0;

  *KernelAddress = KernelPages;
  *KernelSize = Kernel;
  return EFI_SUCCESS;
}

BOOLEAN BdsTakeBootImageExtras(EFI_PHYSICAL_ADDRESS KernelAddress, BOOT_IMAGE_EXTRAS *Extras) {
  if (!mBootImage.Held || mBootImage.KernelAddress != KernelAddress) return FALSE;
  CopyMem(Extras, &mBootImage.Extras, sizeof(*Extras));
  mBootImage.Held = FALSE;
  return TRUE;
}

EFI_STATUS BdsBlockImageLoad(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *,
                             EFI_ALLOCATE_TYPE, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  const EFI_DEVICE_PATH_PROTOCOL *Partition = PartitionNode(DevicePath);
  if (Partition == nullptr) return EFI_UNSUPPORTED;
  HARDDRIVE_DEVICE_PATH HardDrive;
  CopyMem(&HardDrive, Partition, sizeof(HardDrive));

  LOAD_OPTION_RECORD Option;
  EFI_STATUS Status = FindLoadOptionForPath(DevicePath, &Option);
  if (EFI_ERROR(Status)) return Status;

  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  UINTN Pages = 0;
  UINT64 Bytes = 0;
  Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo), gImageHandle,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) goto Done;

  // The partition's blocks must all be on the medium, and their byte count
  // must be a size pages can hold.
  if (BlockIo->Media == nullptr || BlockIo->Media->BlockSize == 0 || HardDrive.PartitionSize == 0 ||
      HardDrive.PartitionSize - 1 > BlockIo->Media->LastBlock ||
      HardDrive.PartitionSize > (MAX_UINTN - EFI_PAGE_MASK) / BlockIo->Media->BlockSize) {
    Status = EFI_BAD_BUFFER_SIZE;
    goto Done;
  }
  Bytes = HardDrive.PartitionSize * BlockIo->Media->BlockSize;
  Pages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Bytes));
  if (gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer) != EFI_SUCCESS) {
    Pages = 0;
    Status = EFI_BUFFER_TOO_SMALL;
    goto Done;
  }
  Status =
      BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, static_cast<UINTN>(Bytes), AddressToPointer(Buffer));
  if (EFI_ERROR(Status)) goto Done;
  Status = ParseAndroidBootImage(AddressToPointer(Buffer), static_cast<UINTN>(Bytes), Option.OptionalData,
                                 Option.OptionalDataSize, Image, ImageSize);

Done:
  // The partition buffer stays with a loaded image, as its header records
  // where the RAM disk went.
  if (EFI_ERROR(Status) && Pages != 0) gBS->FreePages(Buffer, Pages);
  BdsFreeLoadOption(&Option);
  return Status;
}
