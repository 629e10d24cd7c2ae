// Block IO and Disk IO over image files, the partition driver (GPT, else
// MBR primary partitions) and the FAT driver. Partition tables are outside
// input: header and entry sizes, entry counts, CRCs and every partition's
// range are checked against the disk before a child is made.
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Protocol/BlockIo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/DriverBinding.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves disk images as read-only block and byte devices, with two UEFI drivers on top. An image
// becomes a BlockDevice record whose Block IO and Disk IO tables are installed on a handle; a call
// arrives with a table pointer, which is matched to its record before ReadDevice fetches from the
// file. The partition driver makes a child record per partition, sharing the open file at a
// shifted offset, while the FAT driver puts a file system on the handle it was given. gDevices
// owns the records, so an installed interface is valid only while its record stays there.
struct ImageFile {
  int Fd = -1;
  ~ImageFile() {
    if (Fd >= 0) close(Fd);
  }
};

// One whole disk or one partition. The protocol tables, the media block and the path bytes are
// handed to the firmware by address, so a record must not move or be copied once installed.
struct BlockDevice {
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_DISK_IO_PROTOCOL DiskIo;
  // Shared by a disk, its partitions and their FAT readers; the descriptor closes when the last of
  // them is gone.
  std::shared_ptr<ImageFile> Image;
  // Offset is where the device starts in the image file, in bytes, and Size is its length cut to
  // whole blocks.
  UINT64 Offset = 0;
  UINT64 Size = 0;
  std::vector<UINT8> Path;
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Parent = nullptr;
};

// Holding the records by pointer keeps their addresses fixed when the vector grows.
std::vector<std::unique_ptr<BlockDevice>> gDevices;
UINT32 gDiskCount = 0;
EFI_DRIVER_BINDING_PROTOCOL gPartitionDriver;
EFI_DRIVER_BINDING_PROTOCOL gFatDriver;

// The table pointer is compared with each record's own table, so a stale pointer is caught before
// anything is read through it.
BlockDevice *DeviceOfBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  for (auto &D : gDevices)
    if (&D->BlockIo == This) return D.get();
  // No return follows, so HostFatal must not come back.
  HostFatal("Block IO call on an unknown device");
}

BlockDevice *DeviceOfDiskIo(EFI_DISK_IO_PROTOCOL *This) {
  for (auto &D : gDevices)
    if (&D->DiskIo == This) return D.get();
  HostFatal("Disk IO call on an unknown device");
}

// Null means the handle is not one of these block devices, which the Supported functions take as a
// plain refusal.
BlockDevice *DeviceOfHandle(EFI_HANDLE Handle) {
  for (auto &D : gDevices)
    if (D->Handle == Handle) return D.get();
  return nullptr;
}

bool ReadDevice(const BlockDevice &Device, UINT64 Offset, UINTN Size, VOID *Buffer) {
  // Subtracting instead of adding Offset and Size avoids a wrapped sum. On a 1000-byte device,
  // offset 900 with size 200 fails because 200 exceeds the 100 bytes left.
  if (Offset > Device.Size || Size > Device.Size - Offset) return false;
  auto *Out = static_cast<UINT8 *>(Buffer);
  UINTN Done = 0;
  // pread may return fewer bytes than asked, so the loop goes on from what has arrived. Zero means
  // the file ended early, for instance because it shrank after it was opened, and counts as a
  // failure.
  while (Done < Size) {
    ssize_t Got = pread(Device.Image->Fd, Out + Done, Size - Done, static_cast<off_t>(Device.Offset + Offset + Done));
    if (Got <= 0) return false;
    Done += static_cast<UINTN>(Got);
  }
  return true;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  BlockDevice *Device = DeviceOfBlockIo(This);
  if (MediaId != Device->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize % Device->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // With Lba no higher than LastBlock, the byte offset below stays inside Size and the subtraction
  // cannot wrap. With 512-byte blocks and a LastBlock of 2047, reading 1024 bytes at Lba 2047 is
  // refused, as only 512 remain.
  if (Lba > Device->Media.LastBlock) return EFI_INVALID_PARAMETER;
  UINT64 Offset = Lba * Device->Media.BlockSize;
  if (BufferSize > Device->Size - Offset) return EFI_INVALID_PARAMETER;
  return ReadDevice(*Device, Offset, BufferSize, Buffer) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

// Unlike BlockRead this takes any byte offset and length, with no block alignment. A null buffer
// is accepted for a zero-length read.
EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer) {
  BlockDevice *Device = DeviceOfDiskIo(This);
  if (MediaId != Device->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr && BufferSize != 0) return EFI_INVALID_PARAMETER;
  if (Offset > Device->Size || BufferSize > Device->Size - Offset) return EFI_INVALID_PARAMETER;
  return ReadDevice(*Device, Offset, BufferSize, Buffer) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }

// Builds a record and appends it to gDevices without installing anything. Callers set Path, then
// call InstallDevice, and on failure drop the record with pop_back, which works because it is
// still the last one. Size must be at least one block, or LastBlock would wrap.
BlockDevice *NewDevice(std::shared_ptr<ImageFile> Image, UINT64 Offset, UINT64 Size, UINT32 BlockSize, bool Partition) {
  auto Device = std::make_unique<BlockDevice>();
  Device->Media = {};
  Device->Media.MediaId = 1;
  Device->Media.MediaPresent = TRUE;
  Device->Media.LogicalPartition = Partition;
  Device->Media.ReadOnly = TRUE;
  Device->Media.BlockSize = BlockSize;
  Device->Media.IoAlign = 1;
  // A partial block at the end is left out here and in Size below. An image of 1000000 bytes with
  // 512-byte blocks has 1953 blocks, so LastBlock is 1952 and Size is 999936.
  Device->Media.LastBlock = Size / BlockSize - 1;
  Device->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION2, &Device->Media, BlockReset, BlockRead, BlockWrite, BlockFlush};
  Device->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite};
  Device->Image = std::move(Image);
  Device->Offset = Offset;
  Device->Size = Size / BlockSize * BlockSize;
  BlockDevice *Raw = Device.get();
  gDevices.push_back(std::move(Device));
  return Raw;
}

// Path must be complete before this call, because the bytes of the vector are themselves the
// installed interface; resizing it later would leave the firmware with a dead pointer. Handle is
// still null, so the firmware creates a new one and stores it in the record.
EFI_STATUS InstallDevice(BlockDevice *Device) {
  return gBS->InstallMultipleProtocolInterfaces(&Device->Handle, &gEfiDevicePathProtocolGuid, Device->Path.data(),
                                                &gEfiBlockIoProtocolGuid, &Device->BlockIo, &gEfiDiskIoProtocolGuid,
                                                &Device->DiskIo, nullptr);
}

// What both table formats are reduced to. Number is the slot in the table plus one, so skipped
// slots leave gaps. Signature holds the partition's GUID for GPT, or the disk's 4-byte signature
// followed by zeros for MBR.
struct Partition {
  UINT32 Number;
  UINT64 StartLba;
  UINT64 Blocks;
  UINT8 Signature[16];
  UINT8 MbrType;
  UINT8 SignatureType;
};

// GPT partitions; false when the disk has no valid GPT header at LBA 1.
bool GptPartitions(const BlockDevice &Disk, std::vector<Partition> *Found) {
  UINT32 BlockSize = Disk.Media.BlockSize;
  std::vector<UINT8> Header(BlockSize);
  // The header lies in block 1, so its byte offset equals the block size.
  if (Disk.Media.LastBlock < 2 || !ReadDevice(Disk, BlockSize, BlockSize, Header.data())) return false;
  if (std::memcmp(Header.data(), "EFI PART", 8) != 0) return false;
  UINT32 HeaderSize;
  UINT32 HeaderCrc;
  UINT64 MyLba;
  UINT64 EntryLba;
  UINT32 EntryCount;
  UINT32 EntrySize;
  UINT32 EntriesCrc;
  std::memcpy(&HeaderSize, &Header[12], 4);
  std::memcpy(&HeaderCrc, &Header[16], 4);
  std::memcpy(&MyLba, &Header[24], 8);
  std::memcpy(&EntryLba, &Header[72], 8);
  std::memcpy(&EntryCount, &Header[80], 4);
  std::memcpy(&EntrySize, &Header[84], 4);
  std::memcpy(&EntriesCrc, &Header[88], 4);
  // 92 bytes cover the fields read above, and the upper bound keeps the CRC inside the one block
  // that was read.
  if (HeaderSize < 92 || HeaderSize > BlockSize || MyLba != 1) return false;
  // The header CRC is calculated with its own field set to zero, so the stored value is saved
  // first and then cleared.
  std::memset(&Header[16], 0, 4);
  if (HostCrc32(Header.data(), HeaderSize) != HeaderCrc) return false;
  // Entries are at least 128 bytes, a multiple of 8, and the array is
  // bounded so that a huge count cannot ask for a huge read.
  if (EntrySize < 128 || EntrySize % 8 != 0 || EntrySize > 4096 || EntryCount > 4096) return false;
  // The usual 128 entries of 128 bytes give 16384 bytes; the limits above cap the array at 16 MiB.
  UINT64 ArrayBytes = static_cast<UINT64>(EntryCount) * EntrySize;
  // EntryLba is checked against LastBlock first, so the product fits in the disk and the
  // subtraction cannot wrap.
  if (EntryLba < 2 || EntryLba > Disk.Media.LastBlock || ArrayBytes > Disk.Size - EntryLba * BlockSize) return false;
  std::vector<UINT8> Entries(ArrayBytes);
  if (!ReadDevice(Disk, EntryLba * BlockSize, Entries.size(), Entries.data())) return false;
  if (HostCrc32(Entries.data(), Entries.size()) != EntriesCrc) return false;
  static const UINT8 Unused[16] = {};
  for (UINT32 I = 0; I < EntryCount; I++) {
    const UINT8 *E = &Entries[static_cast<size_t>(I) * EntrySize];
    // An all-zero type GUID marks an unused entry. Used entries may follow it, so the scan goes
    // on.
    if (std::memcmp(E, Unused, 16) == 0) continue;
    UINT64 Start;
    UINT64 End;
    std::memcpy(&Start, E + 32, 8);
    std::memcpy(&End, E + 40, 8);
    // A bad range drops this entry alone; the rest of the table is still used.
    if (Start < 2 || End < Start || End > Disk.Media.LastBlock) continue;
    // End is inclusive: blocks 2048 to 4095 make 2048 blocks.
    Partition P = {I + 1, Start, End - Start + 1, {}, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID};
    std::memcpy(P.Signature, E + 16, 16);
    Found->push_back(P);
  }
  return true;
}

// Chooses the format by the MBR, not by looking for a GPT header first. Both Supported and Start
// call it, so the table is read afresh each time. An empty result means there is nothing to offer.
std::vector<Partition> FindPartitions(const BlockDevice &Disk) {
  std::vector<Partition> Found;
  UINT8 Mbr[512];
  if (!ReadDevice(Disk, 0, sizeof(Mbr), Mbr) || Mbr[510] != 0x55 || Mbr[511] != 0xAA) return Found;
  bool Protective = false;
  for (int I = 0; I < 4; I++) Protective |= Mbr[446 + 16 * I + 4] == 0xEE;
  if (Protective) {
    // The result is not needed: with a protective MBR but an invalid GPT the list stays empty, and
    // the MBR slots are not tried as ordinary partitions.
    GptPartitions(Disk, &Found);
    return Found;
  }
  UINT64 Blocks = Disk.Media.LastBlock + 1;
  for (UINT32 I = 0; I < 4; I++) {
    const UINT8 *E = &Mbr[446 + 16 * I];
    UINT8 Type = E[4];
    UINT32 Start;
    UINT32 Count;
    std::memcpy(&Start, E + 8, 4);
    std::memcpy(&Count, E + 12, 4);
    // Extended partitions (their logical drives are not offered).
    if (Type == 0 || Type == 0x05 || Type == 0x0F || Type == 0x85 || Count == 0 || Start == 0) continue;
    // Start is below Blocks when the subtraction runs, so it cannot wrap. On a 1000-block disk,
    // start 900 with count 200 is skipped.
    if (Start >= Blocks || Count > Blocks - Start) continue;
    Partition P = {I + 1, Start, Count, {}, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR};
    std::memcpy(P.Signature, &Mbr[440], 4);
    Found.push_back(P);
  }
  return Found;
}

// Turns a partition into the raw bytes of a hard drive node, without an end node; HostAppendNode
// places it before the end of the disk's path.
std::vector<UINT8> HardDriveNode(const Partition &P) {
  HARDDRIVE_DEVICE_PATH Node = {};
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_HARDDRIVE_DP;
  // The node is 42 bytes, so its length fits in the low byte and the high byte stays zero from the
  // initialiser.
  Node.Header.Length[0] = sizeof(HARDDRIVE_DEVICE_PATH);
  Node.PartitionNumber = P.Number;
  Node.PartitionStart = P.StartLba;
  Node.PartitionSize = P.Blocks;
  std::memcpy(Node.Signature, P.Signature, 16);
  Node.MBRType = P.MbrType;
  Node.SignatureType = P.SignatureType;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Node);
  return std::vector<UINT8>(Bytes, Bytes + sizeof(Node));
}

// Both drivers manage a handle's Disk IO; Supported asks whether nobody
// (or not this driver) has it yet.
EFI_STATUS TryDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // This open was only a probe. Start opens the protocol again to keep it, which would fail if the
  // probe were still held.
  gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return DeviceOfHandle(Controller) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PartitionSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
  BlockDevice *Device = DeviceOfHandle(Controller);
  // Partitions are refused, so a partition is not searched for a table of its own.
  if (Device == nullptr || Device->Media.LogicalPartition) return EFI_UNSUPPORTED;
  EFI_STATUS Status = TryDiskIo(This, Controller);
  if (EFI_ERROR(Status)) return Status;
  return FindPartitions(*Device).empty() ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Holds the disk's Disk IO for the driver, then creates a child for each partition. It succeeds if
// at least one child was made.
EFI_STATUS EFIAPI PartitionStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  BlockDevice *Disk = DeviceOfHandle(Controller);
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  std::shared_ptr<ImageFile> Image = Disk->Image;
  std::vector<UINT8> DiskPath = Disk->Path;
  UINT64 DiskOffset = Disk->Offset;
  UINT32 BlockSize = Disk->Media.BlockSize;
  UINTN Made = 0;
  for (const Partition &P : FindPartitions(*Disk)) {
    // Child offsets count from the start of the image file: a partition at block 2048 with
    // 512-byte blocks starts at byte 1048576.
    BlockDevice *Child = NewDevice(Image, DiskOffset + P.StartLba * BlockSize, P.Blocks * BlockSize, BlockSize, true);
    Child->Path = HostAppendNode(DiskPath, HardDriveNode(P));
    Child->Parent = Controller;
    if (EFI_ERROR(InstallDevice(Child))) {
      gDevices.pop_back();
      continue;
    }
    // Records the child as a user of the disk, which is how the firmware knows the child handles
    // to pass to PartitionStop on disconnect.
    gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle, Child->Handle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Made++;
  }
  // With no children the driver must not keep the disk, or other drivers could not open it.
  if (Made == 0) {
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// The firmware calls this first with the children to destroy, then with a count of zero to release
// the disk itself.
EFI_STATUS EFIAPI PartitionStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren == 0)
    return gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  for (UINTN I = 0; I < NumberOfChildren; I++) {
    BlockDevice *Child = DeviceOfHandle(ChildHandleBuffer[I]);
    if (Child == nullptr) continue;
    // The child's claim on the parent goes first, then its protocols, and the record last, because
    // the protocols point into the record.
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Child->Handle);
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        Child->Handle, &gEfiDevicePathProtocolGuid, Child->Path.data(), &gEfiBlockIoProtocolGuid, &Child->BlockIo,
        &gEfiDiskIoProtocolGuid, &Child->DiskIo, nullptr);
    if (EFI_ERROR(Status)) return Status;
    std::erase_if(gDevices, [Child](const std::unique_ptr<BlockDevice> &D) { return D.get() == Child; });
  }
  return EFI_SUCCESS;
}

// Tries to mount the device's range as FAT; null means it is not a usable FAT volume.
std::unique_ptr<HostVolumeBackend> FatOf(BlockDevice *Device) {
  std::shared_ptr<ImageFile> Image = Device->Image;
  UINT64 Offset = Device->Offset;
  UINT64 Size = Device->Size;
  // The reader keeps its own copy of the range so it does not depend on
  // the device record's lifetime.
  return HostFatBackend(
      [Image, Offset, Size](UINT64 At, UINTN Length, VOID *Buffer) {
        // A temporary record is enough, since ReadDevice uses just Image, Offset and Size.
        BlockDevice View;
        View.Image = Image;
        View.Offset = Offset;
        View.Size = Size;
        return ReadDevice(View, At, Length, Buffer);
      },
      Size);
}

// Takes whole disks as well as partitions, so an image without a partition table can hold a FAT
// volume. The volume is really mounted as the test, and that backend is then dropped.
EFI_STATUS EFIAPI FatSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  BlockDevice *Device = DeviceOfHandle(Controller);
  if (Device == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = TryDiskIo(This, Controller);
  if (EFI_ERROR(Status)) return Status;
  return FatOf(Device) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FatStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  BlockDevice *Device = DeviceOfHandle(Controller);
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  std::unique_ptr<HostVolumeBackend> Backend = FatOf(Device);
  // Passing the existing handle adds the file system to it instead of creating a child, so FatStop
  // has no children to handle.
  EFI_HANDLE Handle = Controller;
  Status = Backend == nullptr ? EFI_UNSUPPORTED : HostFileSystemInstall(&Handle, std::move(Backend));
  if (EFI_ERROR(Status)) gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI FatStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  // The file system goes first; if it cannot be removed, Disk IO stays held and the volume keeps
  // working.
  EFI_STATUS Status = HostFileSystemUninstall(Controller);
  if (EFI_ERROR(Status)) return Status;
  return gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
}

}  // namespace

// Adds an image as a whole disk and returns its handle, or null on failure. No driver is started
// here; partitions and file systems appear once the handle is connected.
EFI_HANDLE HostStorageAddDisk(const std::string &ImagePath, UINT32 BlockSize) {
  if (BlockSize < 512 || (BlockSize & (BlockSize - 1)) != 0) return nullptr;
  auto Image = std::make_shared<ImageFile>();
  Image->Fd = open(ImagePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Info;
  // The file must hold at least one block, as NewDevice requires. On an early return the shared
  // image closes its own descriptor.
  if (Image->Fd < 0 || fstat(Image->Fd, &Info) != 0 || static_cast<UINT64>(Info.st_size) < BlockSize) return nullptr;
  BlockDevice *Disk = NewDevice(Image, 0, static_cast<UINT64>(Info.st_size), BlockSize, false);
  // The running number makes each disk's path differ; it is used up even if the install below
  // fails.
  Disk->Path = HostVendorDevicePath(gHostDiskDeviceGuid, gDiskCount++);
  if (EFI_ERROR(InstallDevice(Disk))) {
    gDevices.pop_back();
    return nullptr;
  }
  return Disk->Handle;
}

void HostDisksInstallDrivers() {
  gPartitionDriver = {PartitionSupported, PartitionStart, PartitionStop, 0x10, nullptr, nullptr};
  gFatDriver = {FatSupported, FatStart, FatStop, 0x10, nullptr, nullptr};
  for (EFI_DRIVER_BINDING_PROTOCOL *Driver : {&gPartitionDriver, &gFatDriver}) {
    // A null handle gives each driver a new handle of its own. It is known only after the install,
    // so the two handle fields are filled in afterwards.
    EFI_HANDLE Handle = nullptr;
    Driver->DriverBindingHandle = nullptr;
    if (gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, Driver) ==
        EFI_SUCCESS) {
      Driver->ImageHandle = Handle;
      Driver->DriverBindingHandle = Handle;
    }
  }
}

// Drops the records without uninstalling protocols, so nothing may call their interfaces
// afterwards. Numbering restarts, and the next first disk gets index 0 again.
void HostDisksReset() {
  gDevices.clear();
  gDiskCount = 0;
}
