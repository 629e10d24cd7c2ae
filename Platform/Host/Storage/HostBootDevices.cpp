// Firmware volumes, Load File with the PXE base code, memory-mapped regions
// and the DXE services table with its dispatcher.
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Pi/PiDxeServices.h>
#include <Protocol/LoadFile.h>
#include <Protocol/PxeBaseCode.h>

#include <deque>
#include <map>

namespace {

// The order of Sections matters: it fixes both the layout of the file image and the instance
// numbers that FvReadSection counts.
struct FvFile {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  std::vector<HostFvSection> Sections;
};

// The firmware is given pointers to Protocol and Path, so a volume must stay at one address for as
// long as it is installed.
struct FirmwareVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
  std::vector<UINT8> Path;
  EFI_HANDLE Handle = nullptr;
  std::vector<FvFile> Files;
};

// Holding the volumes by pointer keeps their addresses fixed when the vector grows.
std::vector<std::unique_ptr<FirmwareVolume>> gVolumes;

// Finds the owner by comparing interface addresses, so a copy of the protocol structure is not
// recognised. Nothing is returned after HostFatal, so this relies on that call not coming back.
FirmwareVolume *VolumeOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  for (auto &V : gVolumes)
    if (&V->Protocol == This) return V.get();
  HostFatal("firmware volume call on an unknown volume");
}

// The first match wins. A second file with the same name can still be listed by FvGetNextFile but
// cannot be read by name.
const FvFile *FindFile(FirmwareVolume *Volume, const EFI_GUID *Name) {
  for (const FvFile &F : Volume->Files)
    if (std::memcmp(&F.Name, Name, sizeof(EFI_GUID)) == 0) return &F;
  return nullptr;
}

// The buffer rules of ReadFile and ReadSection.
EFI_STATUS GiveBytes(const std::vector<UINT8> &Bytes, VOID **Buffer, UINTN *BufferSize) {
  // A null *Buffer asks for pool memory, which then belongs to the caller. Empty data still
  // requests one byte, so that success comes with a real allocation.
  if (*Buffer == nullptr) {
    if (gBS->AllocatePool(EfiBootServicesData, Bytes.empty() ? 1 : Bytes.size(), Buffer) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    if (!Bytes.empty()) std::memcpy(*Buffer, Bytes.data(), Bytes.size());
    *BufferSize = Bytes.size();
    return EFI_SUCCESS;
  }
  // With 10 bytes of data and room for 4, 4 bytes are copied, *BufferSize becomes 4 and the status
  // is EFI_WARN_BUFFER_TOO_SMALL. That is a warning, not an error, so a caller that tests only
  // EFI_ERROR does not notice the truncation.
  UINTN Copy = std::min<UINTN>(*BufferSize, Bytes.size());
  if (Copy != 0) std::memcpy(*Buffer, Bytes.data(), Copy);
  EFI_STATUS Status = Copy < Bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = Copy;
  return Status;
}

// The write bits stay clear, in line with FvSetAttributes and FvWriteFile, which refuse every
// call.
EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = 0x4 | 0x8;  // reads enabled and read status
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                             UINT32 *AuthenticationStatus) {
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFile *File = FindFile(VolumeOf(This), NameGuid);
  if (File == nullptr) return EFI_NOT_FOUND;
  // The image is built anew from the sections on each call, section headers and padding included.
  std::vector<UINT8> Bytes = HostFvFileImage(File->Sections);
  *FoundType = File->Type;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  // A null Buffer is a pure size query and allocates nothing, unlike a null *Buffer, which
  // GiveBytes answers with an allocation.
  if (Buffer == nullptr) {
    *BufferSize = Bytes.size();
    return EFI_SUCCESS;
  }
  return GiveBytes(Bytes, Buffer, BufferSize);
}

// Returns the data of one section without its 4-byte header, whereas FvReadFile returns the
// headers as well. Only the file's own list is searched; sections encapsulated in a section's data
// are not opened. A null Buffer is refused here, since there is no size query.
EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                UINT32 *AuthenticationStatus) {
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFile *File = FindFile(VolumeOf(This), NameGuid);
  if (File == nullptr) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  for (const HostFvSection &Section : File->Sections) {
    if (SectionType != EFI_SECTION_ALL && Section.Type != SectionType) continue;
    // Counts down over matching sections only. For instance 1 of type T in the list A, T, T, the A
    // is skipped by type, the first T lowers the count from 1 to 0, and the second T is returned.
    if (SectionInstance-- != 0) continue;
    return GiveBytes(Section.Data, Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

// Key holds the index of the next file to look at, and the caller starts with it zeroed. FileType
// is both filter and result, so a caller that wants all types must set it to EFI_FV_FILETYPE_ALL
// again before each call.
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr)
    return EFI_INVALID_PARAMETER;
  FirmwareVolume *Volume = VolumeOf(This);
  UINTN Index;
  // Key is an untyped caller buffer that may not be aligned for a UINTN, hence the copy.
  std::memcpy(&Index, Key, sizeof(Index));
  // With files of types A, B, A and a filter of A, the first call returns file 0 and stores 1. The
  // second skips file 1, returns file 2 and stores 3, and the third finds nothing and leaves Key
  // alone.
  for (; Index < Volume->Files.size(); Index++) {
    const FvFile &F = Volume->Files[Index];
    if (*FileType != EFI_FV_FILETYPE_ALL && F.Type != *FileType) continue;
    *FileType = F.Type;
    *NameGuid = F.Name;
    *Attributes = 0;
    *Size = HostFvFileImage(F.Sections).size();
    Index++;
    std::memcpy(Key, &Index, sizeof(Index));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_UNSUPPORTED;
}

// One simulated network device whose Load File and PXE interfaces sit on the same handle and share
// Mode, so starting or stopping PXE changes what LoadFileLoad answers. Public is the part handed
// to the code that added the device.
struct LoadFileDevice {
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  EFI_PXE_BASE_CODE_PROTOCOL Pxe;
  EFI_PXE_BASE_CODE_MODE Mode;
  std::vector<UINT8> Content;
  std::vector<UINT8> Path;
  HostLoadFileDevice Public;
};

std::vector<std::unique_ptr<LoadFileDevice>> gLoadFiles;

LoadFileDevice *LoadFileOf(const EFI_LOAD_FILE_PROTOCOL *This) {
  for (auto &D : gLoadFiles)
    if (&D->LoadFile == This) return D.get();
  HostFatal("LoadFile call on an unknown device");
}

LoadFileDevice *PxeOf(const EFI_PXE_BASE_CODE_PROTOCOL *This) {
  for (auto &D : gLoadFiles)
    if (&D->Pxe == This) return D.get();
  HostFatal("PXE base code call on an unknown device");
}

EFI_STATUS EFIAPI LoadFileLoad(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN,
                               UINTN *BufferSize, VOID *Buffer) {
  LoadFileDevice *Device = LoadFileOf(This);
  // Counted before any check, so size queries and failed calls are included.
  Device->Public.LoadFileCalls++;
  if (FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // While the base code is started, loading is refused until PxeStop is called.
  if (Device->Mode.Started) return EFI_ALREADY_STARTED;
  // The usual two calls: with 100 bytes of content, a null buffer gets EFI_BUFFER_TOO_SMALL and a
  // size of 100, and a second call with that room gets the data. Empty content succeeds at once,
  // even with a null buffer.
  if (!Device->Content.empty() && (Buffer == nullptr || *BufferSize < Device->Content.size())) {
    *BufferSize = Device->Content.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Device->Content.empty()) std::memcpy(Buffer, Device->Content.data(), Device->Content.size());
  *BufferSize = Device->Content.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeStart(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6) {
  LoadFileDevice *Device = PxeOf(This);
  // Tested before the started state, so an IPv6 request gets EFI_UNSUPPORTED on a running device
  // too.
  if (UseIpv6) return EFI_UNSUPPORTED;
  if (Device->Mode.Started) return EFI_ALREADY_STARTED;
  Device->Mode.Started = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  LoadFileDevice *Device = PxeOf(This);
  // Stops of a device that was not started are counted as well.
  Device->Public.StopCalls++;
  if (!Device->Mode.Started) return EFI_NOT_STARTED;
  Device->Mode.Started = FALSE;
  return EFI_SUCCESS;
}

// The base code's network operations are not simulated.
template <typename... Args>
EFI_STATUS EFIAPI PxeUnsupported(EFI_PXE_BASE_CODE_PROTOCOL *, Args...) {
  return EFI_UNSUPPORTED;
}

// Lives on the heap because the firmware's configuration table entry points at Table, which
// therefore must not move.
struct DxeQueue {
  DXE_SERVICES Table;
  std::deque<std::function<void()>> Pending;
  UINTN DispatchCalls = 0;
};
std::unique_ptr<DxeQueue> gDxe;

// EFI_NOT_FOUND means that nothing was waiting, so a caller can repeat Dispatch until it sees that
// status.
EFI_STATUS EFIAPI DxeDispatch() {
  gDxe->DispatchCalls++;
  if (gDxe->Pending.empty()) return EFI_NOT_FOUND;
  // Drivers queued by a running driver wait for the next Dispatch.
  std::deque<std::function<void()>> Now;
  // If driver A queues driver B, this call runs only A, the next one runs B and a third returns
  // EFI_NOT_FOUND. The swap also keeps the loop's iterators valid, since adding to a deque while
  // walking it would invalidate them.
  Now.swap(gDxe->Pending);
  for (auto &Driver : Now) Driver();
  return EFI_SUCCESS;
}

// The argument list is spelled out at each use because the function's type must match the table
// member exactly; otherwise the assignment does not compile.
template <typename... Args>
EFI_STATUS EFIAPI DxeUnsupported(Args...) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// Starts each section on a 4-byte boundary, with zero padding before it and none after the last.
// The 24-bit little-endian size counts the 4-byte header but not the padding. Data of 5 and 2
// bytes gives a section of size 9 at offset 0, three zero bytes, and a section of size 6 at offset
// 12, 18 bytes in all.
std::vector<UINT8> HostFvFileImage(const std::vector<HostFvSection> &Sections) {
  std::vector<UINT8> Image;
  for (const HostFvSection &Section : Sections) {
    while (Image.size() % 4 != 0) Image.push_back(0);
    UINTN Size = Section.Data.size() + 4;
    Image.push_back(static_cast<UINT8>(Size));
    Image.push_back(static_cast<UINT8>(Size >> 8));
    Image.push_back(static_cast<UINT8>(Size >> 16));
    Image.push_back(Section.Type);
    Image.insert(Image.end(), Section.Data.begin(), Section.Data.end());
  }
  return Image;
}

EFI_HANDLE HostStorageAddFirmwareVolume() {
  auto Volume = std::make_unique<FirmwareVolume>();
  Volume->Protocol = {FvGetAttributes, FvSetAttributes, FvReadFile, FvReadSection, FvWriteFile,
                      FvGetNextFile,   sizeof(UINTN),   nullptr,    FvGetInfo,     FvSetInfo};
  // The running count makes each device path different, which matters because UEFI refuses to
  // install a device path that is already present.
  Volume->Path = HostVendorDevicePath(gHostFvDeviceGuid, static_cast<UINT32>(gVolumes.size()));
  // The handle is null on entry, which makes the firmware create a new one. On failure the volume
  // is freed and never enters gVolumes.
  if (gBS->InstallMultipleProtocolInterfaces(&Volume->Handle, &gEfiDevicePathProtocolGuid, Volume->Path.data(),
                                             &gEfiFirmwareVolume2ProtocolGuid, &Volume->Protocol,
                                             nullptr) != EFI_SUCCESS)
    return nullptr;
  // Read before the move, which leaves Volume empty. The move passes on only the pointer, so the
  // installed interface addresses stay valid.
  EFI_HANDLE Handle = Volume->Handle;
  gVolumes.push_back(std::move(Volume));
  return Handle;
}

// Files are appended, so they are listed in the order they were added. A handle that belongs to no
// volume is ignored without notice.
void HostStorageAddFvFile(EFI_HANDLE Volume, const EFI_GUID &Name, EFI_FV_FILETYPE Type,
                          const std::vector<HostFvSection> &Sections) {
  for (auto &V : gVolumes)
    if (V->Handle == Volume) V->Files.push_back({Name, Type, Sections});
}

// Frees the volumes without uninstalling their protocols, so interface pointers obtained earlier
// must not be used afterwards.
void HostFirmwareVolumesReset() { gVolumes.clear(); }

HostLoadFileDevice *HostStorageAddLoadFile(const std::vector<UINT8> &Content, bool PxeStarted) {
  auto Device = std::make_unique<LoadFileDevice>();
  Device->LoadFile = {LoadFileLoad};
  Device->Mode = {};
  // A device that begins in the started state refuses LoadFileLoad until PXE is stopped.
  Device->Mode.Started = PxeStarted;
  // The entries are positional and must follow the member order of the protocol structure. Each
  // PxeUnsupported lists the parameter types that come after This.
  Device->Pxe = {
      EFI_PXE_BASE_CODE_PROTOCOL_REVISION,
      PxeStart,
      PxeStop,
      PxeUnsupported<BOOLEAN>,
      PxeUnsupported<UINT16, UINT16 *, BOOLEAN, VOID *>,
      PxeUnsupported<UINT32, VOID *, BOOLEAN, UINT64 *, UINTN *, EFI_IP_ADDRESS *, UINT8 *, VOID *, BOOLEAN>,
      PxeUnsupported<UINT16, EFI_IP_ADDRESS *, UINT16 *, EFI_IP_ADDRESS *, EFI_IP_ADDRESS *, UINT16 *, UINTN *, VOID *,
                     UINTN *, VOID *>,
      PxeUnsupported<UINT16, EFI_IP_ADDRESS *, UINT16 *, EFI_IP_ADDRESS *, UINT16 *, UINTN *, VOID *, UINTN *, VOID *>,
      PxeUnsupported<VOID *>,
      PxeUnsupported<EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *>,
      PxeUnsupported<BOOLEAN *, BOOLEAN *, UINT8 *, UINT8 *, BOOLEAN *>,
      PxeUnsupported<EFI_IP_ADDRESS *, EFI_IP_ADDRESS *>,
      PxeUnsupported<BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *, VOID *, VOID *, VOID *, VOID *,
                     VOID *, VOID *>,
      &Device->Mode};
  Device->Content = Content;
  Device->Path = HostVendorDevicePath(gHostNetDeviceGuid, static_cast<UINT32>(gLoadFiles.size()));
  Device->Public = {};
  if (gBS->InstallMultipleProtocolInterfaces(&Device->Public.Handle, &gEfiDevicePathProtocolGuid, Device->Path.data(),
                                             &gEfiLoadFileProtocolGuid, &Device->LoadFile, &gEfiPxeBaseCodeProtocolGuid,
                                             &Device->Pxe, nullptr) != EFI_SUCCESS)
    return nullptr;
  // Points into the device itself, so the counters the caller reads are live. It is valid until
  // HostLoadFilesReset.
  HostLoadFileDevice *Public = &Device->Public;
  gLoadFiles.push_back(std::move(Device));
  return Public;
}

void HostLoadFilesReset() { gLoadFiles.clear(); }

// Copies the content into whole pages and returns their address, or 0 if the allocation fails.
// 4097 bytes take two pages, and empty content still takes one, so that it has an address. The
// reserved memory type keeps the region out of the memory an operating system treats as free.
EFI_PHYSICAL_ADDRESS HostStorageAddMemoryRegion(const std::vector<UINT8> &Content) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Pages = EFI_SIZE_TO_PAGES(Content.size());
  if (gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, Pages == 0 ? 1 : Pages, &Address) != EFI_SUCCESS)
    return 0;
  if (!Content.empty())
    std::memcpy(reinterpret_cast<VOID *>(static_cast<UINTN>(Address)), Content.data(), Content.size());
  return Address;
}

void HostDxeServicesInstall() {
  // An existing queue is kept, so drivers queued before the installation and the dispatch count
  // both survive it.
  if (gDxe == nullptr) gDxe = std::make_unique<DxeQueue>();
  DXE_SERVICES &T = gDxe->Table;
  T = {};
  T.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  T.Hdr.Revision = DXE_SERVICES_REVISION;
  T.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  T.AddMemorySpace = DxeUnsupported<EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64>;
  T.AllocateMemorySpace = DxeUnsupported<EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                         EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE>;
  T.FreeMemorySpace = DxeUnsupported<EFI_PHYSICAL_ADDRESS, UINT64>;
  T.RemoveMemorySpace = DxeUnsupported<EFI_PHYSICAL_ADDRESS, UINT64>;
  T.GetMemorySpaceDescriptor = DxeUnsupported<EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>;
  T.SetMemorySpaceAttributes = DxeUnsupported<EFI_PHYSICAL_ADDRESS, UINT64, UINT64>;
  T.GetMemorySpaceMap = DxeUnsupported<UINTN *, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **>;
  T.AddIoSpace = DxeUnsupported<EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64>;
  T.AllocateIoSpace = DxeUnsupported<EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS *,
                                     EFI_HANDLE, EFI_HANDLE>;
  T.FreeIoSpace = DxeUnsupported<EFI_PHYSICAL_ADDRESS, UINT64>;
  T.RemoveIoSpace = DxeUnsupported<EFI_PHYSICAL_ADDRESS, UINT64>;
  T.GetIoSpaceDescriptor = DxeUnsupported<EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR *>;
  T.GetIoSpaceMap = DxeUnsupported<UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **>;
  T.Dispatch = DxeDispatch;
  T.Schedule = DxeUnsupported<EFI_HANDLE, const EFI_GUID *>;
  T.Trust = DxeUnsupported<EFI_HANDLE, const EFI_GUID *>;
  T.ProcessFirmwareVolume = DxeUnsupported<const VOID *, UINTN, EFI_HANDLE *>;
  T.SetMemorySpaceCapabilities = DxeUnsupported<EFI_PHYSICAL_ADDRESS, UINT64, UINT64>;
  // The checksum covers the table, so it is computed only after the last service pointer is set.
  HostTableCrcUpdate(&T.Hdr);
  HostInstallConfigurationTable(&gEfiDxeServicesTableGuid, &T);
}

// May be called before HostDxeServicesInstall, since it creates the queue when there is none.
void HostDxeQueueDriver(std::function<void()> Driver) {
  if (gDxe == nullptr) gDxe = std::make_unique<DxeQueue>();
  gDxe->Pending.push_back(std::move(Driver));
}

UINTN HostDxeDispatchCalls() { return gDxe == nullptr ? 0 : gDxe->DispatchCalls; }

void HostDxeServicesReset() {
  // The configuration table entry points into gDxe and has to be removed before the memory is
  // freed. A null table pointer deletes the entry. Drivers still waiting are dropped without being
  // run.
  if (gDxe != nullptr && HostFirmwareRunning()) HostInstallConfigurationTable(&gEfiDxeServicesTableGuid, nullptr);
  gDxe.reset();
}
