// The simulated storage devices: file systems over directories and FAT
// images, partitioned disks, firmware volumes, Unicode collation and the
// shell's mappings.
#include "HostStorageFixture.h"

#include <Library/DevicePathLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/Shell.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UnicodeCollation.h>

namespace {

// Keeps the low byte of each character, so it suits ASCII names and messages only.
std::string Narrow(const std::u16string &S) { return std::string(S.begin(), S.end()); }

// Works on a path in place, whose end node marks where it stops. The converted text is pool memory
// and is freed once copied.
std::u16string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  CHAR16 *Text = ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Text == nullptr) return u"<null>";
  std::u16string R(Text);
  gBS->FreePool(Text);
  return R;
}

// Opens Name on the volume of Handle and reads it whole.
EFI_STATUS ReadVolumeFile(EFI_HANDLE Handle, const char16_t *Name, std::vector<UINT8> *Content) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs));
  // A handle without a file system ends here, before anything has been opened that would need
  // closing.
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  // A failed open is the caller's result, not a test failure. It skips the reading but still
  // reaches the close of Root.
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    UINTN InfoSize = 0;
    // The information record ends in the file name, so its size varies. The first call, with no
    // buffer, only stores the needed size in InfoSize, and the second one fills a buffer of that
    // size.
    EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> InfoBytes(InfoSize);
    EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, InfoBytes.data()), EFI_SUCCESS);
    auto *Info = reinterpret_cast<EFI_FILE_INFO *>(InfoBytes.data());
    Content->assign(Info->FileSize, 0);
    UINTN Size = Content->size();
    Status = File->Read(File, &Size, Content->data());
    // Read reports the bytes it delivered through Size. Fewer than the recorded file size counts
    // as a device error here even if Read itself returned success, so a truncated file cannot pass
    // as a good one.
    if (Size != Content->size()) Status = EFI_DEVICE_ERROR;
    File->Close(File);
  }
  Root->Close(Root);
  return Status;
}

// Gives an empty list when no handle has the protocol, because the lookup then fails. The handle
// array is pool memory that the caller of the lookup must free.
std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<EFI_HANDLE> R;
  if (gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    R.assign(Handles, Handles + Count);
    gBS->FreePool(Handles);
  }
  return R;
}

using StorageDeviceTest = HostStorageTest;

TEST_F(StorageDeviceTest, DirectoryVolumeReadsFilesListsDirectoriesAndRefusesWrites) {
  WriteFile(PathIn("vol/boot/Image"), Pattern(5000, 3));
  WriteFile(PathIn("vol/readme.txt"), {'h', 'i'});
  EFI_HANDLE Fs = HostStorageAddDirectory(PathIn("vol"));
  ASSERT_NE(Fs, nullptr);
  std::vector<UINT8> Content;
  EXPECT_EQ(ReadVolumeFile(Fs, u"\\boot\\Image", &Content), EFI_SUCCESS);
  EXPECT_EQ(Content, Pattern(5000, 3));
  // Case-insensitive like the FAT volumes firmware mostly has, and relative
  // components resolved.
  EXPECT_EQ(ReadVolumeFile(Fs, u"\\BOOT\\..\\boot\\.\\image", &Content), EFI_SUCCESS);
  // Content is left as it was when the open fails, so only the status is checked.
  EXPECT_EQ(ReadVolumeFile(Fs, u"\\missing", &Content), EFI_NOT_FOUND);

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Sfs = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Fs, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Sfs)), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ(Sfs->OpenVolume(Sfs, &Root), EFI_SUCCESS);
  std::vector<std::string> Names;
  for (;;) {
    // The buffer is later read as an EFI_FILE_INFO, whose 64-bit fields need the 8-byte alignment.
    alignas(8) UINT8 Buffer[256];
    // Four bytes are too few for an entry, so a read here either reports the size it needs or, at
    // the end of the directory, succeeds with size 0. A refused read must not move to the next
    // entry, or the second read below would skip names.
    UINTN Size = 4;
    EFI_STATUS Status = Root->Read(Root, &Size, Buffer);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Size, 0u);
      break;
    }
    ASSERT_EQ(Status, EFI_BUFFER_TOO_SMALL);
    // Stops the test before the next read is told of more room than Buffer has.
    ASSERT_LE(Size, sizeof(Buffer));
    ASSERT_EQ(Root->Read(Root, &Size, Buffer), EFI_SUCCESS);
    auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
    Names.push_back(Narrow(Info->FileName) + ((Info->Attribute & EFI_FILE_DIRECTORY) != 0 ? "/" : ""));
  }
  // The comparison is exact, so the listing must come in this order and without "." or ".."
  // entries.
  EXPECT_EQ(Names, (std::vector<std::string>{"boot/", "readme.txt"}));
  EFI_FILE_PROTOCOL *File = nullptr;
  // No file of this name exists, so the expected status shows that the write mode is refused
  // before the lookup could report a missing file.
  EXPECT_EQ(Root->Open(Root, &File, u"\\new", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_WRITE_PROTECTED);
  // A name without a leading backslash is resolved from the directory it is opened on, here the
  // root.
  ASSERT_EQ(Root->Open(Root, &File, u"readme.txt", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(File->SetPosition(File, 1), EFI_SUCCESS);
  UINT8 Byte[4];
  UINTN Size = sizeof(Byte);
  // The file holds "hi", so from position 1 only one byte is left. Asking for four is still a
  // success, with Size lowered to 1.
  EXPECT_EQ(File->Read(File, &Size, Byte), EFI_SUCCESS);
  EXPECT_EQ(Size, 1u);
  EXPECT_EQ(Byte[0], 'i');
  // Size now holds the 1 from the last read and must be set again. A read at the end of the file
  // succeeds with size 0.
  Size = sizeof(Byte);
  EXPECT_EQ(File->Read(File, &Size, Byte), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  File->Close(File);
  Root->Close(Root);
  // Counts what is still open after the helper's reads and the handles closed above, so a missing
  // close on any of these paths shows up here.
  EXPECT_EQ(HostStorageOpenFiles(), 0u);
}

// Slot counts from 0 while the number in HdText counts from 1, so Slot 2 goes with HD(3,...).
struct PartitionTableCase {
  const char *Name;
  bool Gpt;
  UINT32 Slot;
  const char *HdText;  // the partition node's text, after the disk's VenHw node
};

TEST_F(StorageDeviceTest, PartitionsOfGptAndMbrDisksGetHardDriveNodesAndFatVolumes) {
  std::map<std::string, std::vector<UINT8>> Files = {{"vmlinuz", Pattern(70000, 9)},
                                                     {"dtbs/a-board-with-a-long-name.dtb", Pattern(900, 1)}};
  // 2048 KiB are 4096 blocks of 512 bytes, the 0x1000 in the expected texts. The 0x800 is LBA
  // 2048, where the fixture puts the partition.
  std::string Fat = MakeFatImage("part.img", 2048, Files);
  const EFI_GUID Unique = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  // The cases with a later slot leave the entries before it zero. Those must be skipped without
  // renumbering: the partition keeps the number of its slot.
  const PartitionTableCase Cases[] = {
      {"gpt", true, 0, "HD(1,GPT,11223344-5566-7788-99AA-BBCCDDEEFF00,0x800,0x1000)"},
      {"gpt-slot3", true, 2, "HD(3,GPT,11223344-5566-7788-99AA-BBCCDDEEFF00,0x800,0x1000)"},
      {"mbr", false, 0, "HD(1,MBR,0xCAFE0001,0x800,0x1000)"},
      {"mbr-slot2", false, 1, "HD(2,MBR,0xCAFE0001,0x800,0x1000)"},
  };
  for (const PartitionTableCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Disk = C.Gpt ? MakeGptDisk(std::string(C.Name) + ".img", Fat, Unique, C.Slot)
                             : MakeMbrDisk(std::string(C.Name) + ".img", Fat, 0xCAFE0001, C.Slot);
    EFI_HANDLE Handle = HostStorageAddDisk(Disk);
    ASSERT_NE(Handle, nullptr);
    // Taken after the disk is added and before it is connected, so the difference is what
    // connecting creates. Volumes of earlier cases are still installed and are in both lists.
    std::vector<EFI_HANDLE> Before = HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    // The last argument asks for a recursive connect, which brings up the partition and then the
    // file system on it in one call.
    EXPECT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    std::vector<EFI_HANDLE> After = HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    ASSERT_EQ(After.size(), Before.size() + 1);
    // Relies on the lookup listing the newest handle last.
    EFI_HANDLE Volume = After.back();
    std::u16string Text = PathText(DevicePathFromHandle(Volume));
    EXPECT_TRUE(Text.ends_with(std::u16string(C.HdText, C.HdText + strlen(C.HdText)))) << Narrow(Text);
    std::vector<UINT8> Content;
    EXPECT_EQ(ReadVolumeFile(Volume, u"\\vmlinuz", &Content), EFI_SUCCESS);
    EXPECT_EQ(Content, Files["vmlinuz"]);
    EXPECT_EQ(ReadVolumeFile(Volume, u"\\dtbs\\a-board-with-a-long-name.dtb", &Content), EFI_SUCCESS);
    EXPECT_EQ(Content, Files["dtbs/a-board-with-a-long-name.dtb"]);
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Volume, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo)), EFI_SUCCESS);
    EXPECT_TRUE(BlockIo->Media->LogicalPartition);
    // Blocks are numbered from the start of the partition, so its 0x1000 blocks end at 0xFFF.
    EXPECT_EQ(BlockIo->Media->LastBlock, 0xFFFu);
    // Reads past the partition's end are refused, not served from the disk.
    EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Volume, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(&DiskIo)), EFI_SUCCESS);
    UINT8 Buffer[1024];
    // The read starts in the last block and asks for 1024 bytes, of which only 512 lie inside the
    // partition. It must fail as a whole instead of being shortened.
    EXPECT_EQ(DiskIo->ReadDisk(DiskIo, BlockIo->Media->MediaId, 0x1000 * 512 - 512, sizeof(Buffer), Buffer),
              EFI_INVALID_PARAMETER);
    // Block 0x1000 is the first one after the partition. On the GPT disks the image has 64 more
    // blocks there, so a driver that checked only against the disk would return data.
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0x1000, 512, Buffer), EFI_INVALID_PARAMETER);
  }
}

TEST_F(StorageDeviceTest, FatVolumesOfEveryWidthReadAcrossClusters) {
  struct Width {
    const char *Options;
    UINTN SizeKiB;
  };
  // The cluster count decides the FAT width. With one-sector clusters, 8192 KiB gives fewer than
  // 16384 clusters, in the FAT16 range from 4085 to 65524, while 40000 KiB gives more than that
  // range allows and so needs FAT32.
  const Width Widths[] = {{"-F 12", 2048}, {"-F 16 -s 1", 8192}, {"-F 32 -s 1", 40000}};
  // With 512-byte clusters the first file fills 137 of them, so reading it follows a long chain.
  // The second has 513 bytes and puts a single byte in its second cluster.
  std::map<std::string, std::vector<UINT8>> Files = {{"big.bin", Pattern(70001, 4)},
                                                     {"a/b/Some Long File Name.txt", Pattern(513, 6)}};
  for (const Width &W : Widths) {
    SCOPED_TRACE(W.Options);
    // The index in the name gives each image its own file, because mkfs.vfat -C does not write
    // over an existing one.
    std::string Image =
        MakeFatImage(std::string("fat") + std::to_string(&W - Widths) + ".img", W.SizeKiB, Files, W.Options);
    EFI_HANDLE Disk = HostStorageAddDisk(Image);
    ASSERT_NE(Disk, nullptr);
    // A FAT volume on the whole disk (no partition table) is a file system
    // of the disk's own handle.
    ASSERT_EQ(gBS->ConnectController(Disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
    std::vector<UINT8> Content;
    EXPECT_EQ(ReadVolumeFile(Disk, u"\\big.bin", &Content), EFI_SUCCESS);
    EXPECT_EQ(Content, Files["big.bin"]);
    // Differs in case from the stored name in a directory and in the long file name, so both
    // lookups must ignore case.
    EXPECT_EQ(ReadVolumeFile(Disk, u"\\A\\b\\some long file name.TXT", &Content), EFI_SUCCESS);
    EXPECT_EQ(Content, Files["a/b/Some Long File Name.txt"]);
  }
}

TEST_F(StorageDeviceTest, DamagedPartitionTablesGiveNoPartitions) {
  std::string Fat = MakeFatImage("part.img", 1024, {{"a", {1}}});
  const EFI_GUID Unique = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Offset counts from the start of the disk. The GPT header is at 512 and the entry array at
  // 1024.
  struct Damage {
    const char *Name;
    size_t Offset;
    std::vector<UINT8> Bytes;
  };
  // Byte 40 of an entry is the low byte of its last LBA. The partition ends at LBA 4095, or 0xFFF,
  // and 0x7F turns that into 0xF7F, still a plausible range, so only the array CRC can give the
  // change away. The last case claims 0x7FFFFFFF entries, about 256 GiB at 128 bytes each.
  const Damage Cases[] = {
      {"header crc", 512 + 16, {0, 0, 0, 0}},
      {"entry array crc", 2 * 512 + 40, {0x7F}},  // entry changed, array CRC stale
      {"entry size too small", 512 + 84, {64, 0, 0, 0}},
      {"entry count huge", 512 + 80, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Damage &D : Cases) {
    SCOPED_TRACE(D.Name);
    std::string Disk = MakeGptDisk(std::string("d-") + std::to_string(&D - Cases) + ".img", Fat, Unique);
    std::vector<UINT8> Bytes = ReadAll(Disk);
    std::copy(D.Bytes.begin(), D.Bytes.end(), Bytes.begin() + static_cast<long>(D.Offset));
    // Damage to a header field comes with a matching header CRC, so the
    // field's own check is what refuses it.
    if (D.Offset >= 512 + 20 && D.Offset < 512 + 92) {
      // The header CRC is computed with its own field set to zero, so the old value has to be
      // cleared first.
      std::memset(&Bytes[512 + 16], 0, 4);
      UINT32 Crc = Crc32(&Bytes[512], 92);
      std::memcpy(&Bytes[512 + 16], &Crc, 4);
    }
    WriteFile(Disk, Bytes);
    EFI_HANDLE Handle = HostStorageAddDisk(Disk);
    ASSERT_NE(Handle, nullptr);
    // The disk itself already has block I/O at this point and is counted, so any rise after
    // connecting is a partition.
    size_t Before = HandlesWith(gEfiBlockIoProtocolGuid).size();
    // The status is left open, since the test is about which handles appear.
    gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
    // The image also carries a protective MBR entry of type 0xEE. An unchanged count shows that
    // this entry is not offered as a partition when the GPT is refused.
    EXPECT_EQ(HandlesWith(gEfiBlockIoProtocolGuid).size(), Before);
  }
}

TEST_F(StorageDeviceTest, FatChainShorterThanTheSizeIsADeviceError) {
  std::string Fat = MakeFatImage("bad.img", 1024, {{"file.bin", Pattern(3000, 5)}});
  // The entry of a 3000-byte file now claims 1048576 bytes, as much as the whole image, so its
  // chain must end early. The wrapper is needed because a fatal failure inside the helper returns
  // only from the helper.
  ASSERT_NO_FATAL_FAILURE(ClaimFatFileSize(Fat, "FILE    BIN", 1 << 20));
  EFI_HANDLE Disk = HostStorageAddDisk(Fat);
  ASSERT_NE(Disk, nullptr);
  ASSERT_EQ(gBS->ConnectController(Disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<UINT8> Content;
  // The error may come from Read or from the helper's check for a short read. Either way the open
  // must succeed, or the status would be a different one.
  EXPECT_EQ(ReadVolumeFile(Disk, u"\\file.bin", &Content), EFI_DEVICE_ERROR);
}

TEST_F(StorageDeviceTest, FirmwareVolumeReadsWholeFilesAndSections) {
  EFI_HANDLE Volume = HostStorageAddFirmwareVolume();
  const EFI_GUID Name = {0xAAAA0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The first section body has 2 bytes, so with its 4-byte header it ends at 6 and needs two bytes
  // of padding before the next section.
  std::vector<HostFvSection> Sections = {{EFI_SECTION_USER_INTERFACE, {'k', 0}}, {EFI_SECTION_PE32, Pattern(33, 1)}};
  HostStorageAddFvFile(Volume, Name, EFI_FV_FILETYPE_APPLICATION, Sections);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv)), EFI_SUCCESS);
  UINTN Size = 0;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32 Authentication;
  // A null buffer argument asks for the size and attributes only, here 45 bytes for the whole
  // file.
  ASSERT_EQ(Fv->ReadFile(Fv, &Name, nullptr, &Size, &Type, &Attributes, &Authentication), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u + 2 + 2 + 4 + 33);  // two headers, the UI section padded to 4 bytes
  std::vector<UINT8> Short(10);
  VOID *Buffer = Short.data();
  Size = Short.size();
  // Ten bytes are too few for the 45. The status is a warning, which EFI_ERROR does not catch, so
  // a caller has to compare for it.
  EXPECT_EQ(Fv->ReadFile(Fv, &Name, &Buffer, &Size, &Type, &Attributes, &Authentication), EFI_WARN_BUFFER_TOO_SMALL);
  // A null Buffer makes ReadSection allocate one from the pool and set Size, so the 10 left in
  // Size does not limit it. The data is the section body without its header.
  Buffer = nullptr;
  ASSERT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Authentication), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Size), Pattern(33, 1));
  gBS->FreePool(Buffer);
  Buffer = nullptr;
  // The instance number counts sections of the same type from 0. The file has a single PE32
  // section, so instance 1 does not exist.
  EXPECT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 1, &Buffer, &Size, &Authentication), EFI_NOT_FOUND);
}

TEST_F(StorageDeviceTest, UnicodeCollationComparesMatchesAndConverts) {
  EFI_UNICODE_COLLATION_PROTOCOL *C = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&C)),
            EFI_SUCCESS);
  std::u16string A = u"Kernel.EFI";
  std::u16string B = u"kernel.efi";
  std::u16string D = u"kernel.efj";
  EXPECT_EQ(C->StriColl(C, A.data(), B.data()), 0);
  // The strings differ in the last letter, i against j, so the result must be negative and not
  // merely different from zero.
  EXPECT_LT(C->StriColl(C, B.data(), D.data()), 0);
  struct MatchCase {
    std::u16string String;
    std::u16string Pattern;
    bool Matches;
  };
  // Patterns ignore case, a star also matches nothing, and brackets hold a range or a set: m lies
  // within a-n but is neither x nor y. An empty pattern does not match a string that has
  // characters.
  const MatchCase Matches[] = {{u"vmlinuz", u"VM*", true},
                               {u"vmlinuz", u"*Z", true},
                               {u"vmlinuz", u"v?linuz", true},
                               {u"vmlinuz", u"v[a-n]linuz", true},
                               {u"vmlinuz", u"v[xy]linuz", false},
                               {u"vmlinuz", u"*.efi", false},
                               {u"", u"*", true},
                               {u"a", u"", false}};
  for (const MatchCase &M : Matches) {
    // The protocol takes pointers to non-const text, so it gets copies of the table's strings.
    std::u16string S = M.String;
    std::u16string P = M.Pattern;
    EXPECT_EQ(C->MetaiMatch(C, S.data(), P.data()), M.Matches) << Narrow(M.String) << " ~ " << Narrow(M.Pattern);
  }
  std::u16string Text = u"MiXed";
  // Both conversions change the text in place, so the second starts from the lower-case result of
  // the first.
  C->StrLwr(C, Text.data());
  EXPECT_EQ(Narrow(Text), "mixed");
  C->StrUpr(C, Text.data());
  EXPECT_EQ(Narrow(Text), "MIXED");
  CHAR8 Fat[8];
  std::u16string Name = u"a*b";
  EXPECT_FALSE(C->StrToFat(C, Name.data(), sizeof(Fat), Fat));
  EXPECT_EQ(std::string(Fat, 3), "A_B");
}

TEST_F(StorageDeviceTest, ShellMapsFileSystemNamesToDevicePaths) {
  WriteFile(PathIn("zero/x"), {1});
  WriteFile(PathIn("one/y"), {2});
  // The order of these two calls matters: the cases below expect the first volume as fs0 and the
  // second as fs1.
  EFI_HANDLE Zero = HostStorageAddDirectory(PathIn("zero"));
  EFI_HANDLE One = HostStorageAddDirectory(PathIn("one"));
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell)), EFI_SUCCESS);
  // A null Handle marks a path that the shell must refuse, and File is then unused.
  struct MapCase {
    const char16_t *Path;
    EFI_HANDLE Handle;
    const char16_t *File;
  };
  // A path without a mapping name belongs to fs0, and a missing leading backslash is added, so
  // "FS1:y" becomes "\y" on the second volume. The file need not exist: the first volume holds
  // only x, yet "\boot\Image" gets a path.
  const MapCase Cases[] = {
      {u"fs0:\\x", Zero, u"\\x"},   {u"FS1:y", One, u"\\y"},        {u"\\boot\\Image", Zero, u"\\boot\\Image"},
      {u"Image", Zero, u"\\Image"}, {u"fs2:\\x", nullptr, nullptr}, {u"fsx:\\x", nullptr, nullptr}};
  for (const MapCase &C : Cases) {
    EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(C.Path);
    if (C.Handle == nullptr) {
      EXPECT_EQ(Path, nullptr) << Narrow(C.Path);
      continue;
    }
    ASSERT_NE(Path, nullptr) << Narrow(C.Path);
    // The slash separates the nodes in the text and the backslash belongs to the file name, so the
    // expected text ends like "/\x".
    std::u16string Expected = PathText(DevicePathFromHandle(C.Handle)) + u"/" + C.File;
    EXPECT_EQ(Narrow(PathText(Path)), Narrow(Expected));
    // A path that was found is pool memory owned by the caller. The refused cases have left the
    // loop body before this, with nothing to free.
    gBS->FreePool(Path);
  }
  Shell->EnablePageBreak();
  // The request made through the protocol must be visible to the host side.
  EXPECT_TRUE(HostShellPageBreak());
}

}  // namespace
