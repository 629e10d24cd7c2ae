// The block-device row: Android boot images on a GPT partition named by a
// boot option, the Boot#### search with its gaps, EFI_LOAD_OPTION parsing,
// and boot-image headers whose sizes, offsets and addresses do not fit,
// which must load nothing, install no device tree and keep no pages.
#include "Tests/Unit/HostStorage/HostStorageFixture.h"

#include "Library/BdsLib/BdsInternal.h"
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Guid/ConfigurationTables.h>
#include <Library/BdsLib.h>
#include <Library/DevicePathLib.h>
#include <Protocol/BlockIo.h>

namespace {

constexpr UINT32 kKernelAddress = 0x48080000;
constexpr UINT32 kRamdiskAddress = 0x49000000;
const EFI_GUID kUnique = {0x0A1D0B00, 0x7000, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};

// Copies V in the host's byte order, which on a little-endian host is the order of the boot
// image's header fields. Nothing checks bounds: B must already hold At + 4 bytes.
void Put32(std::vector<UINT8> &B, size_t At, UINT32 V) { std::memcpy(&B[At], &V, 4); }
// Device tree headers are big-endian, so the highest byte goes first: 0xd00dfeed is stored as d0
// 0d fe ed.
void PutBe32(std::vector<UINT8> &B, size_t At, UINT32 V) {
  for (int I = 0; I < 4; ++I) B[At + I] = static_cast<UINT8>(V >> (24 - 8 * I));
}

// A device tree with just its header: the row checks no more of it.
std::vector<UINT8> Tree(UINT32 Size) {
  // The 0x5A filler makes the body differ from zeroed memory. Size must be at least 8, as the two
  // header words are written without a bounds check.
  std::vector<UINT8> T(Size, 0x5A);
  PutBe32(T, 0, 0xd00dfeed);
  PutBe32(T, 4, Size);
  return T;
}

// Builds an image from its fields, so changing a field moves everything that depends on it. To
// make a header contradict its contents, patch the result of Bytes() instead. With the defaults
// the kernel starts at 4096, the RAM disk at 20480, and the image ends at 25480.
struct BootImage {
  UINT32 PageSize = 4096;
  UINT32 KernelSize = 3 * 4096 + 1;
  UINT32 KernelAddress = kKernelAddress;
  UINT32 RamdiskSize = 5000;
  UINT32 RamdiskAddress = kRamdiskAddress;
  UINT32 DtbOffset = 0x2000;  // split over the two words
  UINT32 DtbSize = 0x200;

  std::vector<UINT8> Kernel() const {
    std::vector<UINT8> K(KernelSize);
    // Kernel and RAM disk use different steps and starting values, so a comparison notices bytes
    // copied from the other section.
    for (size_t I = 0; I < K.size(); ++I) K[I] = static_cast<UINT8>(I * 13 + 1);
    // The two offset words end at 0x134. A shorter kernel, such as the 0x133-byte one in the
    // refusal cases, has no room for them and goes without.
    if (K.size() >= 0x134) {
      // The tree's offset is the sum of both words: 0x1F00 + 0x100 gives the default 0x2000. A
      // loader that reads just one of them misses the tree. DtbOffset must not be below 0x100, or
      // the first word wraps.
      Put32(K, 0x12C, DtbOffset - 0x100);
      Put32(K, 0x130, 0x100);
    }
    std::vector<UINT8> T = Tree(DtbSize);
    // Stops at the kernel's end but leaves the size in the tree's header alone. That lets a case
    // claim a tree of 4098 bytes where 4097 remain.
    for (size_t I = 0; I < T.size() && DtbOffset + I < K.size(); ++I) K[DtbOffset + I] = T[I];
    return K;
  }
  std::vector<UINT8> Ramdisk() const {
    std::vector<UINT8> R(RamdiskSize);
    for (size_t I = 0; I < R.size(); ++I) R[I] = static_cast<UINT8>(I * 5 + 7);
    return R;
  }
  // Rounds the kernel up to whole pages after the one-page header: 12289 bytes take four pages of
  // 4096, so the result is 4096 + 16384 = 20480. A PageSize of 0 would divide by zero here, which
  // is why that case patches the finished bytes.
  size_t RamdiskOffset() const { return PageSize + (KernelSize + PageSize - 1) / PageSize * PageSize; }
  std::vector<UINT8> Bytes() const {
    // The RAM disk is not padded, so the image ends with its last byte and a header claiming even
    // one byte more is out of range. The zero fill also terminates the command line, which is
    // copied without its terminator.
    std::vector<UINT8> B(RamdiskOffset() + RamdiskSize);
    std::memcpy(B.data(), "ANDROID!", 8);
    Put32(B, 8, KernelSize);
    Put32(B, 12, KernelAddress);
    Put32(B, 16, RamdiskSize);
    Put32(B, 20, RamdiskAddress);
    Put32(B, 36, PageSize);
    std::memcpy(&B[64], "console=ttyAMA0", 15);
    std::vector<UINT8> K = Kernel(), R = Ramdisk();
    std::copy(K.begin(), K.end(), B.begin() + PageSize);
    std::copy(R.begin(), R.end(), B.begin() + static_cast<long>(RamdiskOffset()));
    return B;
  }
};

// An EFI_LOAD_OPTION with Path as its only device path.
std::vector<UINT8> LoadOption(const std::vector<UINT8> &Path, const std::u16string &Description = u"Android",
                              const std::vector<UINT8> &Optional = {}) {
  // The layout is four bytes of attributes, a 16-bit length of the path list, the UTF-16
  // description with its terminator, the paths, then the optional data. Numbers go low byte first,
  // and Path must be shorter than 64 KiB for its length to fit.
  std::vector<UINT8> O = {1, 0, 0, 0, static_cast<UINT8>(Path.size()), static_cast<UINT8>(Path.size() >> 8)};
  for (char16_t C : Description) O.insert(O.end(), {static_cast<UINT8>(C), static_cast<UINT8>(C >> 8)});
  O.insert(O.end(), {0, 0});
  O.insert(O.end(), Path.begin(), Path.end());
  O.insert(O.end(), Optional.begin(), Optional.end());
  return O;
}

// Returns the pointer held in the configuration table itself, so tests can check where the tree
// lies. Null means no tree is installed.
const VOID *InstalledTree() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (gST->ConfigurationTable[I].VendorGuid == gFdtTableGuid) return gST->ConfigurationTable[I].VendorTable;
  return nullptr;
}

class BdsBootImageTest : public HostStorageTest {
 protected:
  // Writes Data to the variable named by four uppercase hex digits, so Index 2 becomes Boot0002.
  // An existing option of that number is replaced. A failed assertion leaves just this helper; the
  // calling test goes on.
  void SetBoot(UINT16 Index, const std::vector<UINT8> &Data) {
    char16_t Name[9];
    std::u16string Text = u"Boot";
    const char *Hex = "0123456789ABCDEF";
    for (int Shift = 12; Shift >= 0; Shift -= 4) Text += static_cast<char16_t>(Hex[(Index >> Shift) & 0xF]);
    std::copy(Text.begin(), Text.end(), Name);
    Name[8] = 0;
    ASSERT_EQ(
        gRT->SetVariable(Name, &gEfiGlobalVariableGuid,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         Data.size(), const_cast<UINT8 *>(Data.data())),
        EFI_SUCCESS);
  }

  // A GPT disk whose first partition holds Image; the path ends in the
  // partition's relative-offset-range node.
  std::vector<UINT8> AddDisk(const std::vector<UINT8> &Image) {
    // Disks numbers the files and is added to the partition GUID, so several disks in one test
    // keep distinct files and paths. It is incremented in the MakeGptDisk call, after the GUID has
    // used it.
    std::string Part = PathIn("android" + std::to_string(Disks) + ".img");
    std::vector<UINT8> Padded = Image;
    // Partitions are counted in 512-byte blocks. The default image of 25480 bytes grows to 25600,
    // or 50 blocks, and the path text below gives that size as 0x32.
    Padded.resize((Padded.size() + 511) / 512 * 512);
    WriteFile(Part, Padded);
    EFI_GUID Unique = kUnique;
    Unique.Data1 += Disks;
    EFI_HANDLE Disk = HostStorageAddDisk(MakeGptDisk("disk" + std::to_string(Disks++) + ".img", Part, Unique));
    EXPECT_NE(Disk, nullptr);
    // The disk's part of the path comes from its handle, and the partition's part is appended as
    // text. The converted text is pool memory, so it is freed once Full holds a copy.
    CHAR16 *Text = ConvertDevicePathToText(DevicePathFromHandle(Disk), FALSE, FALSE);
    char Guid[64];
    std::snprintf(Guid, sizeof(Guid), "%08X-7000-4000-0102-030405060708", Unique.Data1);
    std::string Tail = "/HD(1,GPT," + std::string(Guid) + ",0x800,0x" + [&] {
      char B[32];
      std::snprintf(B, sizeof(B), "%zX", Padded.size() / 512);
      return std::string(B);
    }() + ")/Offset(0x0,0x0)";
    std::u16string Full = std::u16string(Text) + std::u16string(Tail.begin(), Tail.end());
    gBS->FreePool(Text);
    std::vector<UINT8> Path = HostDevicePathFromText(Full);
    EXPECT_FALSE(Path.empty());
    return Path;
  }

  struct Result {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Image;
    UINTN Size;
  };

  Result Load(std::vector<UINT8> Path) {
    // The starting address is none that a test expects, so a match shows that the load wrote
    // R.Image.
    Result R = {EFI_SUCCESS, 0x1234000, 0};
    R.Status = LoadFileByDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), AllocateAnyPages,
                                    &R.Image, &R.Size);
    return R;
  }

  UINT32 Disks = 0;
};

// Any power of two is a page size; the kernel's last byte takes a page of
// its own.
TEST_F(BdsBootImageTest, KernelAndRamDiskLandWhereTheHeaderSaysAndTheTreeIsInstalled) {
  UINT32 Index = 0;
  for (UINT32 PageSize : {1024u, 2048u, 4096u, 0x20000u}) {
    SCOPED_TRACE(PageSize);
    BootImage B;
    B.PageSize = PageSize;
    // One byte past five image pages. Memory is counted in 4096-byte pages whatever PageSize is:
    // at 1024 the kernel has 5121 bytes and takes two, at 4096 it has 20481 and takes six.
    B.KernelSize = 5 * PageSize + 1;
    B.DtbOffset = 2 * PageSize;
    // Earlier rounds keep their pages, so each round moves both addresses up by 4 MiB. The largest
    // kernel, 0xA0001 bytes, fits well within that step. The increment of Index belongs in the
    // second line, after both have used the same value.
    B.KernelAddress = kKernelAddress + Index * 0x400000;
    B.RamdiskAddress = kRamdiskAddress + Index++ * 0x400000;
    std::vector<UINT8> Path = AddDisk(B.Bytes());
    // Boot0000 names another device, so the search has to pass over a valid option that does not
    // match before it reaches Boot0001.
    SetBoot(0, LoadOption(HostDevicePathFromText(u"VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,01000000)")));
    SetBoot(1, LoadOption(Path, u"Android", {'a', 0, 'b', 0}));
    UINT64 CodeBefore = CodePages();
    Result R = Load(Path);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    EXPECT_EQ(R.Image, B.KernelAddress);
    EXPECT_EQ(R.Size, B.KernelSize);
    EXPECT_EQ(Memory(B.KernelAddress, B.KernelSize), B.Kernel());
    EXPECT_EQ(Memory(B.RamdiskAddress, B.RamdiskSize), B.Ramdisk());
    EXPECT_EQ(CodePages(), CodeBefore + EFI_SIZE_TO_PAGES(B.KernelSize) + EFI_SIZE_TO_PAGES(B.RamdiskSize));
    const VOID *Tree = InstalledTree();
    // The installed tree is the one inside the loaded kernel, not a copy, so it is valid only
    // while the kernel's pages are.
    EXPECT_EQ(reinterpret_cast<UINTN>(Tree), B.KernelAddress + B.DtbOffset);
    // The RAM disk and the header's command line wait for the boot flow,
    // which takes them once, for this kernel only.
    BOOT_IMAGE_EXTRAS Extras;
    // The wrong address is tried first because a miss must leave the extras in place for the
    // matching call that follows.
    EXPECT_FALSE(BdsTakeBootImageExtras(B.KernelAddress + 4096, &Extras));
    ASSERT_TRUE(BdsTakeBootImageExtras(B.KernelAddress, &Extras));
    EXPECT_EQ(Extras.RamdiskAddress, B.RamdiskAddress);
    EXPECT_EQ(Extras.RamdiskSize, B.RamdiskSize);
    EXPECT_STREQ(Extras.CommandLine, "console=ttyAMA0");
    EXPECT_FALSE(BdsTakeBootImageExtras(B.KernelAddress, &Extras));
  }
}

// A command line that fills its field has no terminator there; a kernel
// without a RAM disk may end inside its last page, where the partition ends.
TEST_F(BdsBootImageTest, ExtrasOfImagesThatFillTheirFields) {
  BootImage B;
  B.RamdiskSize = 0;
  std::vector<UINT8> Bytes = B.Bytes();
  std::memset(&Bytes[64], 'x', 512);
  // Bytes() pads the kernel to 20480 bytes. Cutting the image to 4096 + 12289 = 16385 leaves one
  // byte in the last page, so a loader that demands whole pages would refuse it.
  Bytes.resize(B.PageSize + B.KernelSize);
  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN Size = 0;
  ASSERT_EQ(ParseAndroidBootImage(Bytes.data(), Bytes.size(), nullptr, 0, &Kernel, &Size), EFI_SUCCESS);
  BOOT_IMAGE_EXTRAS Extras;
  ASSERT_TRUE(BdsTakeBootImageExtras(Kernel, &Extras));
  EXPECT_EQ(Extras.RamdiskSize, 0u);
  EXPECT_EQ(std::string(Extras.CommandLine), std::string(512, 'x'));
}

// Options are tried in number order. Each step changes Boot0001, first missing, then damaged, then
// matching, while Boot0002 holds a good option throughout that must not rescue the first two
// loads.
TEST_F(BdsBootImageTest, TheBootOptionSearchStopsAtTheFirstGapOrDamagedOption) {
  BootImage B;
  std::vector<UINT8> Path = AddDisk(B.Bytes());
  std::vector<UINT8> Other =
      LoadOption(HostDevicePathFromText(u"VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,01000000)"));
  SetBoot(0, Other);
  SetBoot(2, LoadOption(Path));
  EXPECT_EQ(Load(Path).Status, EFI_NOT_FOUND) << "Boot0002 lies past the gap at Boot0001";
  // Eleven bytes hold the attributes, the length and two and a half characters of the description.
  // The search reports the damage instead of skipping to Boot0002.
  SetBoot(1, std::vector<UINT8>(Other.begin(), Other.begin() + 11));
  EXPECT_EQ(Load(Path).Status, EFI_BAD_BUFFER_SIZE);
  // An empty description is valid: its terminator alone stands before the path. With no optional
  // data the record's pointer has to be null.
  SetBoot(1, LoadOption(Path, u"", {}));
  LOAD_OPTION_RECORD Record;
  ASSERT_EQ(FindLoadOptionForPath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), &Record), EFI_SUCCESS);
  EXPECT_EQ(Record.LoadOptionIndex, 1);
  EXPECT_EQ(Record.OptionalData, nullptr);
  BdsFreeLoadOption(&Record);
  // Checked before the last load, which succeeds: neither the failed loads nor the search alone
  // may install a tree.
  EXPECT_EQ(InstalledTree(), nullptr);
  EXPECT_EQ(Load(Path).Status, EFI_SUCCESS);
}

TEST_F(BdsBootImageTest, LoadOptionsWhosePartsDoNotFitTheirDataAreRefused) {
  std::vector<UINT8> Path = HostDevicePathFromText(u"VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,01000000)");
  std::vector<UINT8> Good = LoadOption(Path, u"Kern", {9, 8, 7});
  struct Case {
    const char *Name;
    std::vector<UINT8> Data;
    EFI_STATUS Status;
  };
  std::vector<UINT8> Unterminated = {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0, 'C', 0, 'D', 0};
  std::vector<UINT8> LongPaths = Good;
  // Three bytes of optional data follow the paths, so a length four too large runs one byte past
  // the end.
  LongPaths[4] = static_cast<UINT8>(Path.size() + 4);  // past the end by one byte
  std::vector<UINT8> HugePaths = Good;
  HugePaths[4] = 0xFF, HugePaths[5] = 0xFF;
  // The path list is a bare end node of four bytes, and a single byte remains after it. Optional
  // data is raw bytes and need not form whole UTF-16 characters.
  std::vector<UINT8> OddTail = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0, 'x'};
  const Case Cases[] = {
      {"11 bytes", std::vector<UINT8>(Good.begin(), Good.begin() + 11), EFI_BAD_BUFFER_SIZE},
      {"description without terminator", Unterminated, EFI_BAD_BUFFER_SIZE},
      {"device paths past the end", LongPaths, EFI_BAD_BUFFER_SIZE},
      {"device path length 65535", HugePaths, EFI_BAD_BUFFER_SIZE},
      {"whole option", Good, EFI_SUCCESS},
      {"one byte of optional data", OddTail, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<UINT8> Data = C.Data;  // exact size, for the sanitizer
    LOAD_OPTION_RECORD R;
    EXPECT_EQ(BdsParseLoadOption(7, Data.data(), Data.size(), &R), C.Status);
    if (C.Status != EFI_SUCCESS) continue;
    EXPECT_EQ(R.LoadOptionIndex, 7);
    EXPECT_EQ(R.Attributes, 1u);
    // The optional data ends exactly where the input ends, which also shows that the record points
    // into Data. Data must therefore outlive the record.
    EXPECT_EQ(static_cast<UINT8 *>(R.OptionalData) + R.OptionalDataSize, Data.data() + Data.size());
  }
  LOAD_OPTION_RECORD R;
  std::vector<UINT8> Data = Good;
  ASSERT_EQ(BdsParseLoadOption(3, Data.data(), Data.size(), &R), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(R.Description), u"Kern");
  EXPECT_EQ(R.FilePathListLength, Path.size());
  EXPECT_EQ(std::memcmp(R.FilePathList, Path.data(), Path.size()), 0);
  EXPECT_EQ(R.OptionalDataSize, 3u);
}

TEST_F(BdsBootImageTest, HeadersThatDoNotFitTheirImageLoadNothing) {
  // Occupies one page for the case whose kernel starts a page lower. That kernel needs four pages,
  // so its first is free and its second collides.
  EFI_PHYSICAL_ADDRESS Busy = 0x4A000000;
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Busy), EFI_SUCCESS);
  struct Case {
    const char *Name;
    // Change edits the fields before the image is built, which keeps the layout consistent. Damage
    // edits the finished bytes, so the header can disagree with what follows it.
    std::function<void(BootImage &)> Change;
    std::function<void(std::vector<UINT8> &)> Damage;
    EFI_STATUS Status;
  };
  auto None = [](std::vector<UINT8> &) {};
  const Case Cases[] = {
      {"wrong magic", [](BootImage &) {}, [](std::vector<UINT8> &B) { B[7] = '?'; }, EFI_INVALID_PARAMETER},
      {"no kernel", [](BootImage &) {}, [](std::vector<UINT8> &B) { Put32(B, 8, 0); }, EFI_NOT_FOUND},
      {"page size 0", [](BootImage &) {}, [](std::vector<UINT8> &B) { Put32(B, 36, 0); }, EFI_LOAD_ERROR},
      {"page size not a power of two", [](BootImage &) {}, [](std::vector<UINT8> &B) { Put32(B, 36, 3000); },
       EFI_LOAD_ERROR},
      {"page size past the image", [](BootImage &) {}, [](std::vector<UINT8> &B) { Put32(B, 36, 0x80000000); },
       EFI_LOAD_ERROR},
      {"kernel past the image", [](BootImage &) {}, [](std::vector<UINT8> &B) { Put32(B, 8, 0x100000); },
       EFI_LOAD_ERROR},
      {"RAM disk past the image", [](BootImage &) {}, [](std::vector<UINT8> &B) { Put32(B, 16, 5001); },
       EFI_LOAD_ERROR},
      // Sizes whose 32-bit sum wraps to a small number.
      {"sizes that wrap", [](BootImage &) {},
       [](std::vector<UINT8> &B) {
         // The sum is 0x100001001, of which 32 bits keep 0x1001, well inside the 25480-byte image.
         // Rounding the kernel size up to a page in 32 bits would likewise give 0.
         Put32(B, 8, 0xFFFFF001);
         Put32(B, 16, 0x2000);
       },
       EFI_LOAD_ERROR},
      {"kernel too short for the tree offset", [](BootImage &I) { I.KernelSize = 0x133; }, None, EFI_LOAD_ERROR},
      {"tree offset past the kernel", [](BootImage &I) { I.DtbOffset = I.KernelSize; }, None, EFI_LOAD_ERROR},
      {"tree offset words that wrap", [](BootImage &) {},
       [](std::vector<UINT8> &B) {
         // The kernel starts at 4096 in the image. The words add up to 0x100002000, which wraps to
         // 0x2000, where a valid tree does lie, so a 32-bit sum would be accepted.
         Put32(B, 4096 + 0x12C, 0xFFFFFFF0);
         Put32(B, 4096 + 0x130, 0x2010);
       },
       EFI_LOAD_ERROR},
      {"tree larger than the kernel's rest", [](BootImage &I) { I.DtbSize = I.KernelSize - I.DtbOffset + 1; }, None,
       EFI_LOAD_ERROR},
      {"no tree at the offset", [](BootImage &) {}, [](std::vector<UINT8> &B) { B[4096 + 0x2000] = 0; },
       EFI_LOAD_ERROR},
      {"kernel address outside memory", [](BootImage &I) { I.KernelAddress = 0x100000; }, None, EFI_OUT_OF_RESOURCES},
      {"kernel address taken", [](BootImage &I) { I.KernelAddress = 0x4A000000 - 4096; }, None, EFI_OUT_OF_RESOURCES},
      {"kernel address not on a page", [](BootImage &I) { I.KernelAddress += 0x10; }, None, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BootImage I;
    C.Change(I);
    std::vector<UINT8> Bytes = I.Bytes();
    C.Damage(Bytes);
    UINT64 CodeBefore = CodePages();
    EFI_PHYSICAL_ADDRESS Kernel = 0;
    UINTN Size = 0;
    EXPECT_EQ(ParseAndroidBootImage(Bytes.data(), Bytes.size(), nullptr, 0, &Kernel, &Size), C.Status);
    // Cases that fail after the kernel's pages were taken must give them back, so the count has to
    // match for every status.
    EXPECT_EQ(CodePages(), CodeBefore);
    EXPECT_EQ(InstalledTree(), nullptr);
  }
  // Headers shorter than their fields.
  std::vector<UINT8> Short = BootImage().Bytes();
  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN Size = 0;
  // Below 8 bytes the magic itself is incomplete, hence the different status. 575 is one byte
  // short of the command line's end at 64 + 512 = 576.
  for (size_t Length : {size_t{0}, size_t{7}, size_t{8}, size_t{575}}) {
    std::vector<UINT8> Cut(Short.begin(), Short.begin() + static_cast<long>(Length));
    EXPECT_EQ(ParseAndroidBootImage(Cut.data(), Cut.size(), nullptr, 0, &Kernel, &Size),
              Length < 8 ? EFI_INVALID_PARAMETER : EFI_LOAD_ERROR);
  }
  gBS->FreePages(Busy, 1);
}

// Unlike the kernel, which is refused when its address is taken, the RAM disk may move. The parser
// writes the new address into the header at offset 20, so the caller's buffer must be writable.
TEST_F(BdsBootImageTest, ARamDiskAddressThatIsTakenGetsPagesElsewhereAndTheHeaderSaysWhere) {
  EFI_PHYSICAL_ADDRESS Busy = kRamdiskAddress;
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Busy), EFI_SUCCESS);
  BootImage I;
  std::vector<UINT8> Bytes = I.Bytes();
  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN Size = 0;
  ASSERT_EQ(ParseAndroidBootImage(Bytes.data(), Bytes.size(), nullptr, 0, &Kernel, &Size), EFI_SUCCESS);
  UINT32 Moved;
  std::memcpy(&Moved, &Bytes[20], 4);
  EXPECT_NE(Moved, kRamdiskAddress);
  EXPECT_EQ(Memory(Moved, I.RamdiskSize), I.Ramdisk());
  EXPECT_EQ(Kernel, kKernelAddress);
}

// A block device whose hard-drive node claims more blocks than the medium
// has, or whose reads fail.
struct FakeDisk {
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  std::vector<UINT8> Content;
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  // Read ignores the protocol pointer it is given and finds its disk here. Self must be set before
  // the first read, and one disk can be active at a time.
  static inline FakeDisk *Self = nullptr;
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
    if (Self->ReadStatus != EFI_SUCCESS) return Self->ReadStatus;
    // Lba counts blocks and Size bytes. This status differs from the EFI_BAD_BUFFER_SIZE that the
    // oversized partitions expect, so the loader has to compare sizes itself rather than rely on a
    // failed read.
    if ((Lba + Size / Self->Media.BlockSize) > Self->Media.LastBlock + 1) return EFI_INVALID_PARAMETER;
    std::memcpy(Buffer, Self->Content.data() + Lba * Self->Media.BlockSize, Size);
    return EFI_SUCCESS;
  }
};

TEST_F(BdsBootImageTest, PartitionSizesBeyondTheMediumAndFailingReadsLoadNothing) {
  FakeDisk Disk;
  FakeDisk::Self = &Disk;
  Disk.Content = BootImage().Bytes();
  Disk.Content.resize((Disk.Content.size() + 511) / 512 * 512);
  Disk.Media.BlockSize = 512;
  Disk.Media.MediaPresent = TRUE;
  Disk.Media.LastBlock = Disk.Content.size() / 512 - 1;
  Disk.BlockIo.Media = &Disk.Media;
  Disk.BlockIo.ReadBlocks = FakeDisk::Read;
  std::vector<UINT8> DiskPath = HostVendorDevicePath(gHostDiskDeviceGuid, 90);
  // The partition's own path ends in the hard-drive node, as a partition
  // driver's child's does; the load's path adds the range node.
  auto PartitionPath = [&](UINT64 Blocks, UINT8 Length) {
    // Builds the node in full, then cuts it to Length so that its header and its real size agree.
    // The partition size occupies bytes 16 to 23, so a 20-byte node keeps only half of it.
    HARDDRIVE_DEVICE_PATH Hd{};
    Hd.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {Length, 0}};
    Hd.PartitionNumber = 1;
    Hd.PartitionSize = Blocks;
    Hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Hd.SignatureType = SIGNATURE_TYPE_GUID;
    std::vector<UINT8> Node(reinterpret_cast<UINT8 *>(&Hd), reinterpret_cast<UINT8 *>(&Hd) + sizeof(Hd));
    Node.resize(Length, 0);
    return HostAppendNode(DiskPath, Node);
  };
  std::vector<UINT8> Offset = {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24, 0};
  Offset.resize(24, 0);
  UINT64 Blocks = Disk.Media.LastBlock + 1;
  struct Case {
    const char *Name;
    UINT64 Blocks;
    UINT8 Length;
    EFI_STATUS Read;
    EFI_STATUS Status;
  };
  // In the wrapping case, (2^55 + 1) blocks of 512 bytes make 2^64 + 512, which 64 bits reduce to
  // 512. A check made on the byte count alone would see a tiny partition.
  const Case Cases[] = {
      {"the whole medium", Blocks, sizeof(HARDDRIVE_DEVICE_PATH), EFI_SUCCESS, EFI_SUCCESS},
      {"one block more than the medium", Blocks + 1, sizeof(HARDDRIVE_DEVICE_PATH), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"a byte count that wraps", (1ull << 55) + 1, sizeof(HARDDRIVE_DEVICE_PATH), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"no blocks", 0, sizeof(HARDDRIVE_DEVICE_PATH), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"a read that fails", Blocks, sizeof(HARDDRIVE_DEVICE_PATH), EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      // Shorter than a hard-drive node, it holds no partition size.
      {"a short hard-drive node", Blocks, 20, EFI_SUCCESS, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The installed protocol refers to Own's bytes, so Own must stay alive and unmoved until the
    // uninstall at the end of the round.
    std::vector<UINT8> Own = PartitionPath(C.Blocks, C.Length);
    std::vector<UINT8> Path = HostAppendNode(Own, Offset);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Own.data(),
                                                     &gEfiBlockIoProtocolGuid, &Disk.BlockIo, nullptr),
              EFI_SUCCESS);
    // Replaces Boot0000 each round, since a path that no boot option names is not found and the
    // case would end before its own check.
    SetBoot(0, LoadOption(Path));
    Disk.ReadStatus = C.Read;
    // Counted after the handle and the option exist, so the difference covers the load alone.
    UINT64 DataBefore = PagesOf(EfiBootServicesData);
    UINT64 CodeBefore = CodePages();
    Result R = Load(Path);
    EXPECT_EQ(R.Status, C.Status);
    if (R.Status == EFI_SUCCESS) {
      EXPECT_EQ(R.Image, kKernelAddress);
      // Frees the kernel's fixed address and, by installing a null table, removes the tree's
      // entry, which would otherwise point into freed pages.
      gBS->FreePages(R.Image, EFI_SIZE_TO_PAGES(R.Size));
      gBS->InstallConfigurationTable(&gFdtTableGuid, nullptr);
    } else {
      EXPECT_EQ(PagesOf(EfiBootServicesData), DataBefore) << "the partition buffer stayed";
      EXPECT_EQ(CodePages(), CodeBefore);
    }
    gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, Own.data(), &gEfiBlockIoProtocolGuid,
                                             &Disk.BlockIo, nullptr);
  }
}

}  // namespace
