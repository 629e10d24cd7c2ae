// Pages, the memory map, ExitBootServices and pool accounting.
#include "HostFirmwareFixture.h"

#include <Tests/Unit/Common/MemoryMap.h>

#include <cstring>

namespace {

// Exercises page allocation, the memory map, the exit handshake and the pool through the boot
// services table that the fixture holds in Bs. Most page tests work at fixed offsets from Base(),
// take map snapshots with Map() and compare them or look up the type at an address, so they pin
// exact placements. Pool tests compare HostPoolOutstanding before and after a series of calls.
// Misuse that ends the process is run in death tests, which execute in a child process, so the
// parent's blocks and pages stay as they were.
constexpr UINT64 Page = EFI_PAGE_SIZE;

class MemoryTest : public HostFirmwareTest {
 protected:
  // The checks are EXPECT, not ASSERT, because the fatal form only works in functions returning
  // void. A failed check is therefore recorded and the map is still returned to the test.
  MemoryMap Map() {
    MemoryMap m = ReadMemoryMap(Bs);
    EXPECT_EQ(m.SizeStatus, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(m.Version, (UINT32)EFI_MEMORY_DESCRIPTOR_VERSION);
    // A descriptor may be larger than the struct, so code that walks the raw buffer has to step by
    // DescriptorSize. The total size must then be a whole number of such steps.
    EXPECT_GE(m.DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(m.SizeNeeded % m.DescriptorSize, 0u);
    EXPECT_EQ(m.Status, EFI_SUCCESS);
    return m;
  }

  UINT64 Base() const { return FirmwareOptions.MemoryBase; }
};

// One pass over the descriptors compares each with its predecessor and adds up everything that is
// not memory-mapped I/O.
TEST_F(MemoryTest, MapIsSortedAndCoversMemoryWithFirmwareRegionsOnTop) {
  MemoryMap m = Map();
  ASSERT_FALSE(m.Descriptors.empty());
  UINT64 ram = 0;
  bool pool = false, mmio = false;
  for (UINTN i = 0; i < m.Descriptors.size(); ++i) {
    const auto &d = m.Descriptors[i];
    EXPECT_EQ(d.PhysicalStart % Page, 0u);
    EXPECT_GT(d.NumberOfPages, 0u);
    if (i > 0) {
      const auto &p = m.Descriptors[i - 1];
      // The end of one range may equal the start of the next or leave a gap before it, but must
      // not pass it. This proves both the ascending order and the absence of overlap.
      EXPECT_LE(p.PhysicalStart + p.NumberOfPages * Page, d.PhysicalStart);
    }
    // Device ranges are not RAM, so they leave the loop before the sum; counting them would break
    // the comparison with MemorySize.
    if (d.Type == EfiMemoryMappedIO) {
      mmio = true;
      EXPECT_TRUE(d.Attribute & EFI_MEMORY_RUNTIME);
      continue;
    }
    ram += d.NumberOfPages * Page;
    if (d.Type == EfiBootServicesData) pool = true;
    if (d.Type == EfiRuntimeServicesData || d.Type == EfiRuntimeServicesCode) {
      EXPECT_TRUE(d.Attribute & EFI_MEMORY_RUNTIME);
    }
  }
  // Together with the overlap check this shows that every configured page is described exactly
  // once.
  EXPECT_EQ(ram, FirmwareOptions.MemorySize);
  EXPECT_TRUE(pool);
  EXPECT_TRUE(mmio);
  // Several tests below allocate at or near Base() and depend on the bottom of memory being free
  // at the start.
  EXPECT_EQ(m.TypeAt(Base()), (UINT32)EfiConventionalMemory);
  // Subtracting one gives the last byte of memory, which falls in the topmost page.
  EXPECT_EQ(m.TypeAt(Base() + FirmwareOptions.MemorySize - 1), (UINT32)EfiRuntimeServicesData);
}

TEST_F(MemoryTest, AllocationsShowInTheMapAndFreesMergeItBack) {
  MemoryMap before = Map();
  // 2 MiB above the base leaves free pages on both sides, which the count of two extra descriptors
  // below depends on.
  EFI_PHYSICAL_ADDRESS at = Base() + 0x200000;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 16, &at), EFI_SUCCESS);
  EXPECT_EQ(at, Base() + 0x200000);
  MemoryMap after = Map();
  EXPECT_NE(after.Key, before.Key);
  EXPECT_EQ(after.Descriptors.size(), before.Descriptors.size() + 2);  // one range split in three
  EXPECT_EQ(after.TypeAt(at - 1), (UINT32)EfiConventionalMemory);
  EXPECT_EQ(after.TypeAt(at), (UINT32)EfiLoaderData);
  // 16 pages are 0x10000 bytes, so the last allocated byte is at + 0xFFFF and at + 0x10000 is free
  // again.
  EXPECT_EQ(after.TypeAt(at + 16 * Page - 1), (UINT32)EfiLoaderData);
  EXPECT_EQ(after.TypeAt(at + 16 * Page), (UINT32)EfiConventionalMemory);
  // The pages are real memory at their physical address.
  memset(reinterpret_cast<void *>(at), 0x5A, 16 * Page);

  // Freeing the middle splits the range; freeing the rest restores the map.
  ASSERT_EQ(Bs->FreePages(at + 4 * Page, 4), EFI_SUCCESS);
  // Pages 4 to 7 are free now, leaving loader data in pages 0 to 3 and 8 to 15.
  MemoryMap middle = Map();
  EXPECT_NE(middle.Key, after.Key);
  EXPECT_EQ(middle.TypeAt(at + 4 * Page), (UINT32)EfiConventionalMemory);
  EXPECT_EQ(middle.TypeAt(at + 8 * Page), (UINT32)EfiLoaderData);
  EXPECT_EQ(Bs->FreePages(at + 4 * Page, 4), EFI_NOT_FOUND);  // already free
  // The allocation is in two pieces by now, so two calls with their own page counts give it back.
  ASSERT_EQ(Bs->FreePages(at, 4), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePages(at + 8 * Page, 8), EFI_SUCCESS);
  MemoryMap restored = Map();
  // Fatal on mismatch, because the loop uses one index for both snapshots. The keys are not
  // compared, only the ranges and their types.
  ASSERT_EQ(restored.Descriptors.size(), before.Descriptors.size());
  for (UINTN i = 0; i < restored.Descriptors.size(); ++i) {
    EXPECT_EQ(restored.Descriptors[i].PhysicalStart, before.Descriptors[i].PhysicalStart);
    EXPECT_EQ(restored.Descriptors[i].NumberOfPages, before.Descriptors[i].NumberOfPages);
    EXPECT_EQ(restored.Descriptors[i].Type, before.Descriptors[i].Type);
  }
}

TEST_F(MemoryTest, AllocateAddressFailsWhenAnyPageIsTakenOrOutsideMemory) {
  EFI_PHYSICAL_ADDRESS taken = Base() + 0x100000;
  // Occupies eight pages, offsets 0x100000 to 0x107FFF from the base. The cases below are placed
  // around these bounds.
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesCode, 8, &taken), EFI_SUCCESS);
  // Each request has at least one unusable page or a bad address. For example, three pages from
  // two pages below the block cover 0xFE000, 0xFF000 and 0x100000, and only the last of them is
  // taken.
  struct Case {
    UINT64 Address;
    UINTN Pages;
  } cases[] = {
      {Base() + 0x100000, 1},                           // the first page
      {Base() + 0x100000 + 7 * Page, 1},                // the last page
      {Base() + 0x100000 - 2 * Page, 3},                // overlaps the start
      {Base() + 0x100000 + 6 * Page, 100},              // overlaps the end
      {Base() - Page, 1},                               // below memory
      {Base() - Page, 2},                               // straddles the start of memory
      {Base() + FirmwareOptions.MemorySize, 1},         // above memory
      {Base() + FirmwareOptions.MemorySize - Page, 1},  // the firmware's own pages
      {Base() + 0x100001, 1},                           // not page aligned
  };
  for (const Case &c : cases) {
    // The service takes the address through a pointer, so a copy is passed and the case keeps its
    // value for the failure message.
    EFI_PHYSICAL_ADDRESS at = c.Address;
    EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, c.Pages, &at), EFI_NOT_FOUND)
        << std::hex << c.Address << " x " << c.Pages;
  }
  // This is the first page after the block. The refused 100-page request covered it too, so
  // success here shows that the refusal did not keep the free part of its range.
  EFI_PHYSICAL_ADDRESS next = Base() + 0x100000 + 8 * Page;
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &next), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePages(taken, 8), EFI_SUCCESS);
  // Once freed, the same eight pages can be claimed at the same address under a different type.
  EFI_PHYSICAL_ADDRESS again = taken;
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 8, &again), EFI_SUCCESS);
}

TEST_F(MemoryTest, AnyPagesTakesTheHighestFitAndMaxAddressRespectsTheLimit) {
  EFI_PHYSICAL_ADDRESS first = 0, second = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &first), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &second), EFI_SUCCESS);
  // Allocation runs from the top down: the second block ends exactly where the first begins.
  EXPECT_EQ(second + 4 * Page, first);
  MemoryMap m = Map();
  EXPECT_EQ(m.TypeAt(first + 4 * Page), (UINT32)EfiBootServicesCode);  // right below the firmware

  // Limit is the highest byte address the allocation may use, inclusive. With a limit of base +
  // 0x4007FF, the page at 0x400000 would end at 0x400FFF and is too high, so 16 pages end at
  // 0x3FFFFF and start at 0x3F0000.
  struct Case {
    UINT64 Limit;
    UINTN Pages;
    UINT64 Expected;  // start of the allocation
  } cases[] = {
      {Base() + 0x400000 - 1, 16, Base() + 0x400000 - 16 * Page},
      {Base() + 0x400000 + 0x7FF, 16, Base() + 0x400000 - 16 * Page},  // an unaligned limit rounds down
      {Base() + 16 * Page - 1, 16, Base()},                            // exactly fits at the bottom
  };
  for (const Case &c : cases) {
    // The same variable carries the limit in and the chosen address out.
    EFI_PHYSICAL_ADDRESS at = c.Limit;
    ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiLoaderCode, c.Pages, &at), EFI_SUCCESS);
    EXPECT_EQ(at, c.Expected);
    EXPECT_LE(at + c.Pages * Page - 1, c.Limit);
    // Each case must find the same free range again; the first two expect the identical address.
    EXPECT_EQ(Bs->FreePages(at, c.Pages), EFI_SUCCESS);
  }
  // A limit with no room below it.
  EFI_PHYSICAL_ADDRESS low = Base() + 16 * Page - 2;
  // Sixteen pages from the base end at offset 0xFFFF, but the limit is 0xFFFE. One missing byte
  // leaves room for only 15 whole pages.
  EXPECT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiLoaderCode, 16, &low), EFI_OUT_OF_RESOURCES);
  low = 0x1000;
  EXPECT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiLoaderCode, 1, &low), EFI_OUT_OF_RESOURCES);
  // More than there is.
  EFI_PHYSICAL_ADDRESS huge = 0;
  // The request equals all of memory, and the firmware already holds some of it, so no free range
  // can be long enough.
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, FirmwareOptions.MemorySize / Page, &huge),
            EFI_OUT_OF_RESOURCES);
}

TEST_F(MemoryTest, PageAndMapArgumentsAreChecked) {
  EFI_PHYSICAL_ADDRESS at = 0;
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &at), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiMaxMemoryType, 1, &at), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(MaxAllocateType, EfiLoaderData, 1, &at), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
  // This value lies far above EfiMaxMemoryType and is still accepted, so the type check cannot be
  // a plain upper bound.
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, (EFI_MEMORY_TYPE)0x80000001, 1, &at), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePages(at, 1), EFI_SUCCESS);
  // An unaligned address is an invalid argument, while an aligned one that the caller does not
  // hold is not found. AllocateAddress differs: there an unaligned address is also reported as
  // EFI_NOT_FOUND.
  EXPECT_EQ(Bs->FreePages(Base() + 123, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePages(Base() + FirmwareOptions.MemorySize - Page, 1), EFI_NOT_FOUND);  // firmware's
  EXPECT_EQ(Bs->FreePages(0x1000, 1), EFI_NOT_FOUND);

  UINTN size = 0;
  EXPECT_EQ(Bs->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A size of zero with no buffer is the regular way to ask for the size, which comes back in the
  // same variable.
  ASSERT_EQ(Bs->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  UINTN needed = size;
  // The variable now holds a sufficient size, so the missing buffer becomes the error instead of
  // the size.
  EXPECT_EQ(Bs->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // One byte short of the requirement must still be refused, and the call must report the full
  // size again.
  std::vector<UINT8> small(needed - 1);
  size = small.size();
  EXPECT_EQ(Bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(small.data()), nullptr, nullptr, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
}

// Passed as the notification context. Each event gets its own counter, which must outlive the
// event's last notification.
struct ExitNotice {
  int Runs = 0;
};

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *Context) { ++static_cast<ExitNotice *>(Context)->Runs; }

TEST_F(MemoryTest, ExitBootServicesChecksTheMapKeyAndSignalsItsEvents) {
  ExitNotice byType, byGroup;
  EFI_EVENT e1, e2;
  // The same callback is registered in two ways, once by event type and once through the event
  // group GUID, and both have to run on exit.
  ASSERT_EQ(Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, &byType, &e1), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, &byGroup,
                              &gEfiEventExitBootServicesGuid, &e2),
            EFI_SUCCESS);
  MemoryMap m = Map();
  EFI_PHYSICAL_ADDRESS at = 0;
  // Allocating after the map was read makes the key in m stale, so the exit below must be refused.
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_SUCCESS);
  EXPECT_EQ(Bs->ExitBootServices(nullptr, m.Key), EFI_INVALID_PARAMETER);
  m = Map();
  HostMemoryMapTouch();  // the map changed behind the caller's back
  EXPECT_EQ(Bs->ExitBootServices(nullptr, m.Key), EFI_INVALID_PARAMETER);
  // A refused exit must leave everything as it was: no notification has run and boot services
  // still work.
  EXPECT_EQ(byType.Runs + byGroup.Runs, 0);
  EXPECT_FALSE(HostBootServicesExited());

  // The key is read again with nothing in between that changes the map, which is what makes the
  // exit succeed.
  m = Map();
  EXPECT_EQ(Bs->ExitBootServices(nullptr, m.Key), EFI_SUCCESS);
  EXPECT_EQ(byType.Runs, 1);
  EXPECT_EQ(byGroup.Runs, 1);
  EXPECT_TRUE(HostBootServicesExited());
  // Before the exit a null result pointer only returns EFI_INVALID_PARAMETER. Now the call has to
  // end the process before arguments matter.
  EXPECT_DEATH(Bs->AllocatePool(EfiLoaderData, 8, nullptr), "AllocatePool called after ExitBootServices");
}

TEST_F(MemoryTest, PoolIsCountedAlignedAndChecked) {
  HostPoolStats start = HostPoolOutstanding();
  VOID *a = nullptr, *b = nullptr, *z = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, 28, &b), EFI_SUCCESS);
  // A zero-sized request still yields a block that counts as outstanding and has to be freed.
  ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 0, &z), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINTN>(a) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<UINTN>(b) % 8, 0u);
  memset(a, 1, 100);
  HostPoolStats mid = HostPoolOutstanding();
  EXPECT_EQ(mid.Count, start.Count + 3);
  // 100 + 28 + 0 = 128: the statistics count the bytes asked for, not the rounded size of the
  // blocks.
  EXPECT_EQ(mid.Bytes, start.Bytes + 128);
  EXPECT_EQ(Bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(z), EFI_SUCCESS);
  EXPECT_EQ(HostPoolOutstanding().Count, start.Count);
  EXPECT_EQ(HostPoolOutstanding().Bytes, start.Bytes);

  VOID *p;
  // The last value is one below 0x70000000, which is accepted further down, so the two calls pin
  // the lower bound of the extra type range.
  for (UINT32 type :
       {(UINT32)EfiConventionalMemory, (UINT32)EfiPersistentMemory, (UINT32)EfiMaxMemoryType, 0x6FFFFFFFu})
    EXPECT_EQ(Bs->AllocatePool((EFI_MEMORY_TYPE)type, 8, &p), EFI_INVALID_PARAMETER) << type;
  EXPECT_EQ(Bs->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePool(EfiLoaderData, FirmwareOptions.MemorySize + 1, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Bs->AllocatePool((EFI_MEMORY_TYPE)0x70000000, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(p), EFI_SUCCESS);
  // Freeing null merely returns an error, but freeing a block twice ends the process with a
  // message.
  EXPECT_DEATH(Bs->FreePool(p), "not a live pool allocation");
}

// Sizes on both sides of the block classes, the largest cached class and
// beyond it (malloc blocks).
constexpr UINTN PoolSizes[] = {
    0, 1, 15, 16, 17, 48, 49, 1500, 2032, 2033, 65536, (1u << 20) - 16, (1u << 20) - 15, 3u << 20};

TEST_F(MemoryTest, ReusedPoolBlocksKeepExactCountsAlignmentAndContents) {
  HostPoolStats start = HostPoolOutstanding();
  // Two rounds: the second one reuses the blocks the first one freed.
  for (int round = 0; round < 2; ++round) {
    std::vector<VOID *> blocks;
    UINTN bytes = 0;
    for (UINTN i = 0; i < std::size(PoolSizes); ++i) {
      VOID *p = nullptr;
      // Alternating the type makes neighbouring sizes come from pages of two different types.
      EFI_MEMORY_TYPE type = i % 2 ? EfiBootServicesData : EfiLoaderData;
      ASSERT_EQ(Bs->AllocatePool(type, PoolSizes[i], &p), EFI_SUCCESS) << PoolSizes[i];
      // Stricter than the multiple of 8 checked in the previous test; this one holds for every
      // size, including 0 and 1.
      EXPECT_EQ(reinterpret_cast<UINTN>(p) % 16, 0u) << PoolSizes[i];
      // Fills the whole requested size with the block's index. There are 14 sizes, so each index
      // fits in a byte and is unique.
      memset(p, (int)i, PoolSizes[i]);
      blocks.push_back(p);
      bytes += PoolSizes[i];
      EXPECT_EQ(HostPoolOutstanding().Count, start.Count + blocks.size());
      EXPECT_EQ(HostPoolOutstanding().Bytes, start.Bytes + bytes);
    }
    // No block overlaps another: each still holds its own pattern.
    for (UINTN i = 0; i < blocks.size(); ++i)
      for (UINTN b = 0; b < PoolSizes[i]; b += 7) ASSERT_EQ(static_cast<UINT8 *>(blocks[i])[b], (UINT8)i);
    // The test comes before the decrement, so the body sees 13 down to 0 and the unsigned index
    // never wraps inside it. Blocks are freed in the reverse of their allocation order.
    for (UINTN i = blocks.size(); i-- > 0;) {
      EXPECT_EQ(Bs->FreePool(blocks[i]), EFI_SUCCESS);
      bytes -= PoolSizes[i];
      // Checking after every free shows that each block's own requested size is subtracted, not
      // just that the total ends up right.
      EXPECT_EQ(HostPoolOutstanding().Bytes, start.Bytes + bytes);
    }
    EXPECT_EQ(HostPoolOutstanding().Count, start.Count);
  }
}

TEST_F(MemoryTest, FreePoolRefusesWhatIsNotALivePoolBlock) {
  VOID *small = nullptr, *large = nullptr, *cached = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &small), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 2u << 20, &large), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &cached), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(cached), EFI_SUCCESS);
  // Gives a mapped, page-aligned address that belongs to the caller but never came from the pool.
  EFI_PHYSICAL_ADDRESS page = Base();
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &page), EFI_SUCCESS);
  int local = 0;
  // Still a multiple of 16, so alignment alone cannot reject it, unlike the pointer three bytes
  // in.
  auto *inside = static_cast<UINT8 *>(small) + 16;
  struct Case {
    const char *Name;
    VOID *Pointer;
  } cases[] = {{"freed and cached", cached},
               {"inside a block", inside},
               {"misaligned", static_cast<UINT8 *>(small) + 3},
               {"inside a large block", static_cast<UINT8 *>(large) + 16},
               {"the start of simulated memory", reinterpret_cast<VOID *>(page)},
               {"the stack", &local}};
  // Each call dies in its own child, so small and large are still live in the parent and can be
  // freed properly afterwards.
  for (const Case &c : cases) EXPECT_DEATH(Bs->FreePool(c.Pointer), "not a live pool allocation") << c.Name;
  EXPECT_EQ(Bs->FreePool(large), EFI_SUCCESS);
  EXPECT_DEATH(Bs->FreePool(large), "not a live pool allocation");
  EXPECT_EQ(Bs->FreePool(small), EFI_SUCCESS);
  EXPECT_DEATH(Bs->FreePool(small), "not a live pool allocation");
}

TEST_F(MemoryTest, PoolBlocksLieInSimulatedMemoryInPagesOfTheirType) {
  struct Case {
    EFI_MEMORY_TYPE Type;
    UINTN Size;
  } cases[] = {{EfiBootServicesData, 40}, {EfiBootServicesData, 3u << 20}, {EfiLoaderData, 100},
               {EfiLoaderData, 200000},   {EfiRuntimeServicesData, 28},    {EfiRuntimeServicesData, 1u << 20}};
  std::vector<VOID *> blocks;
  for (const Case &c : cases) {
    VOID *p = nullptr;
    ASSERT_EQ(Bs->AllocatePool(c.Type, c.Size, &p), EFI_SUCCESS) << c.Size;
    blocks.push_back(p);
  }
  // Read while all blocks are still allocated, since the lookups below need their pages to be in
  // use.
  MemoryMap m = Map();
  for (UINTN i = 0; i < std::size(cases); ++i) {
    auto at = reinterpret_cast<UINT64>(blocks[i]);
    EXPECT_GE(at, Base()) << cases[i].Size;
    EXPECT_EQ(m.TypeAt(at), (UINT32)cases[i].Type) << cases[i].Size;
    // Looks at the last byte as well as the first. For the 3 MiB block that is the far end of 768
    // pages of data; the pages between are not looked up.
    EXPECT_EQ(m.TypeAt(at + cases[i].Size - 1), (UINT32)cases[i].Type) << cases[i].Size;
  }
  for (VOID *p : blocks) EXPECT_EQ(Bs->FreePool(p), EFI_SUCCESS);
}

TEST_F(MemoryTest, FreePoolRefusesABlockWhoseHeaderWasOverwritten) {
  VOID *p = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &p), EFI_SUCCESS);
  // Volatile keeps the compiler from dropping or reordering the out-of-bounds accesses. Flipping
  // all eight bits guarantees that the stored byte really changes.
  auto *bytes = static_cast<volatile UINT8 *>(p);
  // Under AddressSanitizer the header is poisoned and the write itself faults.
  EXPECT_DEATH(
      {
        bytes[-8] = static_cast<UINT8>(bytes[-8] ^ 0xFF);
        Bs->FreePool(p);
      },
      "header was overwritten|AddressSanitizer");
  // The damage was done in the child's copy of memory, so the header is intact here and the block
  // can be freed.
  EXPECT_EQ(Bs->FreePool(p), EFI_SUCCESS);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature.
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check is nested because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test on the same line.
#define POOL_TEST_ASAN 1
#endif
#endif
#ifdef POOL_TEST_ASAN
TEST_F(MemoryTest, SanitizerSeesCachedBlocksAndOverrunsOfPoolBlocks) {
  VOID *p = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 40, &p), EFI_SUCCESS);
  auto *bytes = static_cast<volatile UINT8 *>(p);
  // Byte 39 is the last one requested and must be writable; the next index is already out of
  // bounds.
  bytes[39] = 1;
  EXPECT_DEATH(bytes[40] = 1, "AddressSanitizer");    // the unused tail of the block
  EXPECT_DEATH((void)bytes[-1], "AddressSanitizer");  // the block's header
  ASSERT_EQ(Bs->FreePool(p), EFI_SUCCESS);
  EXPECT_DEATH((void)bytes[0], "AddressSanitizer");
  // The freed block is not handed out again at once.
  VOID *q = nullptr;
  // Asks for the same size again, the case in which a cache would most readily return the block
  // just freed. The old pointer must also still be caught after this allocation.
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 40, &q), EFI_SUCCESS);
  EXPECT_NE(q, p);
  EXPECT_DEATH((void)bytes[0], "AddressSanitizer");
  EXPECT_EQ(Bs->FreePool(q), EFI_SUCCESS);
}
#endif

TEST_F(MemoryTest, CopySetAndCrc32) {
  UINT32 crc = 0;
  ASSERT_EQ(Bs->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  // The standard CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(Bs->CalculateCrc32("x", 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CalculateCrc32(nullptr, 1, &crc), EFI_INVALID_PARAMETER);
  char text[] = "abcdefgh";
  // Moves "abcde" two places up. A plain forward byte copy would read bytes it had already
  // overwritten and give "abababah".
  Bs->CopyMem(text + 2, text, 5);  // overlapping
  EXPECT_STREQ(text, "ababcdeh");
  // The size comes before the value here, the reverse of memset.
  Bs->SetMem(text, 3, 'z');
  EXPECT_STREQ(text, "zzzbcdeh");
}

}  // namespace
