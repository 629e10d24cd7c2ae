// Loading files by device path on the simulated firmware: each loader row,
// connection with short-form expansion, the allocation rules, and that
// every failure leaves the page and pool counts as they were.
#include "Tests/Unit/HostStorage/HostStorageFixture.h"

#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Library/BdsLib.h>
#include <Library/DevicePathLib.h>
#include <Protocol/LoadFile.h>
#include <Protocol/PxeBaseCode.h>
#include <Protocol/UsbIo.h>

namespace {

std::string Narrow(const std::u16string &S) { return std::string(S.begin(), S.end()); }

std::u16string TextOf(EFI_HANDLE Handle) {
  CHAR16 *Text = ConvertDevicePathToText(DevicePathFromHandle(Handle), FALSE, FALSE);
  std::u16string R = Text == nullptr ? u"<null>" : Text;
  if (Text != nullptr) gBS->FreePool(Text);
  return R;
}

std::u16string Hex(UINT64 V) {
  char Buffer[32];
  snprintf(Buffer, sizeof(Buffer), "0x%llX", static_cast<unsigned long long>(V));
  std::string S(Buffer);
  return std::u16string(S.begin(), S.end());
}

class BdsFilePathTest : public HostStorageTest {
 protected:
  struct Result {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Image;
    UINTN Size;
    std::vector<UINT8> Bytes;
  };

  // Loads, checks that the pages are exactly the file's and that no pool
  // block was left behind, copies the bytes and frees the pages.
  Result Load(const std::u16string &Text, EFI_ALLOCATE_TYPE Type = AllocateAnyPages, EFI_PHYSICAL_ADDRESS Address = 0) {
    std::vector<UINT8> Path = HostDevicePathFromText(Text);
    EXPECT_FALSE(Path.empty()) << Narrow(Text);
    return LoadPath(Path, Type, Address);
  }

  Result LoadPath(std::vector<UINT8> Path, EFI_ALLOCATE_TYPE Type = AllocateAnyPages,
                  EFI_PHYSICAL_ADDRESS Address = 0) {
    const std::vector<UINT8> Original = Path;
    UINT64 PagesBefore = CodePages();
    UINTN PoolBefore = PoolInUse();
    Result R = {EFI_SUCCESS, Address, 0, {}};
    R.Status = LoadFileByDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Type, &R.Image, &R.Size);
    EXPECT_EQ(Path, Original) << "the caller's path changed";
    EXPECT_EQ(HostStorageOpenFiles(), 0u);
    if (EFI_ERROR(R.Status)) {
      EXPECT_EQ(CodePages(), PagesBefore) << "a failed load kept pages";
    } else {
      EXPECT_EQ(CodePages(), PagesBefore + EFI_SIZE_TO_PAGES(R.Size));
      R.Bytes = Memory(R.Image, R.Size);
      if (R.Size != 0) {
        EXPECT_EQ(gBS->FreePages(R.Image, EFI_SIZE_TO_PAGES(R.Size)), EFI_SUCCESS);
      }
    }
    // Connection may create handles (partition children) whose records
    // are the firmware's, not pool blocks the loader forgot.
    EXPECT_EQ(PoolInUse(), PoolBefore) << "the load left pool blocks behind";
    return R;
  }

  EFI_HANDLE AddVolume(const std::string &Name, const std::map<std::string, std::vector<UINT8>> &Files) {
    for (const auto &[File, Content] : Files) WriteFile(PathIn(Name + "/" + File), Content);
    std::filesystem::create_directories(PathIn(Name));
    return HostStorageAddDirectory(PathIn(Name));
  }
};

TEST_F(BdsFilePathTest, FileSystemRowLoadsTheFileBelowAVolumeHandle) {
  EFI_HANDLE Fs = AddVolume("vol", {{"Image", Pattern(10000, 1)}, {"empty", {}}, {"boot/initrd", Pattern(4096, 2)}});
  Result R = Load(TextOf(Fs) + u"/\\Image");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Pattern(10000, 1));
  EXPECT_EQ(R.Image % EFI_PAGE_SIZE, 0u);
  R = Load(TextOf(Fs) + u"/\\boot\\initrd");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Pattern(4096, 2));
  // A second load of the same volume works: the file-system protocol was
  // closed again by the first.
  EXPECT_EQ(Load(TextOf(Fs) + u"/\\Image").Status, EFI_SUCCESS);
  R = Load(TextOf(Fs) + u"/\\empty", AllocateAnyPages, 0x1234000);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Size, 0u);
  EXPECT_EQ(R.Image, 0x1234000u) << "an empty file takes no pages";
  EXPECT_EQ(Load(TextOf(Fs) + u"/\\missing").Status, EFI_NOT_FOUND);
}

TEST_F(BdsFilePathTest, AllocationFallsBackToAnyAddressOnlyWhenOutOfResources) {
  EFI_HANDLE Fs = AddVolume("vol", {{"Image", Pattern(9000, 4)}});
  std::u16string Path = TextOf(Fs) + u"/\\Image";
  EFI_PHYSICAL_ADDRESS Busy = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Busy), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Free = Busy - 16 * EFI_PAGE_SIZE;
  struct Case {
    const char *Name;
    EFI_ALLOCATE_TYPE Type;
    EFI_PHYSICAL_ADDRESS Address;
    EFI_STATUS Status;
    bool AtAddress;  // lands exactly at Address
  };
  const Case Cases[] = {
      {"exact free address", AllocateAddress, Free, EFI_SUCCESS, true},
      // The pages are taken: not a shortage, so no retry anywhere else.
      {"exact busy address", AllocateAddress, Busy, EFI_NOT_FOUND, false},
      // No memory below 1 MiB at all: a shortage, so any address will do.
      {"limit below memory", AllocateMaxAddress, 0xFFFFF, EFI_SUCCESS, false},
      {"limit above memory", AllocateMaxAddress, ~0ull, EFI_SUCCESS, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Result R = Load(Path, C.Type, C.Address);
    EXPECT_EQ(R.Status, C.Status);
    if (EFI_ERROR(R.Status)) continue;
    EXPECT_EQ(R.Bytes, Pattern(9000, 4));
    EXPECT_EQ(R.Image == C.Address, C.AtAddress);
  }
  gBS->FreePages(Busy, 1);
}

TEST_F(BdsFilePathTest, FirmwareVolumeRowPrefersThePe32Section) {
  EFI_HANDLE Empty = HostStorageAddFirmwareVolume();
  EFI_HANDLE Volume = HostStorageAddFirmwareVolume();
  (void)Empty;
  const EFI_GUID WithPe32 = {0x5B1E0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID Raw = {0x5B1E0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<HostFvSection> Pe32 = {{EFI_SECTION_USER_INTERFACE, {'x', 0}}, {EFI_SECTION_PE32, Pattern(5000, 7)}};
  std::vector<HostFvSection> RawSections = {{EFI_SECTION_RAW, Pattern(6001, 8)}};
  HostStorageAddFvFile(Volume, WithPe32, EFI_FV_FILETYPE_APPLICATION, Pe32);
  HostStorageAddFvFile(Volume, Raw, EFI_FV_FILETYPE_RAW, RawSections);
  // The file is looked for in every volume; the first one has none.
  Result R = Load(u"FvFile(5B1E0001-1111-2222-0102-030405060708)");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Pattern(5000, 7));
  R = Load(TextOf(Volume) + u"/FvFile(5B1E0002-1111-2222-0102-030405060708)");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, HostFvFileImage(RawSections));
  EXPECT_EQ(Load(u"FvFile(5B1E0003-1111-2222-0102-030405060708)").Status, EFI_NOT_FOUND);
}

TEST_F(BdsFilePathTest, MemoryMappedRowCopiesTheRegion) {
  std::vector<UINT8> Content = Pattern(12345, 3);
  EFI_PHYSICAL_ADDRESS Start = HostStorageAddMemoryRegion(Content);
  ASSERT_NE(Start, 0u);
  Result R = Load(u"MemoryMapped(0xB," + Hex(Start) + u"," + Hex(Start + Content.size()) + u")");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Content);
  // An ending address at or below the start describes nothing.
  for (UINT64 End : {Start, Start - 1, UINT64{0}})
    EXPECT_EQ(Load(u"MemoryMapped(0xB," + Hex(Start) + u"," + Hex(End) + u")").Status, EFI_INVALID_PARAMETER);
}

TEST_F(BdsFilePathTest, LoadFileRowStopsAStartedPxeBaseCodeAndLoadsAgain) {
  for (bool Started : {false, true}) {
    SCOPED_TRACE(Started ? "started" : "stopped");
    HostLoadFileDevice *Device = HostStorageAddLoadFile(Pattern(7000, 5), Started);
    ASSERT_NE(Device, nullptr);
    Result R = Load(TextOf(Device->Handle));
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    EXPECT_EQ(R.Bytes, Pattern(7000, 5));
    EXPECT_EQ(Device->StopCalls, Started ? 1u : 0u);
    EXPECT_EQ(Device->LoadFileCalls, Started ? 3u : 2u);
  }
  // A device that needs no buffer has an empty file.
  HostLoadFileDevice *Empty = HostStorageAddLoadFile({}, false);
  Result R = Load(TextOf(Empty->Handle), AllocateAnyPages, 0x5000);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Size, 0u);
  EXPECT_EQ(R.Image, 0x5000u);
}

// Fakes whose second read fails, for the pages of a failed load.
struct FlakyDevice {
  static inline UINTN Size = 20000;
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *BufferSize,
                                    VOID *Buffer) {
    if (Buffer == nullptr) {
      *BufferSize = Size;
      return EFI_BUFFER_TOO_SMALL;
    }
    return EFI_DEVICE_ERROR;
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, EFI_SECTION_TYPE, UINTN,
                                       VOID **, UINTN *, UINT32 *) {
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **Buffer,
                                    UINTN *BufferSize, EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
    if (Buffer == nullptr) {
      *BufferSize = Size;
      return EFI_SUCCESS;
    }
    return EFI_DEVICE_ERROR;
  }
};

TEST_F(BdsFilePathTest, EveryLoaderReleasesThePagesOfALoadThatFails) {
  // Load file: the read into the pages fails.
  EFI_LOAD_FILE_PROTOCOL LoadFile = {FlakyDevice::LoadFile};
  EFI_PXE_BASE_CODE_MODE Mode = {};
  EFI_PXE_BASE_CODE_PROTOCOL Pxe = {};
  Pxe.Mode = &Mode;
  std::vector<UINT8> NetPath = HostVendorDevicePath(gHostNetDeviceGuid, 77);
  EFI_HANDLE Net = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Net, &gEfiDevicePathProtocolGuid, NetPath.data(),
                                                   &gEfiLoadFileProtocolGuid, &LoadFile, &gEfiPxeBaseCodeProtocolGuid,
                                                   &Pxe, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(LoadPath(NetPath).Status, EFI_DEVICE_ERROR);

  // Firmware volume: the whole-file read fails after the size was learnt.
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv = {};
  Fv.ReadFile = FlakyDevice::ReadFile;
  Fv.ReadSection = FlakyDevice::ReadSection;
  EFI_HANDLE Volume = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Volume, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &Fv),
            EFI_SUCCESS);
  EXPECT_EQ(Load(u"FvFile(5B1E0001-1111-2222-0102-030405060708)").Status, EFI_DEVICE_ERROR);

  // File system: a FAT entry claims more bytes than its cluster chain holds.
  std::string Fat = MakeFatImage("bad.img", 1024, {{"file.bin", Pattern(3000, 5)}});
  ASSERT_NO_FATAL_FAILURE(ClaimFatFileSize(Fat, "FILE    BIN", 1 << 20));
  EFI_HANDLE Disk = HostStorageAddDisk(Fat);
  ASSERT_NE(Disk, nullptr);
  EXPECT_EQ(Load(TextOf(Disk) + u"/\\file.bin").Status, EFI_DEVICE_ERROR);
  // The fakes go before the test's stack frame does.
  gBS->UninstallMultipleProtocolInterfaces(Net, &gEfiDevicePathProtocolGuid, NetPath.data(), &gEfiLoadFileProtocolGuid,
                                           &LoadFile, &gEfiPxeBaseCodeProtocolGuid, &Pxe, nullptr);
  gBS->UninstallProtocolInterface(Volume, &gEfiFirmwareVolume2ProtocolGuid, &Fv);
}

TEST_F(BdsFilePathTest, ShortFormHardDrivePathsFindTheirPartition) {
  std::string Fat = MakeFatImage("part.img", 2048, {{"vmlinuz", Pattern(30000, 6)}});
  const EFI_GUID Unique = {0x0FEEDBEE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_NE(HostStorageAddDisk(MakeMbrDisk("mbr.img", Fat, 0x5EED0042, 1)), nullptr);
  ASSERT_NE(HostStorageAddDisk(MakeGptDisk("gpt.img", Fat, Unique, 0)), nullptr);
  struct Case {
    std::u16string Path;
    EFI_STATUS Status;
  };
  const std::u16string Gpt = u"GPT,0FEEDBEE-0001-0002-0304-05060708090A";
  const Case Cases[] = {
      // Partitions are not connected yet: the matcher finds nothing, the
      // whole firmware is connected, and the second try matches.
      {u"HD(1," + Gpt + u",0x800,0x1000)/\\vmlinuz", EFI_SUCCESS},
      {u"HD(2,MBR,0x5EED0042,0x800,0x1000)/\\vmlinuz", EFI_SUCCESS},
      // Start and size are not compared; signature and number are.
      {u"HD(1," + Gpt + u",0x0,0x0)/\\vmlinuz", EFI_SUCCESS},
      {u"HD(2," + Gpt + u",0x800,0x1000)/\\vmlinuz", EFI_NOT_FOUND},
      {u"HD(2,MBR,0x5EED0043,0x800,0x1000)/\\vmlinuz", EFI_NOT_FOUND},
      {u"HD(1," + Gpt + u",0x800,0x1000)/\\missing", EFI_NOT_FOUND},
      // Every expansion of this one brings its second node back: the
      // nesting limit ends it instead of recursing without end.
      {u"HD(1," + Gpt + u",0x800,0x1000)/HD(1," + Gpt + u",0x800,0x1000)/\\vmlinuz", EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Path));
    Result R = Load(C.Path);
    EXPECT_EQ(R.Status, C.Status);
    if (R.Status == EFI_SUCCESS) {
      EXPECT_EQ(R.Bytes, Pattern(30000, 6));
    }
  }
}

TEST_F(BdsFilePathTest, FullDiskPathsConnectPartitionsAndFileSystemsOnTheWay) {
  std::string Fat = MakeFatImage("part.img", 2048, {{"EFI/Image", Pattern(8000, 2)}});
  const EFI_GUID Unique = {0x0FEEDBEE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
  const std::u16string Below = u"/HD(1,GPT,0FEEDBEE-0001-0002-0304-05060708090A,0x800,0x1000)/\\EFI\\Image";
  EFI_HANDLE First = HostStorageAddDisk(MakeGptDisk("first.img", Fat, Unique, 0));
  EFI_HANDLE Second = HostStorageAddDisk(MakeGptDisk("second.img", Fat, Unique, 0));
  // The disk's driver makes the partition, the partition's the file system;
  // then the same handle comes back and the dispatcher is asked for more.
  // Without a DXE services table (as under U-Boot) there is nothing to
  // dispatch, and the load goes on.
  Result R = Load(TextOf(First) + Below);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Pattern(8000, 2));

  // With one, the dispatcher runs the drivers that are waiting.
  HostDxeServicesInstall();
  bool Ran = false;
  HostDxeQueueDriver([&] { Ran = true; });
  R = Load(TextOf(Second) + Below);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Pattern(8000, 2));
  EXPECT_TRUE(Ran);
  EXPECT_EQ(HostDxeDispatchCalls(), 1u);
}

TEST_F(BdsFilePathTest, ConnectEverythingDispatchesUntilNothingIsLeft) {
  HostDxeServicesInstall();
  int Generations = 0;
  // Each driver brings the next one, as a driver that produces a protocol
  // another waits for does.
  std::function<void()> Driver = [&] {
    if (++Generations < 3) HostDxeQueueDriver(Driver);
  };
  HostDxeQueueDriver(Driver);
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);
  EXPECT_EQ(Generations, 3);
  EXPECT_EQ(HostDxeDispatchCalls(), 4u);
}

TEST_F(BdsFilePathTest, ShortFormUsbPathsMatchOnlyNodesOfTheirOwnLength) {
  WriteFile(PathIn("usb/Image"), Pattern(3000, 9));
  std::vector<UINT8> Wwid = HostDevicePathFromText(
      u"VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,09000000)/USB(0x1,0x0)/UsbWwid(0x46F4,0x1,0x0,\"SN42\")");
  std::vector<UINT8> Class = HostDevicePathFromText(
      u"VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,0A000000)/USB(0x2,0x0)/UsbClass(0x1D6B,0x2,0x8,0x6,0x50)");
  int UsbIo = 0;
  for (std::vector<UINT8> *Path : {&Wwid, &Class}) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path->data(),
                                                     &gEfiUsbIoProtocolGuid, &UsbIo, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(HostFileSystemInstall(&Handle, HostDirectoryBackend(PathIn("usb"))), EFI_SUCCESS);
  }
  struct Case {
    std::u16string Path;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {u"UsbWwid(0x46F4,0x1,0x0,\"SN42\")/\\Image", EFI_SUCCESS},
      {u"UsbWwid(0x46F4,0x1,0x7,\"SN42\")/\\Image", EFI_SUCCESS},  // the interface is not compared
      {u"UsbWwid(0x46F4,0x1,0x0,\"SN43\")/\\Image", EFI_NOT_FOUND},
      // A longer serial number must not be compared past the device's node.
      {u"UsbWwid(0x46F4,0x1,0x0,\"SN42-and-more\")/\\Image", EFI_NOT_FOUND},
      {u"UsbWwid(0x46F4,0x2,0x0,\"SN42\")/\\Image", EFI_NOT_FOUND},
      {u"UsbClass(0x1D6B,0x2,0x8,0x6,0x50)/\\Image", EFI_SUCCESS},
      {u"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)/\\Image", EFI_SUCCESS},
      {u"UsbClass(0xFFFF,0xFFFF,0x3,0xFF,0xFF)/\\Image", EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Path));
    Result R = Load(C.Path);
    EXPECT_EQ(R.Status, C.Status);
    if (R.Status == EFI_SUCCESS) {
      EXPECT_EQ(R.Bytes, Pattern(3000, 9));
    }
  }
}

TEST_F(BdsFilePathTest, PathsNoLoaderTakesAndMalformedPathsLoadNothing) {
  EFI_HANDLE Fs = AddVolume("vol", {{"Image", {1, 2, 3}}});
  EXPECT_EQ(Load(u"Vlan(5)").Status, EFI_UNSUPPORTED);
  // A file path below a handle without a file system.
  HostLoadFileDevice *Net = HostStorageAddLoadFile({1}, false);
  EXPECT_EQ(Load(TextOf(Net->Handle) + u"/\\Image").Status, EFI_UNSUPPORTED);
  // A relative-offset range that does not follow a partition's node.
  EXPECT_EQ(Load(TextOf(Fs) + u"/Offset(0x0,0x1FF)").Status, EFI_UNSUPPORTED);

  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  EXPECT_EQ(LoadFileByDevicePath(nullptr, AllocateAnyPages, &Image, &Size), EFI_INVALID_PARAMETER);
  std::vector<UINT8> Short = {4, 4, 3, 0, 0x7F, 0xFF, 4, 0};  // node shorter than its header
  EXPECT_EQ(LoadPath(Short).Status, EFI_INVALID_PARAMETER);
  std::vector<UINT8> LongEnd = HostDevicePathFromText(TextOf(Fs) + u"/\\Image");
  LongEnd[LongEnd.size() - 2] = 5;  // an end node is 4 bytes
  LongEnd.push_back(0);
  EXPECT_EQ(LoadPath(LongEnd).Status, EFI_INVALID_PARAMETER);
  // A file-path node whose name is not terminated inside the node.
  std::vector<UINT8> Bare = HostDevicePathFromText(TextOf(Fs));
  std::vector<UINT8> Unterminated = HostAppendNode(Bare, {4, 4, 14, 0, 'I', 0, 'm', 0, 'a', 0, 'g', 0, 'e', 0});
  Result R = LoadPath(Unterminated);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, (std::vector<UINT8>{1, 2, 3}));
}

}  // namespace
