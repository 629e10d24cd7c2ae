// Images of the simulated firmware. The host cannot run PE32+ images, so an
// image is an in-process entry point with an image handle that carries
// EFI_LOADED_IMAGE_PROTOCOL; StartImage calls the entry under setjmp so that
// Exit from anywhere inside the image returns from StartImage.
#include <Platform/Host/HostProtocolsInternal.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

namespace HostDb {

namespace {

// What ImageBase and ImageSize describe: a block standing for the image's
// memory, so code that looks at its own image finds something real.
constexpr size_t kImageBodySize = 4096;

// One loaded image, from CreateImage until UnloadAndClose erases it. Info is the very object
// installed as the loaded-image protocol, and it points into the buffers kept here, so the record
// must stay at one address while its handle carries that interface. StartImage and Exit pass the
// result of a run through the Jump and Exit fields.
struct Image {
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Info{};
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  HostImageKind Kind = HostImageKind::BootServiceDriver;
  // Set before the entry runs and not cleared again, so an image can be started only once. It
  // stays true for a resident driver.
  bool Started = false;
  // True while the image's own Unload function runs, which makes a nested UnloadImage fail instead
  // of freeing the record under its caller.
  bool Unloading = false;
  std::vector<UINT8> FilePath;
  std::vector<UINT8> FullPath;
  // Backs Info.LoadOptions, so changing it after CreateImage would leave that pointer stale.
  std::u16string Options;
  std::vector<UINT8> Body;
  std::jmp_buf Jump;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

// Name is kept as registered; comparisons normalize it each time.
struct RegisteredImage {
  std::u16string Name;
  EFI_IMAGE_ENTRY_POINT Entry;
  HostImageKind Kind;
};

// The map owns the images through unique_ptr, so an Image keeps its address as entries come and
// go. Running() and the installed interfaces hold raw pointers that rely on this.
std::map<EFI_HANDLE, std::unique_ptr<Image>> &Images() {
  static std::map<EFI_HANDLE, std::unique_ptr<Image>> Instance;
  return Instance;
}

// The images whose entry is running, innermost last.
std::vector<Image *> &Running() {
  static std::vector<Image *> Instance;
  return Instance;
}

// FindRegistered returns a pointer into this vector, so it holds only until the next registration.
std::vector<RegisteredImage> &Registered() {
  static std::vector<RegisteredImage> Instance;
  return Instance;
}

Image *FindImage(EFI_HANDLE Handle) {
  auto It = Images().find(Handle);
  return It == Images().end() ? nullptr : It->second.get();
}

bool IsRunning(const Image *I) { return std::find(Running().begin(), Running().end(), I) != Running().end(); }

// A whole device path with its end node, or empty when Path is null.
std::vector<UINT8> CopyPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size;
  // Size leaves out the end node, so END_DEVICE_PATH_LENGTH is added when copying. A path that
  // DevicePathSize rejects also gives an empty result.
  if (Path == nullptr || !DevicePathSize(Path, &Size)) return {};
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Bytes, Bytes + Size + END_DEVICE_PATH_LENGTH);
}

// The loaded-image device path: the device's path followed by the file path.
std::vector<UINT8> JoinPaths(EFI_HANDLE Device, const std::vector<UINT8> &FilePath) {
  std::vector<UINT8> Result;
  ProtocolRecord *Dp = FindInterface(Device, gEfiDevicePathProtocolGuid);
  UINTN Size;
  if (Dp != nullptr && Dp->Pointer != nullptr &&
      DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Dp->Pointer), &Size)) {
    const UINT8 *Bytes = static_cast<const UINT8 *>(Dp->Pointer);
    Result.assign(Bytes, Bytes + Size);
    // FilePath brings its own end node, so the device's end node is copied only when no file path
    // follows. Device nodes of 30 bytes and a file path of 20 + 4 bytes give 54 bytes with a
    // single end node.
    if (FilePath.empty()) Result.insert(Result.end(), Bytes + Size, Bytes + Size + END_DEVICE_PATH_LENGTH);
  }
  Result.insert(Result.end(), FilePath.begin(), FilePath.end());
  return Result;
}

EFI_STATUS CreateImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *LoadOptions, EFI_HANDLE Parent,
                       EFI_HANDLE DeviceHandle, const EFI_DEVICE_PATH_PROTOCOL *FilePath, HostImageKind Kind,
                       bool Started, EFI_HANDLE *ImageHandle) {
  auto I = std::make_unique<Image>();
  I->Entry = Entry;
  I->Kind = Kind;
  I->Started = Started;
  I->FilePath = CopyPath(FilePath);
  I->Body.assign(kImageBodySize, 0);
  if (LoadOptions != nullptr) I->Options = LoadOptions;

  bool Driver = Kind == HostImageKind::BootServiceDriver;
  EFI_LOADED_IMAGE_PROTOCOL &Info = I->Info;
  Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Info.ParentHandle = Parent;
  // May still be null for an image made before the system table is known;
  // HostProtocolsSetSystemTable fills it in then.
  Info.SystemTable = Db().SystemTable;
  Info.DeviceHandle = DeviceHandle;
  Info.FilePath = I->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(I->FilePath.data());
  if (LoadOptions != nullptr) {
    Info.LoadOptions = I->Options.data();
    // In bytes, including the terminating null: u"-v" gives (2 + 1) * 2 = 6.
    Info.LoadOptionsSize = static_cast<UINT32>((I->Options.size() + 1) * sizeof(char16_t));
  }
  Info.ImageBase = I->Body.data();
  Info.ImageSize = I->Body.size();
  Info.ImageCodeType = Driver ? EfiBootServicesCode : EfiLoaderCode;
  Info.ImageDataType = Driver ? EfiBootServicesData : EfiLoaderData;

  // Held from here on because the rest reads and changes the handle database.
  Lock L;
  I->FullPath = JoinPaths(DeviceHandle, I->FilePath);
  HandleRecord *H = CreateHandle();
  I->Handle = H->Value;
  // The interface pointer outlives the move into Images() below, since only the unique_ptr moves
  // and not the Image.
  AddInterface(H, gEfiLoadedImageProtocolGuid, &I->Info, true);
  // Firmware installs the loaded-image device path even when there is none,
  // with a null interface.
  AddInterface(H, gEfiLoadedImageDevicePathProtocolGuid, I->FullPath.empty() ? nullptr : I->FullPath.data(), true);
  *ImageHandle = H->Value;
  Images().emplace(H->Value, std::move(I));
  return EFI_SUCCESS;
}

// Drops an image: its opens as an agent, its image protocols, and the
// record. Protocols the image installed on its handle stay, as in firmware.
void UnloadAndClose(Image *I) {
  Lock L;
  EFI_HANDLE Value = I->Handle;
  RemoveOpensBy(Value);
  for (const EFI_GUID *Guid : {&gEfiLoadedImageProtocolGuid, &gEfiLoadedImageDevicePathProtocolGuid})
    if (ProtocolRecord *P = FindInterface(Value, *Guid)) RemoveInterface(P, false);
  FreeHandleIfEmpty(Value);
  Images().erase(Value);
}

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t C) {
  if (C == u'/') return u'\\';
  if (C >= u'A' && C <= u'Z') return static_cast<char16_t>(C - u'A' + u'a');
  return C;
}

// Makes names comparable: u"/EFI/Boot/Shell.efi" becomes u"efi\\boot\\shell.efi". A name of
// slashes alone becomes empty.
std::u16string Normalize(const std::u16string &Name) {
  std::u16string Result;
  for (char16_t C : Name) Result.push_back(Fold(C));
  size_t Start = Result.find_first_not_of(u'\\');
  return Start == std::u16string::npos ? std::u16string() : Result.substr(Start);
}

// The file name that the file-path nodes of a device path spell.
std::u16string FileNameOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::u16string Name;
  UINTN Size;
  if (Path == nullptr || !DevicePathSize(Path, &Size)) return Name;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Offset = 0; Offset < Size;) {
    const UINT8 *Node = Bytes + Offset;
    // The node length is stored low byte first and includes the header: bytes 0x2A, 0x01 mean
    // 0x012A = 298.
    UINTN Length = static_cast<UINTN>(Node[2]) | (static_cast<UINTN>(Node[3]) << 8);
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
      std::u16string Part;
      // At + 1 < Length keeps a stray odd byte at the end of a node from being read as half a
      // character.
      for (UINTN At = SIZE_OF_FILEPATH_DEVICE_PATH; At + 1 < Length; At += 2) {
        char16_t C;
        // Nodes are packed without padding, so the character may be misaligned and is copied out
        // instead of read through a pointer.
        std::memcpy(&C, Node + At, sizeof(C));
        if (C == 0) break;
        Part.push_back(C);
      }
      // Adds a separator only if neither side has one: u"\\EFI" and u"a.efi" give u"\\EFI\\a.efi".
      if (!Name.empty() && Name.back() != u'\\' && !Part.empty() && Part.front() != u'\\') Name.push_back(u'\\');
      Name += Part;
    }
    Offset += Length;
  }
  return Name;
}

// The first match in order of registration wins. An image registered as u"shell.efi" matches that
// file in any directory, while u"tools\\shell.efi" matches only that whole path. A null path, or
// one without file names, finds nothing.
const RegisteredImage *FindRegistered(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::u16string Name = Normalize(FileNameOf(Path));
  if (Name.empty()) return nullptr;
  size_t Slash = Name.rfind(u'\\');
  std::u16string Base = Slash == std::u16string::npos ? Name : Name.substr(Slash + 1);
  for (const RegisteredImage &R : Registered()) {
    std::u16string Wanted = Normalize(R.Name);
    bool HasDirectory = Wanted.find(u'\\') != std::u16string::npos;
    if (Wanted == Name || (!HasDirectory && Wanted == Base)) return &R;
  }
  return nullptr;
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  HostRequireBootServices(__func__);
  (void)BootPolicy;
  (void)SourceSize;
  if (ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  {
    Lock L;
    if (FindImage(ParentImageHandle) == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (DevicePath == nullptr && SourceBuffer == nullptr) return EFI_NOT_FOUND;
  // SourceBuffer is never read; it only decides which error is returned when no registered image
  // matches.
  const RegisteredImage *R = FindRegistered(DevicePath);
  // Only registered in-process images can run here; a PE32+ buffer cannot.
  if (R == nullptr) return SourceBuffer != nullptr ? EFI_UNSUPPORTED : EFI_NOT_FOUND;

  EFI_HANDLE Device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FilePath = DevicePath;
  // LocateDevicePath moves Remaining past the nodes of the device it finds, leaving the file part
  // for Info.FilePath. If no device matches, the whole path is kept and Device stays null.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  if (DevicePath != nullptr && !EFI_ERROR(Db().Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device)))
    FilePath = Remaining;
  return CreateImage(R->Entry, nullptr, ParentImageHandle, Device, FilePath, R->Kind, false, ImageHandle);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  HostRequireBootServices(__func__);
  Image *I = FindImage(ImageHandle);
  if (I == nullptr || I->Started) return EFI_INVALID_PARAMETER;
  I->Started = true;
  I->ExitData = nullptr;
  I->ExitDataSize = 0;
  // Exit accepts only the image at the back of this list, so it has to be added before the entry
  // runs.
  Running().push_back(I);
  // setjmp first returns 0 and the entry runs; its return value becomes ExitStatus. After Exit it
  // returns 1, the call is skipped, and ExitStatus holds what Exit stored. The result travels in
  // the Image because locals changed after setjmp would be indeterminate after the jump.
  if (setjmp(I->Jump) == 0) I->ExitStatus = I->Entry(ImageHandle, Db().SystemTable);
  // Here after the entry returned or the image called Exit.
  Running().pop_back();
  // Saved now because UnloadAndClose below may destroy I.
  EFI_STATUS Status = I->ExitStatus;
  if (ExitDataSize != nullptr && ExitData != nullptr) {
    *ExitDataSize = I->ExitDataSize;
    *ExitData = I->ExitData;
  } else {
    if (ExitDataSize != nullptr) *ExitDataSize = 0;
    // Without both out pointers the caller cannot take over the exit data, so it is freed here.
    // Data passed to Exit must therefore come from pool; otherwise the caller of StartImage owns
    // it.
    if (I->ExitData != nullptr) Db().Bs->FreePool(I->ExitData);
  }
  I->ExitData = nullptr;
  I->ExitDataSize = 0;
  // A driver that started successfully stays resident; everything else goes.
  if (EFI_ERROR(Status) || I->Kind == HostImageKind::Application) UnloadAndClose(I);
  return Status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  HostRequireBootServices(__func__);
  Image *I = FindImage(ImageHandle);
  if (I == nullptr || I->Handle == Db().FirmwareImage) return EFI_INVALID_PARAMETER;
  // An image that was loaded but not started has no frame to jump to, so Exit simply unloads it.
  if (!I->Started) {
    UnloadAndClose(I);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit. The jump buffer of a resident driver belongs to a
  // StartImage call that has already returned, and jumping to an outer image would leave the inner
  // ones in Running().
  if (Running().empty() || Running().back() != I) return EFI_INVALID_PARAMETER;
  I->ExitStatus = ExitStatus;
  I->ExitDataSize = ExitData != nullptr ? ExitDataSize : 0;
  I->ExitData = ExitData;
  // Returns into the setjmp in StartImage, never to the caller. The frames in between are dropped
  // without unwinding, so they must not hold objects with non-trivial destructors.
  std::longjmp(I->Jump, 1);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  HostRequireBootServices(__func__);
  Image *I = FindImage(ImageHandle);
  if (I == nullptr || I->Unloading || IsRunning(I) || I->Handle == Db().FirmwareImage) return EFI_INVALID_PARAMETER;
  if (!I->Started) {
    UnloadAndClose(I);
    return EFI_SUCCESS;
  }
  // A started image can go only through the Unload function it put in its loaded-image protocol.
  if (I->Info.Unload == nullptr) return EFI_UNSUPPORTED;
  I->Unloading = true;
  EFI_STATUS Status = I->Info.Unload(ImageHandle);
  I->Unloading = false;
  // If Unload reports an error, the image stays loaded and can be asked again.
  if (!EFI_ERROR(Status)) UnloadAndClose(I);
  return Status;
}

}  // namespace

void InstallImageServices(EFI_BOOT_SERVICES *Bs) {
  Bs->LoadImage = LoadImage;
  Bs->StartImage = StartImage;
  Bs->Exit = Exit;
  Bs->UnloadImage = UnloadImage;
}

// Drops the records without removing their interfaces, so the handle database that points into
// them must be discarded along with them.
void ResetImages() {
  Images().clear();
  Running().clear();
  Registered().clear();
}

// Gives the firmware an image handle of its own. It has no entry, and being marked as started
// makes StartImage refuse it rather than call null. HostLoadImage uses this handle as parent, so
// it has to exist first.
EFI_STATUS CreateFirmwareImage() {
  EFI_HANDLE Handle;
  EFI_STATUS Status =
      CreateImage(nullptr, nullptr, nullptr, nullptr, nullptr, HostImageKind::BootServiceDriver, true, &Handle);
  if (!EFI_ERROR(Status)) Db().FirmwareImage = Handle;
  return Status;
}

}  // namespace HostDb

using namespace HostDb;

void HostProtocolsSetSystemTable(EFI_SYSTEM_TABLE *SystemTable) {
  Db().SystemTable = SystemTable;
  for (auto &[Handle, I] : Images())
    if (I->Info.SystemTable == nullptr) I->Info.SystemTable = SystemTable;
}

EFI_STATUS HostLoadImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *LoadOptions, EFI_HANDLE *ImageHandle,
                         EFI_HANDLE DeviceHandle, EFI_DEVICE_PATH_PROTOCOL *FilePath, HostImageKind Kind) {
  if (Entry == nullptr || ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size;
  // Checked here because CopyPath would quietly turn a malformed path into an empty one.
  if (FilePath != nullptr && !DevicePathSize(FilePath, &Size)) return EFI_INVALID_PARAMETER;
  {
    Lock L;
    if (DeviceHandle != nullptr && FindHandle(DeviceHandle) == nullptr) return EFI_INVALID_PARAMETER;
  }
  return CreateImage(Entry, LoadOptions, Db().FirmwareImage, DeviceHandle, FilePath, Kind, false, ImageHandle);
}

EFI_STATUS HostStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return StartImage(ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS HostRegisterImage(const char16_t *FileName, EFI_IMAGE_ENTRY_POINT Entry, HostImageKind Kind) {
  if (FileName == nullptr || Entry == nullptr || FileName[0] == 0) return EFI_INVALID_PARAMETER;
  std::u16string Name = FileName;
  // Registering a name again replaces its entry and kind, with names compared in normalized form,
  // so u"/Shell.efi" and u"SHELL.EFI" are one record. Images already loaded keep the entry they
  // copied.
  for (RegisteredImage &R : Registered())
    if (Normalize(R.Name) == Normalize(Name)) {
      R.Entry = Entry;
      R.Kind = Kind;
      return EFI_SUCCESS;
    }
  Registered().push_back({Name, Entry, Kind});
  return EFI_SUCCESS;
}
