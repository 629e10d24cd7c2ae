// The boot flow on the simulated firmware: kernel placement, initrd and
// device-tree loading, releases on failure and the hand-over record.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Guid/ConfigurationTables.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FakeFileLoader.h"
#include "TestTrees.h"
#include "Kernstart/AArch64/LinuxStarter.h"
#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Processor/HostProcessor.h"
#include "Tests/Unit/Common/MemoryMap.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

#include <libfdt.h>

namespace {

constexpr UINT64 Base = 0x40000000;
constexpr UINT64 Mib2 = 0x200000;

// Fills a file with Seed + Index * 7, cut to a byte: seed 1 gives 1, 8, 15. As 7 is odd, the bytes
// repeat only every 256, so a copy that is off by, say, 64 bytes does not compare equal.
std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<UINT8>(Seed + Index * 7);
  return Bytes;
}

// Overwrites the first 8 bytes and keeps the size, so Bytes needs at least 8. The zeros belong to
// the mark too: ImageHeadersAreSkipped shows that a nonzero byte among them stops the skipping.
std::vector<UINT8> WithImageHeader(std::vector<UINT8> Bytes) {
  const UINT8 Magic[8] = {0x27, 0x05, 0x19, 0x56, 0, 0, 0, 0};
  std::memcpy(Bytes.data(), Magic, 8);
  return Bytes;
}

std::vector<UINT8> SmallTree() { return MinimalTree(true); }

// Device tree values are big-endian and only 4-byte aligned, hence the copy and the swap, which
// assumes a little-endian host. Value must not be null.
UINT64 Be64(const void *Value) {
  UINT64 Big;
  std::memcpy(&Big, Value, 8);
  return __builtin_bswap64(Big);
}

// Sums the pages of the types listed here. FailuresReleaseWhatWasLoaded compares the sum before
// and after a boot; pages taken by Hold are EfiLoaderData and do not count.
UINT64 AllocatedPages() {
  UINT64 Pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &D : ReadMemoryMap().Descriptors)
    if (D.Type == EfiBootServicesCode || D.Type == EfiBootServicesData || D.Type == EfiRuntimeServicesCode)
      Pages += D.NumberOfPages;
  return Pages;
}

// The memory map as it was when the loader left the boot services.
MemoryMap MapAtExit;
EFI_EXIT_BOOT_SERVICES RealExit;

// The boot runs inside RunBoot; the hand-over jumps back into its frame.
std::jmp_buf ReturnFromKernel;
// The call and its status live outside RunBoot: a local of that function changed after setjmp
// would have no certain value after the jump.
std::function<EFI_STATUS()> BootCall;
EFI_STATUS BootStatus;

// Runs BootCall and tells how it ended. The first setjmp returns 0 and the boot starts; a normal
// return gives false with BootStatus set. The hand-over hook jumps with 1, setjmp returns again
// and the result is true. The jump is valid because it happens while this frame still waits for
// BootCall.
bool RunBoot() {
  if (setjmp(ReturnFromKernel) == 0) {
    BootStatus = BootCall();
    return false;
  }
  return true;
}

struct BootResult {
  bool HandedOver = false;
  EFI_STATUS Status = EFI_SUCCESS;
};

// Gives each boot a fresh processor state, file set and HOB list, and runs StartKernelFdt until it
// fails or hands over. Tests fill gFakeFiles, call Boot, then read HostProcessor, MapAtExit and
// the handed tree.
class KernstartBoot : public PoolCheckedTest {
 protected:
  // 64-bit elements give the HOBs their 8-byte alignment. The configuration table keeps pointing
  // here, so the list is a member and not a local of SetUp.
  std::vector<uint64_t> Hobs;

  void SetUp() override {
    PoolCheckedTest::SetUp();
    // A failed ASSERT in the base class only leaves that function, so it has to be checked before
    // the firmware is used.
    if (HasFatalFailure()) return;
    HostProcessorReset();
    HostProcessor().UartBase = SerialPortBase;
    gFakeFiles = FakeFiles{};
    MapAtExit = {};
    // Saved before the hook goes in; the other way round, RealExit would be the hook and call
    // itself without end.
    RealExit = gBS->ExitBootServices;
    gBS->ExitBootServices = [](EFI_HANDLE Image, UINTN Key) -> EFI_STATUS {
      MapAtExit = ReadMemoryMap();
      // Reading the map changed nothing; the key is still right.
      return RealExit(Image, Key);
    };
    // System memory as a resource HOB, for a memory node should one be made.
    Hobs.assign(16, 0);
    // The zeroed ResourceType is EFI_RESOURCE_SYSTEM_MEMORY. The range is 512 << 20 = 0x20000000
    // bytes, so memory ends at 0x60000000.
    EFI_HOB_RESOURCE_DESCRIPTOR Resource{};
    Resource.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Resource), 0};
    Resource.PhysicalStart = Base;
    Resource.ResourceLength = 512ull << 20;
    std::memcpy(Hobs.data(), &Resource, sizeof(Resource));
    // A reader of the list steps by HobLength, so the end mark has to follow directly after the
    // resource entry.
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    std::memcpy(reinterpret_cast<UINT8 *>(Hobs.data()) + sizeof(Resource), &End, sizeof(End));
    HostInstallConfigurationTable(&gEfiHobListGuid, Hobs.data());
  }

  // A null Initrd or Fdt passes no such path, while Kernel is required. StartKernelFdt only
  // borrows the paths: after a failure they are freed here, so it must not free them.
  BootResult Boot(const char16_t *Kernel, const char16_t *Initrd, const char16_t *Fdt, const char *CommandLine) {
    BootResult Result;
    EFI_DEVICE_PATH_PROTOCOL *KernelPath = FilePathOf(Kernel);
    EFI_DEVICE_PATH_PROTOCOL *InitrdPath = Initrd != nullptr ? FilePathOf(Initrd) : nullptr;
    EFI_DEVICE_PATH_PROTOCOL *FdtPath = Fdt != nullptr ? FilePathOf(Fdt) : nullptr;
    HostProcessor().OnHandover = [] { std::longjmp(ReturnFromKernel, 1); };
    BootCall = [=] { return StartKernelFdt(Base, KernelPath, InitrdPath, FdtPath, CommandLine); };
    if (RunBoot()) {
      Result.HandedOver = true;
      return Result;  // the boot services are gone; the firmware's stop frees the paths
    }
    Result.Status = BootStatus;
    for (EFI_DEVICE_PATH_PROTOCOL *Path : {KernelPath, InitrdPath, FdtPath})
      if (Path != nullptr) gBS->FreePool(Path);
    return Result;
  }

  // Takes pages at a fixed address so that the loader cannot have them, and fills them with a byte
  // that later shows whether they were written.
  EFI_PHYSICAL_ADDRESS Hold(EFI_PHYSICAL_ADDRESS Address, UINTN Pages, UINT8 Fill) {
    EXPECT_EQ(gBS->AllocatePages(AllocateAddress, EfiLoaderData, Pages, &Address), EFI_SUCCESS);
    std::memset(reinterpret_cast<void *>(static_cast<UINTN>(Address)), Fill, Pages * 4096);
    return Address;
  }

  const void *HandedTree() { return reinterpret_cast<const void *>(static_cast<UINTN>(HostProcessor().X[0])); }
};

TEST_F(KernstartBoot, HandsOverWithTheKernelAtItsPlace) {
  std::vector<UINT8> Kernel = Pattern(0x10000, 1);
  std::vector<UINT8> Initrd = Pattern(0x3000, 2);
  gFakeFiles.Files = {{u"Image", Kernel}, {u"initrd", Initrd}, {u"fdt.dtb", SmallTree()}};
  BootResult R = Boot(u"Image", u"initrd", u"fdt.dtb", "console=ttyAMA0");
  ASSERT_TRUE(R.HandedOver) << R.Status << " " << HostConsoleText();
  EXPECT_TRUE(HostBootServicesExited());

  const HostProcessorState &P = HostProcessor();
  // The file has no arm64 header, so it runs from 0x80000 above the base, 0x40080000.
  EXPECT_EQ(P.KernelEntry, Base + 0x80000);
  EXPECT_EQ(
      std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(P.KernelEntry)), Kernel.data(), Kernel.size()), 0);
  EXPECT_EQ(MapAtExit.TypeAt(P.KernelEntry), static_cast<UINT32>(EfiBootServicesCode));
  // The arm64 boot protocol wants x1 to x3 zero; x0 carries the tree.
  EXPECT_EQ(P.X[1], 0u);
  EXPECT_EQ(P.X[2], 0u);
  EXPECT_EQ(P.X[3], 0u);

  // x0 is the edited, packed tree, 2 MiB aligned below the 512 MiB limit.
  EXPECT_EQ(P.X[0] % Mib2, 0u);
  EXPECT_LT(P.X[0], Base + 0x20000000);
  ASSERT_EQ(fdt_check_header(HandedTree()), 0);
  int Chosen = fdt_path_offset(HandedTree(), "/chosen");
  ASSERT_GE(Chosen, 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(HandedTree(), Chosen, "bootargs", nullptr)), "console=ttyAMA0");
  UINT64 InitrdStart = Be64(fdt_getprop(HandedTree(), Chosen, "linux,initrd-start", nullptr));
  UINT64 InitrdEnd = Be64(fdt_getprop(HandedTree(), Chosen, "linux,initrd-end", nullptr));
  // The end is exclusive: the difference is the file size, 0x3000.
  EXPECT_EQ(InitrdEnd - InitrdStart, Initrd.size());
  EXPECT_LE(InitrdEnd, Base + 0x08000000);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(InitrdStart)), Initrd.data(), Initrd.size()),
            0);

  // Wake-up interrupt, then the processor state, the report, the jump.
  std::vector<std::string> Steps = P.Steps;
  ASSERT_GE(Steps.size(), 3u);
  char Sgir[64];
  std::snprintf(Sgir, sizeof(Sgir), "MmioWrite32 0x%llx 0x10e0000",
                static_cast<unsigned long long>(GicDistributorBase + 0xF00));
  EXPECT_EQ(Steps.front(), Sgir);
  // All of D, A, I and F are masked before the cache walk and at the jump.
  EXPECT_EQ(Steps[1], "ArmMaskAllExceptions");
  EXPECT_TRUE(P.DebugAndSErrorMasked);
  EXPECT_FALSE(P.InterruptsEnabled);
  EXPECT_EQ(Steps.back().rfind("JumpToKernel", 0), 0u);
  EXPECT_EQ(P.SerialBytes, "Total Time = 0 ms\r\n\r\n");

  // The kernel was asked for at its place first.
  ASSERT_FALSE(gFakeFiles.Calls.empty());
  EXPECT_EQ(gFakeFiles.Calls[0].Type, AllocateAddress);
  EXPECT_EQ(gFakeFiles.Calls[0].Address, Base + 0x80000);
}

// The place is taken: the fallback load lands elsewhere and the kernel is
// moved to the next 2 MiB boundary plus 0x80000, into a reserved range.
TEST_F(KernstartBoot, MovesAFallbackKernelIntoReservedMemory) {
  std::vector<UINT8> Kernel = Pattern(0x10000, 3);
  gFakeFiles.Files = {{u"Image", Kernel}, {u"fdt.dtb", SmallTree()}};
  // One held page is enough: the load needs 16 pages at this address, and AllocateAddress takes
  // all or none.
  Hold(Base + 0x80000, 1, 0xAA);
  BootResult R = Boot(u"Image", nullptr, u"fdt.dtb", nullptr);
  ASSERT_TRUE(R.HandedOver) << HostConsoleText();
  const UINT64 Loaded = Base + 0x08000000 - Kernel.size();  // highest fit below the limit
  const UINT64 Entry = HostProcessor().KernelEntry;
  // Loaded is 0x48000000 - 0x10000 = 0x47FF0000; rounded up to 2 MiB it becomes 0x48000000, so the
  // kernel runs at 0x48080000, above the limit that held for the fallback load.
  EXPECT_EQ(Entry, (Loaded + Mib2 - 1) / Mib2 * Mib2 + 0x80000);
  EXPECT_EQ(MapAtExit.TypeAt(Entry), static_cast<UINT32>(EfiBootServicesCode));
  EXPECT_EQ(MapAtExit.TypeAt(Entry + Kernel.size() - 1), static_cast<UINT32>(EfiBootServicesCode));
  // The pages of the first load were given back.
  EXPECT_EQ(MapAtExit.TypeAt(Loaded), static_cast<UINT32>(EfiConventionalMemory));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Entry)), Kernel.data(), Kernel.size()), 0);
}

// A tree appended to the kernel lies in the pages the move gives back: it
// reaches the kernel from pages of its own, not from freed memory.
TEST_F(KernstartBoot, AppendedTreeOutlivesTheKernelMove) {
  std::vector<UINT8> Tree = SmallTree();
  std::vector<UINT8> Kernel = Pattern(0x10000, 5);
  const UINTN TreeOffset = 0x8000;
  // The tree replaces bytes in the middle of the kernel, so file and tree share one allocation and
  // are freed together.
  std::memcpy(Kernel.data() + TreeOffset, Tree.data(), Tree.size());
  gFakeFiles.Files = {{u"Image", Kernel}};
  gFakeFiles.AppendedTreeAt = {{u"Image", TreeOffset}};
  Hold(Base + 0x80000, 1, 0xAA);
  BootResult R = Boot(u"Image", nullptr, nullptr, "console=ttyAMA0");
  ASSERT_TRUE(R.HandedOver) << HostConsoleText();
  // No other file is loaded in this test, so the last call is the fallback load that succeeded.
  const UINT64 Loaded = gFakeFiles.Calls.back().Loaded;
  // The kernel moved and its first pages went back to the firmware...
  EXPECT_NE(HostProcessor().KernelEntry, Loaded);
  EXPECT_EQ(MapAtExit.TypeAt(Loaded + TreeOffset), static_cast<UINT32>(EfiConventionalMemory));
  // ...while the firmware's table and the handed tree live elsewhere.
  UINTN Table = 0;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index)
    if (gST->ConfigurationTable[Index].VendorGuid == gFdtTableGuid)
      Table = reinterpret_cast<UINTN>(gST->ConfigurationTable[Index].VendorTable);
  ASSERT_NE(Table, 0u);
  EXPECT_FALSE(Table >= Loaded && Table < Loaded + Kernel.size());
  // The tree in the firmware's table is byte for byte the original, so the edit for the kernel
  // went into a different copy.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Table), Tree.data(), Tree.size()), 0);
  ASSERT_EQ(fdt_check_header(HandedTree()), 0);
  int Chosen = fdt_path_offset(HandedTree(), "/chosen");
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(HandedTree(), Chosen, "bootargs", nullptr)), "console=ttyAMA0");
}

TEST_F(KernstartBoot, MoveNeverOverwritesMemoryItDoesNotOwn) {
  std::vector<UINT8> Kernel = Pattern(0x10000, 4);
  gFakeFiles.Files = {{u"Image", Kernel}, {u"fdt.dtb", SmallTree()}};
  Hold(Base + 0x80000, 1, 0xAA);
  const UINT64 Loaded = Base + 0x08000000 - Kernel.size();
  // Same sum as in the fallback test, 0x48080000: the spot a move without a free-memory check
  // would take. It is held below so the loader has to find another.
  const UINT64 Naive = (Loaded + Mib2 - 1) / Mib2 * Mib2 + 0x80000;
  Hold(Naive, 1, 0x5C);
  BootResult R = Boot(u"Image", nullptr, u"fdt.dtb", nullptr);
  ASSERT_TRUE(R.HandedOver) << HostConsoleText();
  const UINT64 Entry = HostProcessor().KernelEntry;
  EXPECT_NE(Entry, Naive);
  // The alternative place keeps the rule of 0x80000 above a 2 MiB boundary.
  EXPECT_EQ(Entry % Mib2, 0x80000u);
  EXPECT_LT(Entry + Kernel.size(), Base + 0x08000000);
  EXPECT_EQ(MapAtExit.TypeAt(Entry), static_cast<UINT32>(EfiBootServicesCode));
  EXPECT_EQ(MapAtExit.TypeAt(Entry + Kernel.size() - 1), static_cast<UINT32>(EfiBootServicesCode));
  std::vector<UINT8> Untouched(4096, 0x5C);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Naive)), Untouched.data(), 4096), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Entry)), Kernel.data(), Kernel.size()), 0);
}

// An arm64 Image header places the kernel at its text_offset above a 2 MiB
// boundary with image_size bytes its own; without one (or with the
// image_size 0 of kernels before 3.17) the kernel goes 0x80000 above it.
TEST_F(KernstartBoot, Arm64ImageHeadersPlaceTheKernel) {
  // Writes three header fields into a patterned file: text_offset at byte 8, image_size at 16 and
  // the magic at 56, the numbers in the host's byte order.
  auto Arm64 = [](UINT64 TextOffset, UINT64 ImageSize, size_t FileSize = 0x30000) {
    std::vector<UINT8> Bytes = Pattern(FileSize, 21);
    std::memcpy(&Bytes[8], &TextOffset, 8);
    std::memcpy(&Bytes[16], &ImageSize, 8);
    std::memcpy(&Bytes[56], "ARM\x64", 4);
    return Bytes;
  };
  // Entry is where the kernel must start and Room the bytes from there that must be reserved:
  // image_size when the header counts, else the file size. A text_offset of 0x10 is not
  // page-aligned, so that header is disregarded and 0x30000, the file size, applies.
  struct Case {
    const char *Name;
    std::vector<UINT8> Kernel;
    UINT64 Entry, Room;
  } Cases[] = {
      {"text_offset 0", Arm64(0, 0x400000), Base + Mib2, 0x400000},
      // The loaded copy reaches past the boundary: it moves up inside its own pages.
      {"text_offset 0, a file past the 2 MiB boundary", Arm64(0, 0x400000, 0x280000), Base + Mib2, 0x400000},
      {"text_offset 0x80000", Arm64(0x80000, 0x400000), Base + 0x80000, 0x400000},
      {"image_size 0", Arm64(0, 0), Base + 0x80000, 0x30000},
      {"text_offset not on a page", Arm64(0x10, 0x400000), Base + 0x80000, 0x30000},
      {"no header", Pattern(0x30000, 22), Base + 0x80000, 0x30000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A hand-over ends the boot services, so each case needs new firmware. SetUp also empties
    // gFakeFiles, so the files are set after it.
    TearDown();
    SetUp();
    gFakeFiles.Files = {{u"Image", C.Kernel}, {u"initrd", Pattern(0x3000, 23)}, {u"fdt.dtb", SmallTree()}};
    BootResult R = Boot(u"Image", u"initrd", u"fdt.dtb", nullptr);
    ASSERT_TRUE(R.HandedOver) << HostConsoleText();
    const UINT64 Entry = HostProcessor().KernelEntry;
    EXPECT_EQ(Entry, C.Entry);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Entry)), C.Kernel.data(), C.Kernel.size()),
              0);
    // Nothing else was put into the kernel's room.
    for (UINT64 At = Entry; At < Entry + C.Room; At += 4096)
      ASSERT_EQ(MapAtExit.TypeAt(At), static_cast<UINT32>(EfiBootServicesCode)) << std::hex << At;
    int Chosen = fdt_path_offset(HandedTree(), "/chosen");
    UINT64 InitrdStart = Be64(fdt_getprop(HandedTree(), Chosen, "linux,initrd-start", nullptr));
    EXPECT_TRUE(InitrdStart >= Entry + C.Room || InitrdStart < Entry) << std::hex << InitrdStart;
    EXPECT_TRUE(HostProcessor().X[0] >= Entry + C.Room || HostProcessor().X[0] < Entry);
  }
}

TEST_F(KernstartBoot, ImageHeadersAreSkipped) {
  // KernelSkip and InitrdSkip are the bytes passed over at the start of each file: 64 with a full
  // mark, else 0.
  struct Case {
    const char *Name;
    std::vector<UINT8> Kernel, Initrd;
    UINT64 KernelSkip, InitrdSkip;
  } Cases[] = {
      {"both with a header", WithImageHeader(Pattern(0x2000, 5)), WithImageHeader(Pattern(0x1000, 6)), 64, 64},
      {"bytes 4 to 7 not zero", Pattern(0x2000, 7),
       [] {
         std::vector<UINT8> B = WithImageHeader(Pattern(0x1000, 8));
         B[5] = 1;
         return B;
       }(),
       0, 0},
      // A file of 64 bytes or fewer keeps its size: nothing to skip into.
      {"short initrd with the magic", Pattern(0x2000, 9), WithImageHeader(Pattern(32, 10)), 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    gFakeFiles.Files = {{u"Image", C.Kernel}, {u"initrd", C.Initrd}, {u"fdt.dtb", SmallTree()}};
    BootResult R = Boot(u"Image", u"initrd", u"fdt.dtb", nullptr);
    ASSERT_TRUE(R.HandedOver) << HostConsoleText();
    // The header stays in memory and only the entry moves past it: 0x40080000 + 64 = 0x40080040.
    EXPECT_EQ(HostProcessor().KernelEntry, Base + 0x80000 + C.KernelSkip);
    int Chosen = fdt_path_offset(HandedTree(), "/chosen");
    UINT64 Start = Be64(fdt_getprop(HandedTree(), Chosen, "linux,initrd-start", nullptr));
    UINT64 End = Be64(fdt_getprop(HandedTree(), Chosen, "linux,initrd-end", nullptr));
    EXPECT_EQ(End - Start, C.Initrd.size() - C.InitrdSkip);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Start)), C.Initrd.data() + C.InitrdSkip,
                          End - Start),
              0);
  }
}

// Every failure before the hand-over says what failed and gives back every
// page the loader took.
TEST_F(KernstartBoot, FailuresReleaseWhatWasLoaded) {
  std::vector<UINT8> Kernel = Pattern(0x10000, 11);
  std::vector<UINT8> Garbage(256, 0x33);
  // A file missing from Files fails in the fake loader with EFI_NOT_FOUND. An empty one loads with
  // size 0 and no pages, and the boot flow itself must turn that into EFI_LOAD_ERROR.
  struct Case {
    const char *Name;
    std::map<std::u16string, std::vector<UINT8>> Files;
    const char16_t *Initrd, *Fdt;
    EFI_STATUS Status;
    std::string Console;
  } Cases[] = {
      {"no kernel", {}, nullptr, u"fdt.dtb", EFI_NOT_FOUND, "ERROR: Did not find Linux kernel (Not Found).\r\n"},
      {"empty kernel",
       {{u"Image", {}}},
       nullptr,
       u"fdt.dtb",
       EFI_LOAD_ERROR,
       "ERROR: Did not find Linux kernel (Load Error).\r\n"},
      {"no initrd",
       {{u"Image", Kernel}},
       u"initrd",
       u"fdt.dtb",
       EFI_NOT_FOUND,
       "ERROR: Did not find initrd image (Not Found).\r\n"},
      {"no tree anywhere",
       {{u"Image", Kernel}},
       nullptr,
       nullptr,
       EFI_NOT_FOUND,
       "ERROR: Did not get the Device Tree blob (Not Found).\r\n"},
      {"no tree file",
       {{u"Image", Kernel}, {u"initrd", Kernel}},
       u"initrd",
       u"fdt.dtb",
       EFI_NOT_FOUND,
       "ERROR: Did not find Device Tree blob (Not Found).\r\n"},
      {"empty tree",
       {{u"Image", Kernel}, {u"fdt.dtb", {}}},
       nullptr,
       u"fdt.dtb",
       EFI_LOAD_ERROR,
       "ERROR: Did not find Device Tree blob (Load Error).\r\n"},
      {"not a tree",
       {{u"Image", Kernel}, {u"initrd", Kernel}, {u"fdt.dtb", Garbage}},
       u"initrd",
       u"fdt.dtb",
       EFI_INVALID_PARAMETER,
       "ERROR: Device Tree header not valid (err:-9)\r\nERROR: Can not load Linux kernel with Device Tree. "
       "Status=0x2\r\n"},
  };
  static std::vector<EFI_PHYSICAL_ADDRESS> Freed;
  static EFI_FREE_PAGES RealFree;
  RealFree = gBS->FreePages;
  gBS->FreePages = [](EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) -> EFI_STATUS {
    Freed.push_back(Memory);
    return RealFree(Memory, Pages);
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    gFakeFiles.Files = C.Files;
    gFakeFiles.Calls.clear();
    Freed.clear();
    HostConsoleTextClear();
    UINT64 Before = AllocatedPages();
    BootResult R = Boot(u"Image", C.Initrd, C.Fdt, "quiet");
    EXPECT_FALSE(R.HandedOver);
    EXPECT_EQ(R.Status, C.Status);
    EXPECT_EQ(HostConsoleText(), C.Console);
    EXPECT_EQ(AllocatedPages(), Before);
    // Released in the reverse order of loading: tree, initrd, kernel.
    std::vector<EFI_PHYSICAL_ADDRESS> Loaded;
    // Each load goes to the front, giving reverse order. An empty file is left out: the fake
    // reports an address for it but allocated nothing, so there is nothing to free.
    for (const FakeFiles::Call &Call : gFakeFiles.Calls)
      if (Call.Loaded != 0 && gFakeFiles.Files[Call.Name].size() != 0) Loaded.insert(Loaded.begin(), Call.Loaded);
    // Equality also rules out any further page release during the boot.
    EXPECT_EQ(Freed, Loaded);
  }
  gBS->FreePages = RealFree;
}

TEST_F(KernstartBoot, FirmwareTreeIsEditedNotReleased) {
  std::vector<UINT8> Tree = SmallTree();
  std::vector<UINT8> Original = Tree;
  // The table refers to the test's own vector, not to pages the loader took, so the loader may
  // neither free nor change it.
  ASSERT_EQ(HostInstallConfigurationTable(&gFdtTableGuid, Tree.data()), EFI_SUCCESS);
  gFakeFiles.Files = {{u"Image", Pattern(0x1000, 12)}};
  BootResult R = Boot(u"Image", nullptr, nullptr, "root=/dev/vda");
  ASSERT_TRUE(R.HandedOver) << HostConsoleText();
  EXPECT_NE(HostProcessor().X[0], reinterpret_cast<UINTN>(Tree.data()));
  // The command line must go into a copy; the firmware's tree keeps its bytes.
  EXPECT_EQ(Tree, Original);
  int Chosen = fdt_path_offset(HandedTree(), "/chosen");
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(HandedTree(), Chosen, "bootargs", nullptr)), "root=/dev/vda");
}

}  // namespace
