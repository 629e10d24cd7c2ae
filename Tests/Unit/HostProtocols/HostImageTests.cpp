// In-process images: LoadImage, StartImage, Exit and UnloadImage with the
// loaded-image protocol they carry.
#include <cstring>

#include "HostProtocolsFixture.h"

namespace {

// What the entries saw; the entries are plain functions, and the ones that
// call Exit hold no objects with destructors on their frames.
struct Observed {
  int Calls = 0;
  EFI_HANDLE Image = nullptr;
  EFI_SYSTEM_TABLE *Table = nullptr;
  // Set on the line after the Exit call in the entry, so it turns true only if Exit comes back to
  // its caller.
  bool ReturnedAfterExit = false;
  EFI_STATUS InnerStatus = EFI_SUCCESS;
  UINTN InnerExitDataSize = 0;
  int Unloads = 0;
  // An error value here makes DriverUnload refuse before it removes anything, which lets a test
  // try a failed unload and then a successful one on the same image.
  EFI_STATUS UnloadResult = EFI_SUCCESS;
  // When not null, RecordingEntry opens the bus protocol on this handle with its own image handle
  // as the agent.
  EFI_HANDLE OpenedOn = nullptr;
};
// Image entries have a fixed signature with no context argument, so they report through this
// global. SetUp resets it, since gtest runs the tests of a binary in one process by default.
Observed gSeen;
// Its address is the interface pointer. DriverEntry and DriverUnload must pass the same one,
// because an uninstall matches the pointer as well as the GUID.
int gDriverTag;
// Sizes taken with sizeof include the terminator: 13 characters plus the null make 14 units, or 28
// bytes.
constexpr char16_t kExitText[] = u"bad arguments";

EFI_STATUS EFIAPI RecordingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ++gSeen.Calls;
  gSeen.Image = ImageHandle;
  gSeen.Table = SystemTable;
  if (gSeen.OpenedOn != nullptr) {
    VOID *Got;
    // The open is left unclosed on purpose of the check that follows in the test: the record names
    // this image as agent and has to vanish together with the image.
    SystemTable->BootServices->OpenProtocol(gSeen.OpenedOn, &gTestBusGuid, &Got, ImageHandle, nullptr,
                                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  return EFI_SUCCESS;
}

// Adds a stack frame between the entry and Exit, so Exit has to abandon more than the entry's own
// frame. The text is copied into a pool buffer because whoever starts the image receives it and
// frees it with FreePool.
void ExitFromDeepInside(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CHAR16 *Data;
  SystemTable->BootServices->AllocatePool(EfiLoaderData, sizeof(kExitText), reinterpret_cast<VOID **>(&Data));
  std::memcpy(Data, kExitText, sizeof(kExitText));
  SystemTable->BootServices->Exit(ImageHandle, EFI_INVALID_PARAMETER, sizeof(kExitText), Data);
}

EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ++gSeen.Calls;
  ExitFromDeepInside(ImageHandle, SystemTable);
  gSeen.ReturnedAfterExit = true;
  return EFI_SUCCESS;
}

// Starts an image that exits, then carries on: Exit must land in the inner
// StartImage, not in this image's.
EFI_STATUS EFIAPI NestingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_HANDLE Inner;
  if (HostLoadImage(ExitingEntry, nullptr, &Inner, nullptr, nullptr, HostImageKind::Application) != EFI_SUCCESS)
    return EFI_LOAD_ERROR;
  // Asks for the size but passes null for the data, so nobody here can free the inner image's
  // text. The outer entry then returns EFI_SUCCESS, a status that differs from the inner one and
  // shows which StartImage the Exit ended.
  gSeen.InnerStatus = HostStartImage(Inner, &gSeen.InnerExitDataSize, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  // Counted before the result check, so refused attempts are included.
  ++gSeen.Unloads;
  if (EFI_ERROR(gSeen.UnloadResult)) return gSeen.UnloadResult;
  // Uses the system table that DriverEntry saved, since an unload routine is given only the image
  // handle. The protocol has to go here: a handle lives as long as it carries any protocol.
  return gSeen.Table->BootServices->UninstallProtocolInterface(ImageHandle, &gTestOtherGuid, &gDriverTag);
}

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ++gSeen.Calls;
  gSeen.Table = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  if (Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Info)) != EFI_SUCCESS)
    return EFI_LOAD_ERROR;
  // The image fills in its own Unload field while it runs. Without this, UnloadImage on the
  // started driver would answer EFI_UNSUPPORTED, as it does for RecordingEntry.
  Info->Unload = DriverUnload;
  // ImageHandle is not null, so the protocol is added to the image's own handle and no new handle
  // is made.
  return Bs->InstallProtocolInterface(&ImageHandle, &gTestOtherGuid, EFI_NATIVE_INTERFACE, &gDriverTag);
}

class HostProtocolsImage : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    gSeen = Observed{};
  }
  // A failed lookup is recorded as a non-fatal failure and yields null, so a caller that must not
  // go on needs its own ASSERT.
  EFI_LOADED_IMAGE_PROTOCOL *Info(EFI_HANDLE Image) {
    VOID *Got = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Got), EFI_SUCCESS);
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Got);
  }
};

TEST_F(HostProtocolsImage, HostLoadImageDescribesTheImage) {
  PathBuilder DeviceBuilder, FileBuilder, FullBuilder;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = DeviceBuilder.Pci(1).Path();
  EFI_DEVICE_PATH_PROTOCOL *FilePath = FileBuilder.File(u"\\EFI\\kernstart.efi").Path();
  // The device node followed by the file node, which is what the image's own device path protocol
  // must hold, while FilePath in the loaded image holds the file part alone.
  EFI_DEVICE_PATH_PROTOCOL *FullPath = FullBuilder.Pci(1).File(u"\\EFI\\kernstart.efi").Path();
  EFI_HANDLE Device = NewHandle(gEfiDevicePathProtocolGuid, DevicePath);

  EFI_HANDLE Image;
  constexpr char16_t Options[] = u"initrd=\\initrd console=ttyAMA0";
  ASSERT_EQ(HostLoadImage(RecordingEntry, Options, &Image, Device, FilePath, HostImageKind::Application), EFI_SUCCESS);
  // Loading must not run the entry; that is left to StartImage.
  EXPECT_EQ(gSeen.Calls, 0);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Info(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->Revision, static_cast<UINT32>(EFI_LOADED_IMAGE_PROTOCOL_REVISION));
  EXPECT_EQ(Loaded->ParentHandle, HostFirmwareImageHandle());
  EXPECT_EQ(Loaded->SystemTable, St);
  EXPECT_EQ(Loaded->DeviceHandle, Device);
  ASSERT_NE(Loaded->FilePath, nullptr);
  // A different address with equal bytes shows that the image has its own copy of the path.
  EXPECT_NE(Loaded->FilePath, FilePath);
  // Size() leaves out the end node, hence the extra 4 bytes. The name has 18 characters, so its
  // node takes 4 + 36 + 2 = 42 bytes and 46 are compared.
  EXPECT_EQ(std::memcmp(Loaded->FilePath, FilePath, FileBuilder.Size() + 4), 0);
  // The size is in bytes and counts the terminator: 30 characters plus the null give 62.
  EXPECT_EQ(Loaded->LoadOptionsSize, sizeof(Options));
  EXPECT_EQ(std::memcmp(Loaded->LoadOptions, Options, sizeof(Options)), 0);
  EXPECT_NE(Loaded->ImageBase, nullptr);
  EXPECT_GT(Loaded->ImageSize, 0u);
  EXPECT_EQ(Loaded->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(Loaded->ImageDataType, EfiLoaderData);
  EXPECT_EQ(Loaded->Unload, nullptr);

  VOID *Got;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, &Got), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Got, FullPath, FullBuilder.Size() + 4), 0);

  EFI_HANDLE Driver;
  // With the trailing arguments left out the image is loaded as a driver, which shows in the boot
  // services memory types below, and it has neither options nor a file path.
  ASSERT_EQ(HostLoadImage(RecordingEntry, nullptr, &Driver), EFI_SUCCESS);
  Loaded = Info(Driver);
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Loaded->ImageDataType, EfiBootServicesData);
  EXPECT_EQ(Loaded->LoadOptions, nullptr);
  EXPECT_EQ(Loaded->LoadOptionsSize, 0u);
  EXPECT_EQ(Loaded->FilePath, nullptr);
}

TEST_F(HostProtocolsImage, AnApplicationRunsOnceAndIsGoneWithItsOpens) {
  int Bus = 0;
  EFI_HANDLE Controller = NewHandle(gTestBusGuid, &Bus);
  gSeen.OpenedOn = Controller;
  EFI_HANDLE Image;
  ASSERT_EQ(HostLoadImage(RecordingEntry, nullptr, &Image, nullptr, nullptr, HostImageKind::Application), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, 1);
  EXPECT_EQ(gSeen.Image, Image);
  EXPECT_EQ(gSeen.Table, St);
  // An application is unloaded as soon as its entry returns, so its handle is dead here and a
  // second start is refused as a bad parameter.
  EXPECT_FALSE(IsHandle(Image));
  EXPECT_TRUE(Opens(Controller, gTestBusGuid).empty());
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HostProtocolsImage, ExitReturnsFromStartImageWithStatusAndData) {
  EFI_HANDLE Image;
  ASSERT_EQ(HostLoadImage(ExitingEntry, nullptr, &Image, nullptr, nullptr, HostImageKind::Application), EFI_SUCCESS);
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  // The status given to Exit becomes the result of StartImage. It is not a complaint about the
  // arguments of this call.
  EXPECT_EQ(Bs->StartImage(Image, &Size, &Data), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(gSeen.ReturnedAfterExit);
  ASSERT_EQ(Size, sizeof(kExitText));
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(std::u16string(Data), kExitText);
  // The exit data now belongs to the caller, and the pool check at the end of the test would
  // report it if it were kept.
  Bs->FreePool(Data);
  EXPECT_FALSE(IsHandle(Image));

  // Inside another image, and with nobody taking the exit data (the
  // firmware frees it).
  ASSERT_EQ(HostLoadImage(NestingEntry, nullptr, &Image, nullptr, nullptr, HostImageKind::Application), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gSeen.InnerStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(gSeen.InnerExitDataSize, 0u);
  EXPECT_FALSE(gSeen.ReturnedAfterExit);
}

TEST_F(HostProtocolsImage, ADriverStaysResidentUntilItsUnloadSucceeds) {
  EFI_HANDLE Image;
  ASSERT_EQ(HostLoadImage(DriverEntry, nullptr, &Image), EFI_SUCCESS);
  ASSERT_EQ(HostStartImage(Image), EFI_SUCCESS);
  EXPECT_TRUE(Has(Image, gTestOtherGuid));
  EXPECT_TRUE(Has(Image, gEfiLoadedImageProtocolGuid));
  // A resident driver still has a valid handle, but its entry can be run only once.
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Not running, so it cannot exit.
  EXPECT_EQ(Bs->Exit(Image, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);

  gSeen.UnloadResult = EFI_ACCESS_DENIED;
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Has(Image, gEfiLoadedImageProtocolGuid));
  gSeen.UnloadResult = EFI_SUCCESS;
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
  // One refused and one successful call. The last UnloadImage below gets a dead handle and must
  // not reach the routine.
  EXPECT_EQ(gSeen.Unloads, 2);
  EXPECT_FALSE(IsHandle(Image));
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_INVALID_PARAMETER);
}

TEST_F(HostProtocolsImage, UnloadNeedsAnUnloadRoutineOnceStarted) {
  EFI_HANDLE Started, Loaded;
  ASSERT_EQ(HostLoadImage(RecordingEntry, nullptr, &Started), EFI_SUCCESS);
  ASSERT_EQ(HostStartImage(Started), EFI_SUCCESS);
  // RecordingEntry leaves Unload null, so once it has run there is no way to undo its work and the
  // image stays. An image that was loaded but not started needs no routine and can simply be
  // dropped.
  EXPECT_EQ(Bs->UnloadImage(Started), EFI_UNSUPPORTED);
  EXPECT_TRUE(IsHandle(Started));

  ASSERT_EQ(HostLoadImage(RecordingEntry, nullptr, &Loaded), EFI_SUCCESS);
  EXPECT_EQ(Bs->UnloadImage(Loaded), EFI_SUCCESS);
  EXPECT_FALSE(IsHandle(Loaded));
  EXPECT_EQ(gSeen.Calls, 1);
  EXPECT_EQ(Bs->UnloadImage(HostFirmwareImageHandle()), EFI_INVALID_PARAMETER);
}

TEST_F(HostProtocolsImage, LoadImageFindsRegisteredFiles) {
  PathBuilder DeviceBuilder, Full, ByBase, Missing;
  EFI_HANDLE Device = NewHandle(gEfiDevicePathProtocolGuid, DeviceBuilder.Pci(1).Path());
  ASSERT_EQ(HostRegisterImage(u"\\EFI\\Tools\\hello.efi", RecordingEntry), EFI_SUCCESS);
  ASSERT_EQ(HostRegisterImage(u"grub.efi", RecordingEntry), EFI_SUCCESS);
  EFI_HANDLE Parent = HostFirmwareImageHandle();

  EFI_HANDLE Image = nullptr;
  // The path spreads the name over two file nodes and uses other letter case. Joined with a
  // separator they read \EFI\TOOLS\HELLO.EFI, which must match the registered
  // \EFI\Tools\hello.efi.
  ASSERT_EQ(
      Bs->LoadImage(FALSE, Parent, Full.Pci(1).File(u"\\EFI").File(u"TOOLS\\HELLO.EFI").Path(), nullptr, 0, &Image),
      EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Info(Image);
  EXPECT_EQ(Loaded->ParentHandle, Parent);
  EXPECT_EQ(Loaded->DeviceHandle, Device);
  ASSERT_NE(Loaded->FilePath, nullptr);
  // The PCI node was used up in finding the device, so the stored path starts at the file node.
  EXPECT_EQ(Loaded->FilePath->Type, MEDIA_DEVICE_PATH);
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, 1);

  // This file was registered by its bare name, so it is found under any directory, here
  // \EFI\debian, and without a device node in front.
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, ByBase.File(u"\\EFI\\debian\\grub.efi").Path(), nullptr, 0, &Image),
            EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Unknown = Missing.Pci(1).File(u"\\EFI\\other.efi").Path();
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, Unknown, nullptr, 0, &Image), EFI_NOT_FOUND);
  UINT8 Pe[64] = {'M', 'Z'};
  // The same path gave EFI_NOT_FOUND without a buffer. With one, the contents decide the result,
  // and a real executable image in memory is not something the simulated firmware loads.
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, Unknown, Pe, sizeof(Pe), &Image), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->LoadImage(FALSE, Parent, nullptr, nullptr, 0, &Image), EFI_NOT_FOUND);
  // Device is a live handle but carries no loaded-image protocol, so it cannot be a parent.
  EXPECT_EQ(Bs->LoadImage(FALSE, Device, Unknown, nullptr, 0, &Image), EFI_INVALID_PARAMETER);
}

}  // namespace
