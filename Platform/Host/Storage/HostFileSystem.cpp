// Read-only Simple File System volumes over a backend (a host directory or
// a FAT image), and the device-path helpers of the storage units.
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Library/DevicePathLib.h>
#include <Protocol/SimpleFileSystem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

// Builds device paths as byte vectors and serves read-only file systems through the UEFI file
// protocols. HostFileSystemInstall puts a volume on a handle; OpenVolume and FileOpen then create
// OpenFile records, and reads go through the volume's backend, either a FAT image or a host
// directory. gVolumes owns the volumes and gOpenFiles the open files, which point back to their
// volume, so files must be dropped before it. A file pointer is looked up in gOpenFiles before
// use, and a closed one is fatal.
std::vector<UINT8> HostVendorDevicePath(const EFI_GUID &Kind, UINT32 Index) {
  std::vector<UINT8> Path(sizeof(VENDOR_DEVICE_PATH) + 4 + END_DEVICE_PATH_LENGTH);
  Path[0] = HARDWARE_DEVICE_PATH;
  Path[1] = HW_VENDOR_DP;
  // The node is 20 + 4 = 24 bytes long, so the high length byte stays zero from the vector's
  // initialisation.
  Path[2] = sizeof(VENDOR_DEVICE_PATH) + 4;
  std::memcpy(&Path[4], &Kind, sizeof(Kind));
  std::memcpy(&Path[sizeof(VENDOR_DEVICE_PATH)], &Index, 4);
  UINT8 *End = &Path[sizeof(VENDOR_DEVICE_PATH) + 4];
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = END_DEVICE_PATH_LENGTH;
  return Path;
}

// Inserts Node before the end node of Path. Path must be complete, with its 4-byte end node last,
// and Node must not bring one of its own.
std::vector<UINT8> HostAppendNode(const std::vector<UINT8> &Path, const std::vector<UINT8> &Node) {
  std::vector<UINT8> Result(Path.begin(), Path.end() - END_DEVICE_PATH_LENGTH);
  Result.insert(Result.end(), Node.begin(), Node.end());
  Result.insert(Result.end(), Path.end() - END_DEVICE_PATH_LENGTH, Path.end());
  return Result;
}

// Copies the path including its end node. A null path has size 0 and gives an empty vector.
std::vector<UINT8> HostDevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0) return {};
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Bytes, Bytes + Size);
}

// Returns a pool copy that the caller must release with FreePool, or null when there are no bytes
// or no memory.
EFI_DEVICE_PATH_PROTOCOL *HostPoolDevicePath(const std::vector<UINT8> &Bytes) {
  VOID *Buffer = nullptr;
  if (Bytes.empty() || gBS->AllocatePool(EfiBootServicesData, Bytes.size(), &Buffer) != EFI_SUCCESS) return nullptr;
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

namespace {

// Protocol must stay the first member, since OpenVolume casts the interface pointer straight back
// to the record.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  std::unique_ptr<HostVolumeBackend> Backend;
};

// EFI_FILE_PROTOCOL first, so the interface pointer is the record.
struct OpenFile {
  EFI_FILE_PROTOCOL Protocol;
  Volume *Owner;
  HostVolumeEntry Entry;
  // The names from the volume root down to this file, kept so that relative opens and dot-dot can
  // be worked out as text.
  std::vector<std::u16string> Path;
  // A byte offset for files, but an index into Listing for directories.
  UINT64 Position = 0;
  // A snapshot taken at the first directory read, so that later reads step through a list that
  // does not change under them.
  std::vector<HostVolumeEntry> Listing;
  bool Listed = false;
};

std::map<EFI_HANDLE, std::unique_ptr<Volume>> gVolumes;
// Keyed by address, so FileOf can test a pointer without reading through it.
std::map<OpenFile *, std::unique_ptr<OpenFile>> gOpenFiles;

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t C) { return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C; }

bool SameNameIgnoringCase(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); I++)
    if (Fold(A[I]) != Fold(B[I])) return false;
  return true;
}

OpenFile *FileOf(EFI_FILE_PROTOCOL *This) {
  auto *File = reinterpret_cast<OpenFile *>(This);
  if (gOpenFiles.find(File) == gOpenFiles.end()) HostFatal("EFI_FILE_PROTOCOL call on a closed file");
  return File;
}

// Declared early because FileOpenEx and NewFile need it, while its body in turn needs NewFile.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  gOpenFiles.erase(FileOf(This));
  return EFI_SUCCESS;
}
// The handle is closed even though nothing is deleted, as the UEFI rule for Delete demands; the
// caller must not use it again.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FileClose(This);
  return EFI_WARN_DELETE_FAILURE;
}

// Size must come from InfoSize for the same entry, because the name is copied with its terminator
// into the space after the fixed part.
void FillInfo(const HostVolumeEntry &Entry, EFI_FILE_INFO *Info, UINTN Size) {
  std::memset(Info, 0, Size);
  Info->Size = Size;
  Info->FileSize = Entry.Size;
  // Rounds up to 512-byte units: 1000 bytes are reported as 1024.
  Info->PhysicalSize = (Entry.Size + 511) / 512 * 512;
  Info->Attribute = Entry.Attribute | EFI_FILE_READ_ONLY | (Entry.Directory ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(Info->FileName, Entry.Name.c_str(), (Entry.Name.size() + 1) * sizeof(CHAR16));
}

// The fixed part is 80 bytes, so the name a.txt needs 80 + 6 * 2 = 92.
UINTN InfoSize(const HostVolumeEntry &Entry) {
  return SIZE_OF_EFI_FILE_INFO + (Entry.Name.size() + 1) * sizeof(CHAR16);
}

// A directory returns one EFI_FILE_INFO per call, and a file returns bytes. In both cases success
// with a size of zero means the end.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  OpenFile *File = FileOf(This);
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (File->Entry.Directory) {
    if (!File->Listed) {
      if (!File->Owner->Backend->List(File->Entry, &File->Listing)) return EFI_DEVICE_ERROR;
      File->Listed = true;
    }
    if (File->Position >= File->Listing.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const HostVolumeEntry &Entry = File->Listing[File->Position];
    UINTN Needed = InfoSize(Entry);
    // Position does not move here, so the caller can repeat the call with a larger buffer and get
    // the same entry.
    if (*BufferSize < Needed) {
      *BufferSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    FillInfo(Entry, static_cast<EFI_FILE_INFO *>(Buffer), Needed);
    *BufferSize = Needed;
    File->Position++;
    return EFI_SUCCESS;
  }
  if (File->Position >= File->Entry.Size) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  // Cuts the request to what is left: with 1000 bytes in the file and position 900, a 4096-byte
  // request reads 100.
  UINTN Size = static_cast<UINTN>(std::min<UINT64>(*BufferSize, File->Entry.Size - File->Position));
  UINTN Done = 0;
  if (Size != 0 && !File->Owner->Backend->Read(File->Entry, File->Position, Size, Buffer, &Done))
    return EFI_DEVICE_ERROR;
  // Moves by what the backend delivered, which can be less than Size for a host file.
  File->Position += Done;
  *BufferSize = Done;
  return EFI_SUCCESS;
}

// The lookup still runs, so writing to a closed file is fatal while writing to an open one is just
// refused.
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *, VOID *) {
  FileOf(This);
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  OpenFile *File = FileOf(This);
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  if (File->Entry.Directory) return EFI_UNSUPPORTED;
  *Position = File->Position;
  return EFI_SUCCESS;
}

// For a directory, 0 is the one position allowed, and it restarts the listing.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  OpenFile *File = FileOf(This);
  if (File->Entry.Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    File->Position = 0;
    // Forces the next read to list again, so changes in a host directory show up after a rewind.
    File->Listed = false;
    return EFI_SUCCESS;
  }
  // All bits set means the end of the file. A position beyond the end is accepted, and reads there
  // return zero bytes.
  File->Position = Position == ~0ull ? File->Entry.Size : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer) {
  OpenFile *File = FileOf(This);
  if (InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(InformationType, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  UINTN Needed = InfoSize(File->Entry);
  // A null buffer is treated like one that is too small, so a caller can ask for the size first.
  if (*BufferSize < Needed || Buffer == nullptr) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  FillInfo(File->Entry, static_cast<EFI_FILE_INFO *>(Buffer), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, VOID *) {
  FileOf(This);
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  FileOf(This);
  return EFI_SUCCESS;
}

// The work is finished before this returns. The outcome of the open is in Token->Status, while the
// return value just says that the request was taken.
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  Token->Status = FileOpen(This, NewHandle, FileName, OpenMode, Attributes);
  // Status is set before the signal, since a waiting caller reads it as soon as the event fires.
  if (Token->Event != nullptr) gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  // The token's BufferSize is both the request and the result, as in FileRead.
  Token->Status = FileRead(This, &Token->BufferSize, Token->Buffer);
  if (Token->Event != nullptr) gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *) {
  FileOf(This);
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  FileOf(This);
  if (Token != nullptr) {
    Token->Status = EFI_SUCCESS;
    if (Token->Event != nullptr) gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

// Creates the record with its function table and hands ownership to gOpenFiles. The returned
// pointer is valid until FileClose or the removal of the volume.
OpenFile *NewFile(Volume *Owner, HostVolumeEntry Entry, std::vector<std::u16string> Path) {
  auto File = std::make_unique<OpenFile>();
  File->Protocol = {EFI_FILE_PROTOCOL_REVISION2,
                    FileOpen,
                    FileClose,
                    FileDelete,
                    FileRead,
                    FileWrite,
                    FileGetPosition,
                    FileSetPosition,
                    FileGetInfo,
                    FileSetInfo,
                    FileFlush,
                    FileOpenEx,
                    FileReadEx,
                    FileWriteEx,
                    FileFlushEx};
  File->Owner = Owner;
  File->Entry = std::move(Entry);
  File->Path = std::move(Path);
  OpenFile *Raw = File.get();
  gOpenFiles[Raw] = std::move(File);
  return Raw;
}

// First reduces the name to a list of parts as plain text, then walks that list from the root,
// listing each directory on the way. An empty name or a single dot opens the same entry again.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64) {
  OpenFile *From = FileOf(This);
  if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  std::u16string Name(FileName);
  // A leading backslash starts at the root; otherwise the parts are added to the path of This.
  std::vector<std::u16string> Path = Name.starts_with(u"\\") ? std::vector<std::u16string>{} : From->Path;
  size_t Start = 0;
  // The loop also runs for an empty last part, which is ignored, so a trailing backslash does no
  // harm. From directory EFI, the parts dot-dot, boot and grub.cfg leave boot and grub.cfg.
  while (Start <= Name.size()) {
    size_t Stop = Name.find(u'\\', Start);
    if (Stop == std::u16string::npos) Stop = Name.size();
    std::u16string Part = Name.substr(Start, Stop - Start);
    if (Part == u"..") {
      // Going above the volume root is an error, not a stay at the root.
      if (Path.empty()) return EFI_NOT_FOUND;
      Path.pop_back();
    } else if (!Part.empty() && Part != u".") {
      Path.push_back(Part);
    }
    Start = Stop + 1;
  }
  HostVolumeBackend &Backend = *From->Owner->Backend;
  HostVolumeEntry Entry = Backend.Root();
  for (const std::u16string &Part : Path) {
    std::vector<HostVolumeEntry> Entries;
    if (!Entry.Directory) return EFI_NOT_FOUND;
    if (!Backend.List(Entry, &Entries)) return EFI_DEVICE_ERROR;
    // An exact match wins, since a host directory may hold names that differ only in case; the
    // fold is the fallback.
    auto Found = std::find_if(Entries.begin(), Entries.end(), [&](const HostVolumeEntry &E) { return E.Name == Part; });
    if (Found == Entries.end())
      Found = std::find_if(Entries.begin(), Entries.end(),
                           [&](const HostVolumeEntry &E) { return SameNameIgnoringCase(E.Name, Part); });
    // A missing name opened with create would need a write, hence the different status.
    if (Found == Entries.end()) return (OpenMode & EFI_FILE_MODE_CREATE) != 0 ? EFI_WRITE_PROTECTED : EFI_NOT_FOUND;
    Entry = *Found;
  }
  // Tested after the walk, so a write open of a missing file without create still reports not
  // found.
  if ((OpenMode & EFI_FILE_MODE_WRITE) != 0) return EFI_WRITE_PROTECTED;
  *NewHandle = &NewFile(From->Owner, std::move(Entry), std::move(Path))->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  auto *Owner = reinterpret_cast<Volume *>(This);
  *Root = &NewFile(Owner, Owner->Backend->Root(), {})->Protocol;
  return EFI_SUCCESS;
}

// Serves a host directory. Entries are found again by HostPath, where the FAT backend uses
// FirstCluster.
class DirectoryBackend : public HostVolumeBackend {
 public:
  explicit DirectoryBackend(std::string Directory) : Top(std::move(Directory)) {}

  HostVolumeEntry Root() override {
    HostVolumeEntry Entry;
    Entry.Directory = true;
    Entry.HostPath = Top;
    return Entry;
  }

  bool List(const HostVolumeEntry &Directory, std::vector<HostVolumeEntry> *Entries) override {
    std::error_code Error;
    std::vector<HostVolumeEntry> Result;
    for (const auto &Item : std::filesystem::directory_iterator(Directory.HostPath, Error)) {
      HostVolumeEntry Entry;
      std::string Name = Item.path().filename().string();
      Entry.Name.assign(Name.begin(), Name.end());
      Entry.HostPath = Item.path().string();
      Entry.Directory = Item.is_directory(Error);
      Entry.Size = Entry.Directory ? 0 : Item.file_size(Error);
      Result.push_back(std::move(Entry));
    }
    if (Error) return false;
    // The host gives entries in no fixed order; sorting makes listings repeatable.
    std::sort(Result.begin(), Result.end(),
              [](const HostVolumeEntry &A, const HostVolumeEntry &B) { return A.Name < B.Name; });
    *Entries = std::move(Result);
    return true;
  }

  // Opens the host file anew for each read and keeps no descriptor. A file that has become shorter
  // gives a smaller Done, not an error.
  bool Read(const HostVolumeEntry &File, UINT64 Offset, UINTN Size, VOID *Buffer, UINTN *Done) override {
    std::ifstream Stream(File.HostPath, std::ios::binary);
    if (!Stream) return false;
    Stream.seekg(static_cast<std::streamoff>(Offset));
    Stream.read(static_cast<char *>(Buffer), static_cast<std::streamsize>(Size));
    *Done = static_cast<UINTN>(Stream.gcount());
    return true;
  }

 private:
  std::string Top;
};

}  // namespace

std::unique_ptr<HostVolumeBackend> HostDirectoryBackend(const std::string &Directory) {
  return std::make_unique<DirectoryBackend>(Directory);
}

// Takes ownership of Backend, which is destroyed if the install fails. With a null *Handle the
// firmware creates a new handle.
EFI_STATUS HostFileSystemInstall(EFI_HANDLE *Handle, std::unique_ptr<HostVolumeBackend> Backend) {
  auto Record = std::make_unique<Volume>();
  Record->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  Record->Backend = std::move(Backend);
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(Handle, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, &Record->Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Read after the install because the handle may have been created there.
  Record->Handle = *Handle;
  gVolumes[*Handle] = std::move(Record);
  return EFI_SUCCESS;
}

// Removes the volume and every file still open on it. If the firmware refuses the uninstall,
// nothing is dropped.
EFI_STATUS HostFileSystemUninstall(EFI_HANDLE Handle) {
  auto Found = gVolumes.find(Handle);
  if (Found == gVolumes.end()) return EFI_NOT_FOUND;
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Handle, &gEfiSimpleFileSystemProtocolGuid, &Found->second->Protocol);
  if (EFI_ERROR(Status)) return Status;
  // The files go while the volume still exists, because they are found by comparing their Owner
  // with it.
  std::erase_if(gOpenFiles, [&](const auto &Item) { return Item.second->Owner == Found->second.get(); });
  gVolumes.erase(Found);
  return EFI_SUCCESS;
}

void HostFileSystemsReset() {
  gOpenFiles.clear();
  gVolumes.clear();
}

// Root handles from OpenVolume count too, until they are closed.
UINTN HostStorageOpenFiles() { return gOpenFiles.size(); }

namespace {
// Keeps the path bytes alive, as they are the installed device-path interface.
struct DirectoryDevice {
  std::vector<UINT8> Path;
};
std::vector<std::unique_ptr<DirectoryDevice>> gDirectories;
}  // namespace

// Publishes a host directory as a volume: the first install creates the handle with a device path,
// the second adds the file system to it. Returns null if Directory is not a directory or an
// install fails.
EFI_HANDLE HostStorageAddDirectory(const std::string &Directory) {
  std::error_code Error;
  if (!std::filesystem::is_directory(Directory, Error)) return nullptr;
  auto Device = std::make_unique<DirectoryDevice>();
  // The number of directories so far is the index, so the first one is 0.
  Device->Path = HostVendorDevicePath(gHostDirectoryDeviceGuid, static_cast<UINT32>(gDirectories.size()));
  EFI_HANDLE Handle = nullptr;
  if (gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Device->Path.data()) !=
      EFI_SUCCESS)
    return nullptr;
  if (HostFileSystemInstall(&Handle, HostDirectoryBackend(Directory)) != EFI_SUCCESS) return nullptr;
  gDirectories.push_back(std::move(Device));
  return Handle;
}

// The records are dropped without uninstalling the protocols here, so the file and disk interfaces
// must not be called afterwards.
void HostStorageShutdown() {
  HostShellReset();
  HostFileSystemsReset();
  gDirectories.clear();
  HostDisksReset();
  HostFirmwareVolumesReset();
  HostLoadFilesReset();
  HostDxeServicesReset();
}

// Publishes drivers and protocols but adds no storage. gBS must be ready, as the installs run at
// once.
void HostStorageInstall() {
  HostDisksInstallDrivers();
  HostDevicePathTextInstall();
  HostUnicodeCollationInstall();
  HostShellInstall();
}
