// Device-tree preparation on the simulated firmware. The results are read
// back with libfdt itself, not with the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <Guid/ConfigurationTables.h>
#include <Guid/CpuInfoTable.h>
#include <Library/UefiBootServicesTableLib.h>

#include "DebugLog.h"
#include "Kernstart/KernstartFdt.h"
#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Processor/HostProcessor.h"
#include "Tests/Unit/Common/MemoryMap.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

#include <libfdt.h>

namespace {

constexpr UINT64 MemoryBase = 0x40000000;
constexpr UINT64 MemorySize = 512ull << 20;

using Tree = std::vector<UINT8>;

// A tree made with libfdt's sequential writer: a root with the given cell
// sizes (none when 0) and whatever Body adds inside it.
Tree MakeTree(int AddressCells, int SizeCells, const std::function<void(void *)> &Body = {}) {
  // Scratch room for the writer. The blob is cut to its real size at the end.
  Tree Blob(64 * 1024);
  void *Fdt = Blob.data();
  // The sequential writer accepts its calls only in this order: create, reserve map, nodes,
  // finish. Properties of a node must also come before its subnodes, which is why Body runs after
  // the root's own properties.
  EXPECT_EQ(fdt_create(Fdt, static_cast<int>(Blob.size())), 0);
  EXPECT_EQ(fdt_finish_reservemap(Fdt), 0);
  EXPECT_EQ(fdt_begin_node(Fdt, ""), 0);
  // Zero leaves the property out altogether, which lets a test exercise the default cell sizes.
  if (AddressCells != 0) {
    EXPECT_EQ(fdt_property_u32(Fdt, "#address-cells", AddressCells), 0);
  }
  if (SizeCells != 0) {
    EXPECT_EQ(fdt_property_u32(Fdt, "#size-cells", SizeCells), 0);
  }
  EXPECT_EQ(fdt_property_string(Fdt, "compatible", "linux,dummy-virt"), 0);
  if (Body) Body(Fdt);
  EXPECT_EQ(fdt_end_node(Fdt), 0);
  EXPECT_EQ(fdt_finish(Fdt), 0);
  // fdt_finish has set the total size to what is really used, so the resize drops only the unused
  // tail and the blob's size equals its header's total size.
  Blob.resize(fdt_totalsize(Fdt));
  return Blob;
}

// Must be called while the root node is open, as a Body of MakeTree. With null Bootargs the node
// is made without properties.
void Chosen(void *Fdt, const char *Bootargs) {
  fdt_begin_node(Fdt, "chosen");
  if (Bootargs != nullptr) fdt_property_string(Fdt, "bootargs", Bootargs);
  fdt_end_node(Fdt);
}

// Returns the raw bytes of a property, including the terminating zero of a string and the
// big-endian bytes of a cell. The two marker strings tell a missing node from a missing property.
std::string Property(const void *Fdt, const char *Path, const char *Name) {
  int Node = fdt_path_offset(Fdt, Path);
  if (Node < 0) return "<no node>";
  int Length = 0;
  const void *Value = fdt_getprop(Fdt, Node, Name, &Length);
  if (Value == nullptr) return "<none>";
  return std::string(static_cast<const char *>(Value), Length);
}

// The bytes of a two-cell value as a tree stores them, highest first: 0x48000000 becomes 00 00 00
// 00 48 00 00 00.
std::string Be64(UINT64 Value) {
  std::string Out;
  for (int Shift = 56; Shift >= 0; Shift -= 8) Out += static_cast<char>(Value >> Shift);
  return Out;
}

// Drops the four high bytes of the eight, so 0x20000000 becomes 20 00 00 00.
std::string Be32(UINT32 Value) { return Be64(Value).substr(4); }

// Tests describe the machine through configuration tables and held pages, call Prepare on a blob
// from MakeTree, and read the result back with Property. The HOB list and the processor table are
// installed by pointer, so their storage lives in the fixture.
class KernstartFdt : public PoolCheckedTest {
 protected:
  std::vector<uint64_t> Hobs;
  std::vector<CPU_INFO_ENTRY> CpuEntries;
  CPU_INFO_TABLE CpuTable{};
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Held;

  void SetUp() override {
    // The memory options have to be in place before the base SetUp runs.
    FirmwareOptions.MemoryBase = MemoryBase;
    FirmwareOptions.MemorySize = MemorySize;
    PoolCheckedTest::SetUp();
    if (HasFatalFailure()) return;
    HostProcessorReset();
    SetSystemMemory(MemoryBase, MemorySize);
  }

  // Replaces the HOB list with one system-memory range and an end marker. This changes only what
  // the list reports, not the pages the simulated firmware can hand out, so a test may describe
  // memory that does not exist.
  void SetSystemMemory(UINT64 Start, UINT64 Length) {
    Hobs.assign(16, 0);
    EFI_HOB_RESOURCE_DESCRIPTOR Resource{};
    Resource.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Resource), 0};
    Resource.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Resource.PhysicalStart = Start;
    Resource.ResourceLength = Length;
    std::memcpy(Hobs.data(), &Resource, sizeof(Resource));
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    // The end marker sits right behind the descriptor, where a walk by header length looks for it.
    std::memcpy(reinterpret_cast<UINT8 *>(Hobs.data()) + sizeof(Resource), &End, sizeof(End));
    ASSERT_EQ(HostInstallConfigurationTable(&gEfiHobListGuid, Hobs.data()), EFI_SUCCESS);
  }

  void SetCpus(const std::vector<std::pair<UINT32, UINT32>> &ClusterCore) {
    CpuEntries.clear();
    for (auto [Cluster, Core] : ClusterCore) {
      CPU_INFO_ENTRY Entry{};
      Entry.ClusterId = Cluster;
      Entry.CoreId = Core;
      // Each entry gets its own 8-byte slot, as size() is still the index of the entry being
      // added: 0x40001000, 0x40001008 and so on.
      Entry.ReleaseAddress = 0x40001000 + 8 * CpuEntries.size();
      CpuEntries.push_back(Entry);
    }
    CpuTable.EntryCount = CpuEntries.size();
    // Taken only after the loop, because push_back may move the entries.
    CpuTable.Entries = CpuEntries.data();
    ASSERT_EQ(HostInstallConfigurationTable(&gCpuInfoTableGuid, &CpuTable), EFI_SUCCESS);
  }

  // Pages of Type at a fixed address, as firmware would hold them.
  EFI_PHYSICAL_ADDRESS Hold(EFI_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
    // AllocateAddress takes exactly this range or fails, so a test can rely on the address it
    // asked for.
    EXPECT_EQ(gBS->AllocatePages(AllocateAddress, Type, Pages, &Address), EFI_SUCCESS);
    return Address;
  }

  // Pages of boot-services data in the memory map.
  static UINT64 BootServicesDataPages() {
    MemoryMap Map = ReadMemoryMap();
    EXPECT_EQ(Map.Status, EFI_SUCCESS);
    return Map.PagesOf(EfiBootServicesData);
  }

  // What PrepareDeviceTree returned and left in its in/out arguments. Base may be the new copy or
  // still the input blob, so Fdt() is valid after a refusal only while that blob lives.
  struct Result {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Size;
    const void *Fdt() const { return reinterpret_cast<const void *>(static_cast<UINTN>(Base)); }
  };

  // Runs PrepareDeviceTree on a blob held in a vector. Loaded defaults to all ones, meaning the
  // whole blob; another value claims that only so many bytes were loaded. Zero for InitrdSize
  // stands for no initrd.
  Result Prepare(const Tree &Blob, const char *CommandLine, UINT64 InitrdBase = 0, UINT64 InitrdSize = 0,
                 UINT64 Loaded = ~0ull, UINT64 SystemMemoryBase = MemoryBase) {
    Result R{};
    R.Base = reinterpret_cast<UINTN>(Blob.data());
    R.Size = Loaded == ~0ull ? Blob.size() : Loaded;
    // Base and Size go in as the input tree and come out as the result. The last argument is the
    // input's page count; it is 0 here because a vector's storage must not be freed as firmware
    // pages.
    R.Status = PrepareDeviceTree(SystemMemoryBase, CommandLine, InitrdBase, InitrdSize, &R.Base, &R.Size, 0);
    return R;
  }
};

TEST_F(KernstartFdt, RefusesBrokenOrIncompleteTrees) {
  Tree Good = MakeTree(2, 2, [](void *Fdt) { Chosen(Fdt, "x"); });
  Tree Garbage(64, 0x5A);
  Tree Broken = Good;
  // The root's first property names a string far beyond the strings block.
  UINT32 Offset = fdt_off_dt_struct(Good.data());
  // The structure block opens with a 4-byte node tag and the root's empty name padded to 4 bytes,
  // so the first property tag is at offset 8. Tags are big-endian, so its value shows in byte 11.
  ASSERT_EQ(Broken[Offset + 11], FDT_PROP);
  // Bytes 12 to 15 hold the property's length and 16 to 19 its name offset. Setting the highest
  // byte to 0x7F moves the name to at least 0x7F000000. The header stays valid, so only a walk of
  // the structure finds the damage.
  Broken[Offset + 16] = 0x7F;
  const UINT64 N = Good.size();
  struct Case {
    const char *Name;
    const Tree *Blob;
    // 39 is one byte less than the 40-byte header of a version 17 tree. N - 1 has a complete
    // header but cuts the last byte of the tree.
    UINT64 Loaded;
    std::string Console;
  } Cases[] = {
      {"shorter than the header", &Good, 39, "ERROR: Device Tree header not valid (err:-8)\r\n"},
      {"no magic", &Garbage, 64, "ERROR: Device Tree header not valid (err:-9)\r\n"},
      {"one byte missing", &Good, N - 1,
       "ERROR: Incomplete FDT. Only " + std::to_string(N - 1) + "/" + std::to_string(N) +
           " bytes have been loaded.\r\n"},
      {"bad structure", &Broken, N, ""},
  };
  UINT64 PagesBefore = BootServicesDataPages();
  UINTN PoolBefore = PoolInUse();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    HostConsoleTextClear();
    Result R = Prepare(*C.Blob, "quiet", 0, 0, C.Loaded);
    EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(HostConsoleText(), C.Console);
    // A refusal must leave the caller's tree address as it was.
    EXPECT_EQ(R.Base, reinterpret_cast<UINTN>(C.Blob->data()));
  }
  // Compared after all the cases, so a page or pool leak on one refusal path shows up here.
  EXPECT_EQ(BootServicesDataPages(), PagesBefore);
  EXPECT_EQ(PoolInUse(), PoolBefore);

  // The same tree at its full length is accepted, which shows that the refusals above came from
  // the damage and not from the tree itself.
  HostConsoleTextClear();
  Result R = Prepare(Good, "quiet", 0, 0, N);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(HostConsoleText(), "");
}

// Trees older than version 17, the one the editing calls work on, are
// refused at the header: before 16 their structure cannot even be walked
// safely, and 16 does not say how long its strings block really is.
TEST_F(KernstartFdt, RefusesTreesOlderThanTheEditsNeed) {
  const Tree Good = MakeTree(2, 2, [](void *Fdt) { Chosen(Fdt, "x"); });
  for (UINT32 Version = 2; Version <= 17; ++Version) {
    SCOPED_TRACE(Version);
    Tree Old = Good;
    fdt_set_version(Old.data(), Version);
    // Version 17 declares itself readable by version 16 code. Below 16 each tree names its own
    // version as the oldest compatible one, so the two header fields never contradict each other.
    fdt_set_last_comp_version(Old.data(), Version < 16 ? Version : 16);
    HostConsoleTextClear();
    Result R = Prepare(Old, "quiet");
    if (Version < 17) {
      EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER);
      // -10 is libfdt's bad-version error, as opposed to -8 for a truncated tree and -9 for a bad
      // magic number.
      EXPECT_EQ(HostConsoleText(), "ERROR: Device Tree header not valid (err:-10)\r\n");
      EXPECT_EQ(R.Base, reinterpret_cast<UINTN>(Old.data()));
    } else {
      ASSERT_EQ(R.Status, EFI_SUCCESS);
      EXPECT_EQ(HostConsoleText(), "");
      EXPECT_EQ(fdt_version(R.Fdt()), 17u);
      // The explicit length of 6 keeps the terminating zero, which Property returns as part of the
      // value.
      EXPECT_EQ(Property(R.Fdt(), "/chosen", "bootargs"), std::string("quiet\0", 6));
    }
  }
}

TEST_F(KernstartFdt, WritesChosenAndMemory) {
  Tree Blob = MakeTree(2, 2, [](void *Fdt) { Chosen(Fdt, "old arguments"); });
  UINTN PoolBefore = PoolInUse();
  Result R = Prepare(Blob, "console=ttyAMA0 root=/dev/vda", 0x48000000, 0x123456);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(HostConsoleText(), "");
  EXPECT_EQ(PoolInUse(), PoolBefore);
  // A 2 MiB aligned copy below the placement limit, packed.
  EXPECT_EQ(R.Base % 0x200000, 0u);
  EXPECT_GE(R.Base, MemoryBase);
  // The limit is 0x40000000 + 0x20000000 = 0x60000000, which is also the end of the simulated
  // memory.
  EXPECT_LT(R.Base + R.Size, MemoryBase + 0x20000000);
  ASSERT_EQ(fdt_check_full(R.Fdt(), R.Size), 0);
  // Equal sizes mean that the spare room used for editing was packed away.
  EXPECT_EQ(fdt_totalsize(R.Fdt()), R.Size);

  // 29 characters and the terminating zero.
  EXPECT_EQ(Property(R.Fdt(), "/chosen", "bootargs"), std::string("console=ttyAMA0 root=/dev/vda\0", 30));
  EXPECT_EQ(Property(R.Fdt(), "/chosen", "linux,initrd-start"), Be64(0x48000000));
  // The end is exclusive: 0x48000000 + 0x123456 = 0x48123456.
  EXPECT_EQ(Property(R.Fdt(), "/chosen", "linux,initrd-end"), Be64(0x48123456));
  EXPECT_EQ(Property(R.Fdt(), "/memory", "device_type"), std::string("memory\0", 7));
  EXPECT_EQ(Property(R.Fdt(), "/memory", "name"), std::string("memory\0", 7));
  // The range comes from the HOB list, with two cells each for address and size.
  EXPECT_EQ(Property(R.Fdt(), "/memory", "reg"), Be64(MemoryBase) + Be64(MemorySize));
  // The input is untouched.
  EXPECT_EQ(Property(Blob.data(), "/chosen", "bootargs"), std::string("old arguments\0", 14));
}

TEST_F(KernstartFdt, LeavesWhatItIsNotAskedToChange) {
  Tree Blob = MakeTree(2, 2, [](void *Fdt) {
    fdt_begin_node(Fdt, "chosen");
    fdt_property_string(Fdt, "bootargs", "keep");
    fdt_property_u64(Fdt, "linux,initrd-start", 0x1000);
    fdt_property_u64(Fdt, "linux,initrd-end", 0x2000);
    fdt_end_node(Fdt);
  });
  // Null and empty command lines both mean no change. The cast gives both list elements the type
  // const char *, without which the loop could not deduce one.
  for (const char *CommandLine : {static_cast<const char *>(nullptr), ""}) {
    // The initrd size is left at 0, so the initrd properties already in the tree must survive as
    // well.
    Result R = Prepare(Blob, CommandLine);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    EXPECT_EQ(Property(R.Fdt(), "/chosen", "bootargs"), std::string("keep\0", 5));
    EXPECT_EQ(Property(R.Fdt(), "/chosen", "linux,initrd-start"), Be64(0x1000));
    EXPECT_EQ(Property(R.Fdt(), "/chosen", "linux,initrd-end"), Be64(0x2000));
  }
  // No chosen node at all: one is made.
  Result R = Prepare(MakeTree(2, 2), "quiet");
  // The input was a temporary and is gone by now, so this reads the prepared copy.
  EXPECT_EQ(Property(R.Fdt(), "/chosen", "bootargs"), std::string("quiet\0", 6));
}

TEST_F(KernstartFdt, MemoryNodeOnlyWhenThereIsNone) {
  // The node counts as a memory node with or without a unit address.
  for (const char *Name : {"memory", "memory@80000000"}) {
    SCOPED_TRACE(Name);
    Tree Blob = MakeTree(2, 2, [Name](void *Fdt) {
      fdt_begin_node(Fdt, Name);
      fdt_property_string(Fdt, "device_type", "memory");
      // Differs from the range in the HOB list, so an overwritten value would show.
      fdt_property_u64(Fdt, "reg", 0x80000000);
      fdt_end_node(Fdt);
    });
    Result R = Prepare(Blob, "quiet");
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    std::string Path = std::string("/") + Name;
    EXPECT_EQ(Property(R.Fdt(), Path.c_str(), "reg"), Be64(0x80000000));
    int Count = 0;
    int Node;
    // Walks only the direct children of the root, which is at offset 0. A second node beside the
    // existing one would raise the count to 2.
    fdt_for_each_subnode(Node, R.Fdt(), 0) {
      if (std::strncmp(fdt_get_name(R.Fdt(), Node, nullptr), "memory", 6) == 0) ++Count;
    }
    EXPECT_EQ(Count, 1);
  }
}

// "reg" of a new memory node follows the root's cell sizes (the default
// sizes, 2 and 1, when the root states none).
TEST_F(KernstartFdt, MemoryNodeCellSizes) {
  struct Case {
    int AddressCells, SizeCells;
    std::string Reg;
  } Cases[] = {
      {2, 2, Be64(MemoryBase) + Be64(MemorySize)},
      {1, 1, Be32(MemoryBase) + Be32(MemorySize)},
      {2, 1, Be64(MemoryBase) + Be32(MemorySize)},
      {0, 0, Be64(MemoryBase) + Be32(MemorySize)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.AddressCells);
    // With one cell each, reg is 8 bytes, 40 00 00 00 20 00 00 00. With 2 and 1 it is 12 bytes,
    // and leaving both properties out must give the same 12.
    Result R = Prepare(MakeTree(C.AddressCells, C.SizeCells), nullptr);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    EXPECT_EQ(Property(R.Fdt(), "/memory", "reg"), C.Reg);
  }
  // Memory above 4 GiB cannot be written with one address cell: no node,
  // and only the debug log says why.
  SetSystemMemory(0x100000000ull, 0x1000000);
  HostConsoleTextClear();
  // Created before the call, so that it captures what Prepare logs. The start 0x100000000 needs 33
  // bits, one more than a single cell holds.
  DebugLogCapture Debug;
  Result R = Prepare(MakeTree(1, 1), nullptr);
  EXPECT_EQ(Property(R.Fdt(), "/memory", "reg"), "<no node>");
  EXPECT_EQ(HostConsoleText(), "");
  EXPECT_NE(Debug.Text().find("does not fit"), std::string::npos);
}

TEST_F(KernstartFdt, ReservesFirmwareRegions) {
  // The held ranges lie 1 MiB apart and are a few pages long, so they cannot merge into one region
  // of the map.
  const EFI_PHYSICAL_ADDRESS Acpi = Hold(EfiACPIReclaimMemory, MemoryBase + 0x100000, 3);
  const EFI_PHYSICAL_ADDRESS Runtime = Hold(EfiRuntimeServicesData, MemoryBase + 0x200000, 1);
  const EFI_PHYSICAL_ADDRESS Nvs = Hold(EfiACPIMemoryNVS, MemoryBase + 0x300000, 2);
  // These two are controls: memory of these types is the kernel's to reuse and must not be
  // reserved.
  Hold(EfiBootServicesData, MemoryBase + 0x400000, 4);
  Hold(EfiLoaderData, MemoryBase + 0x500000, 4);
  Result R = Prepare(MakeTree(2, 2), nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  std::vector<std::pair<UINT64, UINT64>> Reserved;
  // The count leaves out the empty entry that ends the reserve map.
  for (int Index = 0; Index < fdt_num_mem_rsv(R.Fdt()); ++Index) {
    uint64_t Address = 0, Size = 0;
    ASSERT_EQ(fdt_get_mem_rsv(R.Fdt(), Index, &Address, &Size), 0);
    Reserved.push_back({Address, Size});
  }
  // One reservation per region of a reserved type, the firmware's own
  // included, in map order; none for boot-services or loader data.
  std::vector<std::pair<UINT64, UINT64>> Want;
  // Read after the tree was prepared. The comparison is exact, so the preparation itself must not
  // leave behind a region of a reserved type that the tree lacks.
  MemoryMap Map = ReadMemoryMap();
  EXPECT_EQ(Map.Status, EFI_SUCCESS);
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : Map.Descriptors) {
    UINT32 T = Descriptor.Type;
    if (T == EfiReservedMemoryType || T == EfiRuntimeServicesCode || T == EfiRuntimeServicesData ||
        T == EfiUnusableMemory || T == EfiACPIReclaimMemory || T == EfiACPIMemoryNVS)
      Want.push_back({Descriptor.PhysicalStart, Descriptor.NumberOfPages * 4096});
  }
  EXPECT_EQ(Reserved, Want);
  // Checks the known ranges apart from the map, with page counts turned into bytes: 3 pages are
  // 12288 bytes.
  for (auto Region : std::vector<std::pair<UINT64, UINT64>>{{Acpi, 3 * 4096}, {Runtime, 4096}, {Nvs, 2 * 4096}})
    EXPECT_NE(std::find(Reserved.begin(), Reserved.end(), Region), Reserved.end());
  for (auto Region : Reserved) EXPECT_NE(Region.first, MemoryBase + 0x400000);
}

TEST_F(KernstartFdt, ProcessorNodes) {
  // Without a processor table the cpus node is not touched.
  Result R = Prepare(MakeTree(2, 2), nullptr);
  // A negative offset means that the node does not exist.
  EXPECT_LT(fdt_path_offset(R.Fdt(), "/cpus"), 0);

  // Cluster and core combine into the affinity value as cluster * 0x100 + core, so cluster 1, core
  // 3 becomes 0x103.
  SetCpus({{0, 0}, {0, 1}, {1, 0}, {1, 3}});
  // The affinity fields are zero, so the running processor is cluster 0, core 0. Bit 31 is not
  // part of the affinity.
  HostProcessor().Mpidr = 0x80000000;
  R = Prepare(MakeTree(2, 2), nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(Property(R.Fdt(), "/cpus", "#address-cells"), Be32(2));
  EXPECT_EQ(Property(R.Fdt(), "/cpus", "#size-cells"), Be32(0));
  std::vector<std::string> Names;
  int Node;
  fdt_for_each_subnode(Node, R.Fdt(), fdt_path_offset(R.Fdt(), "/cpus")) {
    Names.push_back(fdt_get_name(R.Fdt(), Node, nullptr));
  }
  // Sorted because the order in which the nodes were added does not matter here.
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"cpu@0", "cpu@1", "cpu@100", "cpu@103"}));
  // Two address cells make reg 8 bytes long, even though the value would fit in one.
  EXPECT_EQ(Property(R.Fdt(), "/cpus/cpu@103", "reg"), Be64(0x103));
  EXPECT_EQ(Property(R.Fdt(), "/cpus/cpu@103", "device_type"), std::string("cpu\0", 4));
  EXPECT_EQ(Property(R.Fdt(), "/cpus/cpu@103", "enable-method"), "<none>");

  // Existing processor nodes stay as they are, and none is added.
  Tree WithCpus = MakeTree(2, 2, [](void *Fdt) {
    fdt_begin_node(Fdt, "cpus");
    fdt_property_u32(Fdt, "#address-cells", 1);
    fdt_property_u32(Fdt, "#size-cells", 0);
    fdt_begin_node(Fdt, "cpu@1");
    fdt_property_string(Fdt, "enable-method", "spin-table");
    fdt_property_u32(Fdt, "reg", 1);
    fdt_end_node(Fdt);
    fdt_end_node(Fdt);
  });
  R = Prepare(WithCpus, nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  Names.clear();
  fdt_for_each_subnode(Node, R.Fdt(), fdt_path_offset(R.Fdt(), "/cpus")) {
    Names.push_back(fdt_get_name(R.Fdt(), Node, nullptr));
  }
  // The processor table still lists four processors, so this also shows that the three absent from
  // the tree were not added.
  EXPECT_EQ(Names, (std::vector<std::string>{"cpu@1"}));
  // The table has a release address for this processor and the node asks for spin-table, yet the
  // address is not filled in.
  EXPECT_EQ(Property(R.Fdt(), "/cpus/cpu@1", "cpu-release-addr"), "<none>");
  EXPECT_EQ(Property(R.Fdt(), "/cpus/cpu@1", "status"), "<none>");
}

// A long command line, many reservations and many processors all fit: the
// room is sized from the edits.
TEST_F(KernstartFdt, RoomForManyEdits) {
  std::vector<std::pair<UINT32, UINT32>> Cores;
  // Four cores in each of 32 clusters. The last index, 127, gives cluster 31 and core 3, which is
  // 0x1F03.
  for (UINT32 Index = 0; Index < 128; ++Index) Cores.push_back({Index / 4, Index % 4});
  SetCpus(Cores);
  // One page in every two is held, so the gaps keep the 100 regions separate and each needs its
  // own reservation.
  for (UINTN Index = 0; Index < 100; ++Index) Hold(EfiRuntimeServicesData, MemoryBase + 0x100000 + 0x2000 * Index, 1);
  std::string CommandLine(3000, 'a');
  HostConsoleTextClear();
  Result R = Prepare(MakeTree(2, 2), CommandLine.c_str(), 0x48000000, 0x1000);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(HostConsoleText(), "");
  // At least 100, because regions of the firmware's own may be reserved too.
  EXPECT_GE(fdt_num_mem_rsv(R.Fdt()), 100);
  EXPECT_EQ(Property(R.Fdt(), "/chosen", "bootargs").size(), 3001u);
  // Node names are compared with case, so the path needs the upper-case hex digits of the unit
  // address.
  EXPECT_EQ(Property(R.Fdt(), "/cpus/cpu@1F03", "reg"), Be64(0x1f03));
}

TEST_F(KernstartFdt, PlacementFallbacks) {
  // The limit lies below all memory: the copy goes anywhere, still aligned.
  Result R = Prepare(MakeTree(2, 2), "quiet", 0, 0, ~0ull, 0);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Base % 0x200000, 0u);
  // With a memory base of 0 the limit is 0x20000000, below the first page at 0x40000000, so no
  // address could satisfy both.
  EXPECT_GE(R.Base, MemoryBase);
  EXPECT_EQ(Property(R.Fdt(), "/chosen", "bootargs"), std::string("quiet\0", 6));

  // No memory at all for the copy: the kernel gets the unedited tree; the
  // console stays silent, as the debug log alone tells why.
  for (UINTN Pages = MemorySize >> 12; Pages != 0; Pages /= 2) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    // The body is empty because the allocation is the whole point. Each block size is taken until
    // it fails and is then halved, from 131072 pages down to 1, so the last round takes every
    // single page that is left.
    while (gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, Pages, &Address) == EFI_SUCCESS) {
    }
  }
  Tree Blob = MakeTree(2, 2);
  HostConsoleTextClear();
  DebugLogCapture Debug;
  R = Prepare(Blob, "quiet");
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  // Success with the input's own address and size tells the caller to start the kernel with the
  // tree it loaded.
  EXPECT_EQ(R.Base, reinterpret_cast<UINTN>(Blob.data()));
  EXPECT_EQ(R.Size, Blob.size());
  EXPECT_EQ(HostConsoleText(), "");
  EXPECT_NE(Debug.Text().find("unedited"), std::string::npos);
}

// A tree the loader loaded into pages is released once it is copied.
TEST_F(KernstartFdt, ReleasesTheLoadedInput) {
  Tree Blob = MakeTree(2, 2);
  EFI_PHYSICAL_ADDRESS Input = 0;
  // Rounds up to whole 4 KiB pages, the unit in which the input is allocated and later released.
  UINTN Pages = EFI_SIZE_TO_PAGES(Blob.size());
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, Pages, &Input), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void *>(static_cast<UINTN>(Input)), Blob.data(), Blob.size());
  // A separate variable, because the call overwrites it with the copy's address while Input is
  // still needed for the checks.
  EFI_PHYSICAL_ADDRESS Base = Input;
  UINT64 Size = Blob.size();
  // The nonzero page count hands the input's pages over to PrepareDeviceTree, so the test must not
  // read or free them afterwards.
  ASSERT_EQ(PrepareDeviceTree(MemoryBase, "quiet", 0, 0, &Base, &Size, Pages), EFI_SUCCESS);
  EXPECT_NE(Base, Input);
  // The input's pages are free again: they can be had at their address.
  EFI_PHYSICAL_ADDRESS Again = Input;
  // Allocating at a fixed address fails if even one page of the range is still in use.
  EXPECT_EQ(gBS->AllocatePages(AllocateAddress, EfiLoaderData, Pages, &Again), EFI_SUCCESS);
}

}  // namespace
