// The system-memory list and the timing report on the serial port.
#include "KernstartFixture.h"

#include <Guid/ConfigurationTables.h>

#include "Platform/Host/Processor/HostProcessor.h"

#include <cstdint>

namespace {

// Equality covers both fields, so comparing two vectors of these checks the extents and also the
// order of the records in the list.
struct Range {
  UINT64 Start;
  UINT64 Length;
  bool operator==(const Range &) const = default;
};

// GoogleTest picks this up when a comparison fails and prints ranges in hex, such as (0x40000000,
// 0x1000), instead of raw bytes.
std::ostream &operator<<(std::ostream &Out, const Range &R) {
  return Out << std::hex << "(0x" << R.Start << ", 0x" << R.Length << ")";
}

struct Resource {
  EFI_RESOURCE_TYPE Type;
  UINT64 Start;
  UINT64 Length;
};

// A HOB list as the platform initialisation phase leaves it: the hand-off
// table, the given HOBs, the end.
class HobListBuilder {
 public:
  HobListBuilder() {
    EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
    Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
    Handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Append(&Handoff, sizeof(Handoff));
  }
  void Add(const Resource &R) {
    EFI_HOB_RESOURCE_DESCRIPTOR Hob{};
    Hob.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Hob), 0};
    Hob.ResourceType = R.Type;
    Hob.ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
    Hob.PhysicalStart = R.Start;
    Hob.ResourceLength = R.Length;
    Append(&Hob, sizeof(Hob));
  }
  // Length goes into the header unchanged, but at least 8 bytes are appended so that the header
  // itself is whole. With Length 0 the list grows by 8 bytes while the HOB claims none, so a
  // walker that advances by the claimed length would stay where it is.
  void AddRaw(UINT16 Type, UINT16 Length) {
    std::vector<UINT8> Bytes(Length < 8 ? 8 : Length);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    Append(Bytes.data(), Bytes.size());
  }
  // The pointer leads into the builder's own storage. It holds only while the builder lives and
  // nothing more is appended, so this comes after the last Add.
  void *Finish() {
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    Append(&End, sizeof(End));
    return Words.data();
  }

 private:
  // Storage is in 64-bit words so that the list starts 8-byte aligned, as its 64-bit fields need.
  // Used counts bytes and the word count is rounded up: 56 bytes of hand-off table plus a 48-byte
  // resource descriptor make 104 bytes, or 13 words. The position is kept as an offset because the
  // resize may move the storage.
  void Append(const void *Data, size_t Size) {
    size_t Offset = Used;
    Used += Size;
    Words.resize((Used + 7) / 8);
    std::memcpy(reinterpret_cast<UINT8 *>(Words.data()) + Offset, Data, Size);
  }
  std::vector<uint64_t> Words;
  size_t Used = 0;
};

class KernstartMemory : public KernstartFixture {
 protected:
  HobListBuilder Hobs;
  LIST_ENTRY List;

  // The UART base is set after the processor reset so that the reset cannot overwrite it.
  void SetUp() override {
    KernstartFixture::SetUp();
    HostProcessorReset();
    HostProcessor().UartBase = SerialPortBase;
  }

  // The builder is a fixture member, so the installed list stays valid until the test ends.
  void InstallHobs() { SetConfigurationTable(gEfiHobListGuid, Hobs.Finish()); }

  // Follows the circular list until it is back at the head, so the head must be initialised; an
  // empty list gives an empty vector. List order is kept, which lets the tests check where a
  // merged record ends up.
  std::vector<Range> Records() {
    std::vector<Range> Out;
    for (LIST_ENTRY *Link = List.ForwardLink; Link != &List; Link = Link->ForwardLink) {
      MEMORY_RANGE_RECORD *Record = ContainerOf<&MEMORY_RANGE_RECORD::Link>(Link);
      Out.push_back({Record->PhysicalStart, Record->ResourceLength});
    }
    return Out;
  }
};

constexpr EFI_RESOURCE_TYPE Ram = EFI_RESOURCE_SYSTEM_MEMORY;
constexpr EFI_RESOURCE_TYPE Reserved = EFI_RESOURCE_MEMORY_RESERVED;

TEST_F(KernstartMemory, MergesResourceDescriptors) {
  struct Case {
    const char *Name;
    std::vector<Resource> Descriptors;
    std::vector<Range> Want;
  };
  // In "gap filled" the last range touches the end of the first and the start of the second, so
  // all three become one of 0x3000 bytes. In the wrapping case 0xFFFFFFFFFFFFF000 + 0x2000
  // overflows 64 bits and comes out as 0x1000, below its own start.
  const Case Cases[] = {
      {"gap filled", {{Ram, 0x0, 0x1000}, {Ram, 0x2000, 0x1000}, {Ram, 0x1000, 0x1000}}, {{0x0, 0x3000}}},
      {"precedes", {{Ram, 0x1000, 0x1000}, {Ram, 0x0, 0x1000}}, {{0x0, 0x2000}}},
      {"follows", {{Ram, 0x40000000, 0x100000}, {Ram, 0x40100000, 0x100000}}, {{0x40000000, 0x200000}}},
      {"reserved ignored",
       {{Ram, 0x40000000, 0x1000}, {Reserved, 0x40001000, 0x1000}, {EFI_RESOURCE_MEMORY_MAPPED_IO, 0x9000000, 0x1000}},
       {{0x40000000, 0x1000}}},
      {"not touching, HOB order",
       {{Ram, 0x80000000, 0x1000}, {Ram, 0x40000000, 0x1000}},
       {{0x80000000, 0x1000}, {0x40000000, 0x1000}}},
      {"joined record moves to the end",
       {{Ram, 0x0, 0x1000}, {Ram, 0x10000, 0x1000}, {Ram, 0x1000, 0x1000}},
       {{0x10000, 0x1000}, {0x0, 0x2000}}},
      {"empty and wrapping ranges left out",
       {{Ram, 0x0, 0x0}, {Ram, 0xFFFFFFFFFFFFF000, 0x2000}, {Ram, 0x40000000, 0x1000}},
       {{0x40000000, 0x1000}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    InitializeListHead(&List);
    for (const Resource &R : C.Descriptors) {
      // The merge function is handed system memory only. Filtering by type belongs to
      // CollectSystemMemory, which gets the full set further down.
      if (R.Type != Ram) continue;
      EFI_HOB_RESOURCE_DESCRIPTOR Hob{};
      Hob.ResourceType = R.Type;
      Hob.PhysicalStart = R.Start;
      Hob.ResourceLength = R.Length;
      // Empty and wrapping ranges count as success too: they add no record, but they do not stop
      // the collection.
      EXPECT_EQ(MergeSystemMemoryDescriptor(&List, &Hob), EFI_SUCCESS);
    }
    EXPECT_EQ(Records(), C.Want);
    FreeSystemMemory(&List);

    // The same descriptors through the HOB list of the configuration table.
    HobListBuilder Builder;
    for (const Resource &R : C.Descriptors) Builder.Add(R);
    // Drops the entry of the previous case, which points into a builder that no longer exists.
    Tables.clear();
    SetConfigurationTable(gEfiHobListGuid, Builder.Finish());
    EXPECT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
    EXPECT_EQ(Records(), C.Want);
    FreeSystemMemory(&List);
  }
}

// The lowest RAM comes last and a reserved range lies below it, so neither taking the first record
// nor ignoring the type would give the right base.
TEST_F(KernstartMemory, SystemMemoryBaseIsTheLowestStart) {
  Hobs.Add({Ram, 0x80000000, 0x1000});
  Hobs.Add({Reserved, 0x1000, 0x1000});
  Hobs.Add({Ram, 0x40000000, 0x1000});
  InstallHobs();
  ASSERT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
  EXPECT_EQ(SystemMemoryBaseOf(&List), 0x40000000u);
  FreeSystemMemory(&List);
}

// A damaged HOB (shorter than its header) ends the walk instead of looping.
TEST_F(KernstartMemory, ShortHobEndsTheWalk) {
  Hobs.Add({Ram, 0x40000000, 0x1000});
  Hobs.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 0);
  Hobs.Add({Ram, 0x80000000, 0x1000});
  InstallHobs();
  ASSERT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
  EXPECT_EQ(Records(), (std::vector<Range>{{0x40000000, 0x1000}}));
  FreeSystemMemory(&List);
}

// The zeros are the virtual start and the attributes. Pages are 4 KiB each, so 0x10 pages cover
// 0x10000 bytes.
EFI_MEMORY_DESCRIPTOR Descriptor(UINT32 Type, UINT64 Start, UINT64 Pages) { return {Type, Start, 0, Pages, 0}; }

// Firmware without resource-descriptor HOBs (U-Boot has no HOB list at all)
// describes its RAM in the memory map.
TEST_F(KernstartMemory, FallsBackToTheMemoryMap) {
  MemoryMap = {
      Descriptor(EfiMemoryMappedIO, 0x09000000, 1),         Descriptor(EfiReservedMemoryType, 0x3F000000, 16),
      Descriptor(EfiConventionalMemory, 0x40000000, 0x100), Descriptor(EfiBootServicesData, 0x40100000, 0x10),
      Descriptor(EfiLoaderCode, 0x40110000, 0x10),          Descriptor(EfiRuntimeServicesData, 0x40120000, 0x10),
      Descriptor(EfiUnusableMemory, 0x40130000, 0x10),      Descriptor(EfiConventionalMemory, 0x40140000, 0x10),
  };
  // Conventional, boot-services, loader and runtime memory join: 0x100 + 3 * 0x10 = 0x130 pages,
  // or 0x130000 bytes. The unusable block at 0x40130000 is left out and keeps the last range
  // apart. The reserved block at 0x3F000000 must not lower the base.
  const std::vector<Range> Want = {{0x40000000, 0x130000}, {0x40140000, 0x10000}};

  ASSERT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
  EXPECT_EQ(Records(), Want);
  EXPECT_EQ(SystemMemoryBaseOf(&List), 0x40000000u);
  FreeSystemMemory(&List);

  // A HOB list with no system memory in it counts as none.
  Hobs.Add({Reserved, 0x1000, 0x1000});
  InstallHobs();
  ASSERT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
  EXPECT_EQ(Records(), Want);
  FreeSystemMemory(&List);

  MemoryMap = {Descriptor(EfiMemoryMappedIO, 0x09000000, 1)};
  EXPECT_EQ(CollectSystemMemory(&List), EFI_NOT_FOUND);
  EXPECT_TRUE(IsListEmpty(&List));
  // With no record to compare, the base stays at the highest value, which cannot be mistaken for
  // RAM starting at 0.
  EXPECT_EQ(SystemMemoryBaseOf(&List), ~0ULL);
}

TEST_F(KernstartMemory, AllocationFailureEmptiesTheList) {
  Hobs.Add({Ram, 0x40000000, 0x1000});
  Hobs.Add({Ram, 0x80000000, 0x1000});
  InstallHobs();
  // The two ranges do not touch, so each needs a record of its own. A failure partway must also
  // take out the record added before it.
  FailAt = 1;
  EXPECT_EQ(CollectSystemMemory(&List), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(IsListEmpty(&List));

  // Without a configuration table the collection turns to the memory map. The allocation count
  // restarts so that the failure hits this second run.
  Tables.clear();
  SystemTable.NumberOfTableEntries = 0;
  MemoryMap = {Descriptor(EfiConventionalMemory, 0x40000000, 1)};
  Allocations = 0;
  FailAt = 0;
  EXPECT_EQ(CollectSystemMemory(&List), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(IsListEmpty(&List));
  FailAt = -1;
}

TEST_F(KernstartMemory, TimingReportOfAnEmptyLog) {
  // The FIFO is full for a few polls: the bytes wait, none is lost.
  HostProcessor().UartBusyReads = 3;
  PrintTimingReport();
  EXPECT_EQ(HostProcessor().SerialBytes, "Total Time = 0 ms\r\n\r\n");
  // The simulated busy count has been polled down to nothing, so the writer did wait for room.
  EXPECT_EQ(HostProcessor().UartBusyReads, 0u);
  // The report uses the UART only, not the console.
  EXPECT_TRUE(Console.empty());
}

TEST_F(KernstartMemory, TimingReportLines) {
  const UINT64 Hz = 24000000;
  // SEC and PEIM last a second each, yet neither gets a line nor counts in the total: 2000 + 500 +
  // 1234 = 3734 ms.
  const TIMING_ENTRY Entries[] = {
      {"SEC", 0, Hz},
      {"PEI", 0, 2 * Hz},
      {"PEIM", 0, Hz},
      {"DXE", Hz, Hz + Hz / 2},
      {"BDS", 10 * Hz, 10 * Hz + 1234 * (Hz / 1000)},
  };
  // The last two arguments are the counter's first and last value; rising from 0 means it counts
  // up. DXE takes 12000000 ticks, and 12000000 * 1000 / 24000000 = 500 ms.
  WriteTimingReport(Entries, 5, Hz, 0, ~0ULL);
  EXPECT_EQ(HostProcessor().SerialBytes,
            "   PEI   2000 ms\r\n"
            "   DXE    500 ms\r\n"
            "   BDS   1234 ms\r\n"
            "Total Time = 3734 ms\r\n\r\n");

  // A down-counter measures from the start stamp down to the end stamp.
  HostProcessor().SerialBytes.clear();
  const TIMING_ENTRY Down[] = {{"DXE", 3 * Hz, Hz}};
  // Swapped limits mark a down-counter, so the difference is taken the other way round: 3 * Hz -
  // Hz is 2 * Hz, or 2000 ms.
  WriteTimingReport(Down, 1, Hz, ~0ULL, 0);
  EXPECT_EQ(HostProcessor().SerialBytes, "   DXE   2000 ms\r\nTotal Time = 2000 ms\r\n\r\n");

  // A timer whose frequency reads 0 reports 0 ms rather than dividing by it.
  HostProcessor().SerialBytes.clear();
  WriteTimingReport(Down, 1, 0, ~0ULL, 0);
  EXPECT_EQ(HostProcessor().SerialBytes, "   DXE      0 ms\r\nTotal Time = 0 ms\r\n\r\n");
  HostProcessor().SerialBytes.clear();
  HostProcessor().CounterFrequency = 0;
  PrintTimingReport();
  EXPECT_EQ(HostProcessor().SerialBytes, "Total Time = 0 ms\r\n\r\n");
}

}  // namespace
