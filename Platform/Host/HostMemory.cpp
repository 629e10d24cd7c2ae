// Pool and page memory, the memory map and ExitBootServices.
//
// Pages come from a range of simulated physical memory mapped at its own
// address (physical address == pointer), described by a map of typed
// descriptors. The top of the range is the firmware's own: boot-services
// code, the first pages of the pool (boot-services data) and runtime code
// and data, as on real machines, leaving the low memory free for a kernel at
// its preferred offset.
//
// The pool lives in that memory too, in pages of the pool type asked for:
// small blocks are carved, by power-of-two size classes, from runs of pool
// pages taken from the map (the first run of boot-services data is the
// firmware's own), and a freed block waits on its class's free list for the
// next allocation of that class and type; a block larger than the largest
// class gets pages of its own, given back when it is freed. Each block
// carries a header (a tag bound to its address and the size asked for), and
// the live blocks are kept in a table, so that freeing a block twice, a
// pointer that is no pool block, or a block whose header was overwritten is
// fatal. Under AddressSanitizer the headers, the unused tail of each block
// and every free block are poisoned, and freed blocks wait in a quarantine
// before reuse, so overruns and use after free are caught.
#include "Platform/Host/HostFirmwareInternal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#ifdef HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Descriptors are reported with a larger stride than the structure, as
// firmware may do, so callers that step by sizeof() are caught.
constexpr UINTN DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
constexpr UINT64 RamAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// The firmware's share at the top of memory, in pages.
constexpr UINT64 FirmwareCodePages = 256;  // 1 MiB boot-services code
constexpr UINT64 FirmwarePoolPages = 512;  // 2 MiB boot-services data: the pool's first pages
constexpr UINT64 RuntimeCodePages = 128;   // 512 KiB
constexpr UINT64 RuntimeDataPages = 128;   // 512 KiB
constexpr UINT64 FirmwarePages = FirmwareCodePages + FirmwarePoolPages + RuntimeCodePages + RuntimeDataPages;
// A PL011-like UART outside RAM, so the map has an MMIO descriptor.
constexpr UINT64 UartBase = 0x09000000;

struct MemoryRange {
  UINT64 Start;
  UINT64 Pages;
  UINT32 Type;
  UINT64 Attribute;
};

// Precedes every pool block. Tag is PoolLiveTag mixed with the header's
// address, so that a stale copy or a stray write cannot pass for the header.
struct PoolHeader {
  UINT64 Tag;
  UINT64 Size;
};
static_assert(sizeof(PoolHeader) == 16, "pool blocks stay 16-byte aligned");

constexpr UINT64 PoolLiveTag = 0x4C4F4F5045564C4Cull;
constexpr unsigned PoolMinShift = 5;   // 32-byte blocks: header + 16 bytes
constexpr unsigned PoolMaxShift = 16;  // 64 KiB blocks
constexpr UINTN PoolClassLimit = (UINTN(1) << PoolMaxShift) - sizeof(PoolHeader);
// Pages taken from the map at a time for the small blocks of a pool type.
constexpr UINTN PoolRunPages = 64;
static_assert((PoolRunPages << EFI_PAGE_SHIFT) >= (UINTN(1) << PoolMaxShift), "a run holds the largest class");
#ifdef HOST_ASAN
// Freed blocks a class holds back before reusing the oldest, and freed large
// blocks whose pages are held back, so that a stale pointer keeps faulting
// for a while after its free.
constexpr size_t PoolQuarantine = 64;
constexpr size_t PoolLargeQuarantine = 8;
#else
constexpr size_t PoolQuarantine = 0;
constexpr size_t PoolLargeQuarantine = 0;
#endif

struct PoolBlock {
  UINTN Size;
  UINT32 Type;
  UINTN Pages;  // the block's own pages, or 0 for a block of a size class
};

// Where the next small blocks of a pool type are carved.
struct PoolRun {
  UINT64 Next = 0;
  UINT64 End = 0;
};

struct MemoryState {
  UINT64 Base = 0;
  UINT64 End = 0;
  UINT64 AllocatableEnd = 0;  // where the firmware's own share begins
  void *Mapping = nullptr;
  std::vector<MemoryRange> Map;  // sorted, contiguous over [Base, End)
  UINTN MapKey = 1;
  // The live pool blocks by address, and the bytes asked for by them all.
  std::unordered_map<UINT64, PoolBlock> Pool;
  UINTN PoolBytes = 0;
  std::map<UINT32, PoolRun> Runs;  // by pool type
  // Free small blocks by pool type and class, oldest first.
  std::map<std::pair<UINT32, unsigned>, std::deque<PoolHeader *>> Free;
  // Freed large blocks whose pages are not yet given back: start, pages.
  std::deque<std::pair<UINT64, UINTN>> LargeFreed;
  // Page ranges ever poisoned (start, bytes), made addressable again before
  // the memory is unmapped.
  std::map<UINT64, UINT64> Poisoned;
};

MemoryState *M = nullptr;

void Poison(UINT64 Start, UINT64 Bytes) {
#ifdef HOST_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(Start), Bytes);
#else
  (void)Start;
  (void)Bytes;
#endif
}

void Unpoison(UINT64 Start, UINT64 Bytes) {
#ifdef HOST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(Start), Bytes);
#else
  (void)Start;
  (void)Bytes;
#endif
}

// Poisons whole pages, remembering them for the unmap.
void PoisonPages(UINT64 Start, UINT64 Bytes) {
  Poison(Start, Bytes);
  UINT64 &bytes = M->Poisoned[Start];
  bytes = std::max(bytes, Bytes);
}

UINT64 RangeEnd(const MemoryRange &r) { return r.Start + (r.Pages << EFI_PAGE_SHIFT); }

bool RuntimeType(UINT32 Type) { return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData; }

// Types a caller may allocate: the standard ones except free and persistent
// memory, and the OEM and OS-loader ranges.
constexpr UINT32 AllocatableStandardTypes =
    ((1u << EfiMaxMemoryType) - 1) &
    ~((1u << EfiConventionalMemory) | (1u << EfiPersistentMemory) | (1u << EfiUnacceptedMemoryType));
static_assert(EfiMaxMemoryType < 32, "the standard types fit a mask");

bool AllocatableType(UINT32 Type) {
  if (Type < 32) return (AllocatableStandardTypes >> Type) & 1;
  return Type >= 0x70000000u;
}

void CheckAllocationLevel(const char *Service) {
  if (HostTplCurrent() > TPL_NOTIFY)
    HostFatal("%s called at TPL %lu, above TPL_NOTIFY", Service, (unsigned long)HostTplCurrent());
}

void MapMerge() {
  std::vector<MemoryRange> merged;
  for (const MemoryRange &r : M->Map) {
    if (!merged.empty()) {
      MemoryRange &last = merged.back();
      if (last.Type == r.Type && last.Attribute == r.Attribute && RangeEnd(last) == r.Start) {
        last.Pages += r.Pages;
        continue;
      }
    }
    merged.push_back(r);
  }
  M->Map.swap(merged);
}

// Gives [Start, Start + Pages) the type Type; the range lies inside the map.
void MapConvert(UINT64 Start, UINT64 Pages, UINT32 Type) {
  UINT64 end = Start + (Pages << EFI_PAGE_SHIFT);
  std::vector<MemoryRange> out;
  for (const MemoryRange &r : M->Map) {
    UINT64 rEnd = RangeEnd(r);
    if (rEnd <= Start || r.Start >= end) {
      out.push_back(r);
      continue;
    }
    if (r.Start < Start) out.push_back({r.Start, (Start - r.Start) >> EFI_PAGE_SHIFT, r.Type, r.Attribute});
    UINT64 s = std::max(r.Start, Start), e = std::min(rEnd, end);
    UINT64 attr = RamAttributes | (RuntimeType(Type) ? EFI_MEMORY_RUNTIME : 0);
    out.push_back({s, (e - s) >> EFI_PAGE_SHIFT, Type, attr});
    if (rEnd > end) out.push_back({end, (rEnd - end) >> EFI_PAGE_SHIFT, r.Type, r.Attribute});
  }
  M->Map.swap(out);
  MapMerge();
  ++M->MapKey;
}

// True when every page of [Start, Start + Bytes) has a type that Accept takes.
template <typename F>
bool RangeAll(UINT64 Start, UINT64 Bytes, F Accept) {
  UINT64 end = Start + Bytes;
  UINT64 covered = Start;
  for (const MemoryRange &r : M->Map) {
    if (RangeEnd(r) <= covered || r.Start >= end) continue;
    if (r.Start > covered || !Accept(r.Type)) return false;
    covered = RangeEnd(r);
    if (covered >= end) return true;
  }
  return covered >= end;
}

void PagesFreed(UINT64 Start, UINT64 Bytes) {
#ifdef HOST_ASAN
  PoisonPages(Start, Bytes);
#else
  // Stale pointers into freed pages read a pattern, not the old data.
  constexpr UINT8 FreedPagePattern = 0xAF;
  memset(reinterpret_cast<void *>(Start), FreedPagePattern, Bytes);
#endif
}

// AllocatePages once its arguments are checked; the pool takes its pages
// here too.
EFI_STATUS PagesTake(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  UINT64 span = M->AllocatableEnd - M->Base;
  if (Pages > (span >> EFI_PAGE_SHIFT)) return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  UINT64 bytes = (UINT64)Pages << EFI_PAGE_SHIFT;
  UINT64 start = 0;
  bool found = false;
  if (Type == AllocateAddress) {
    UINT64 at = *Memory;
    if ((at & EFI_PAGE_MASK) != 0 || at < M->Base || at > M->AllocatableEnd || M->AllocatableEnd - at < bytes)
      return EFI_NOT_FOUND;
    if (!RangeAll(at, bytes, [](UINT32 t) { return t == EfiConventionalMemory; })) return EFI_NOT_FOUND;
    start = at;
    found = true;
  } else {
    // Highest fit, below the limit for AllocateMaxAddress.
    UINT64 limit = M->AllocatableEnd;
    if (Type == AllocateMaxAddress) {
      UINT64 max = *Memory;
      UINT64 top = max == ~0ull ? ~0ull : ((max + 1) & ~(UINT64)EFI_PAGE_MASK);
      limit = std::min(limit, top);
    }
    for (auto r = M->Map.rbegin(); r != M->Map.rend(); ++r) {
      if (r->Type != EfiConventionalMemory) continue;
      UINT64 top = std::min(RangeEnd(*r), limit);
      if (top <= r->Start || top - r->Start < bytes) continue;
      start = top - bytes;
      found = true;
      break;
    }
    if (!found) return EFI_OUT_OF_RESOURCES;
  }
  MapConvert(start, Pages, MemoryType);
  Unpoison(start, bytes);
  *Memory = start;
  return EFI_SUCCESS;
}

// FreePages once its arguments are checked.
EFI_STATUS PagesGive(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  UINT64 span = M->AllocatableEnd - M->Base;
  if (Pages > (span >> EFI_PAGE_SHIFT)) return EFI_NOT_FOUND;
  UINT64 bytes = (UINT64)Pages << EFI_PAGE_SHIFT;
  if (Memory < M->Base || Memory > M->AllocatableEnd || M->AllocatableEnd - Memory < bytes) return EFI_NOT_FOUND;
  if (!RangeAll(Memory, bytes, [](UINT32 t) { return t != EfiConventionalMemory; })) return EFI_NOT_FOUND;
  MapConvert(Memory, Pages, EfiConventionalMemory);
  PagesFreed(Memory, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  HostRequireBootServices("AllocatePages");
  CheckAllocationLevel("AllocatePages");
  if (Memory == nullptr || Type >= MaxAllocateType || !AllocatableType(MemoryType) || Pages == 0)
    return EFI_INVALID_PARAMETER;
  return PagesTake(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  HostRequireBootServices("FreePages");
  CheckAllocationLevel("FreePages");
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  return PagesGive(Memory, Pages);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                               UINTN *DescriptorSizeOut, UINT32 *DescriptorVersion) {
  HostRequireBootServices("GetMemoryMap");
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> all;
  bool uart = UartBase + EFI_PAGE_SIZE <= M->Base || UartBase >= M->End;
  if (uart && UartBase < M->Base)
    all.push_back({EfiMemoryMappedIO, UartBase, 0, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME});
  for (const MemoryRange &r : M->Map) all.push_back({r.Type, r.Start, 0, r.Pages, r.Attribute});
  if (uart && UartBase >= M->End)
    all.push_back({EfiMemoryMappedIO, UartBase, 0, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME});
  UINTN needed = all.size() * DescriptorSize;
  if (DescriptorSizeOut != nullptr) *DescriptorSizeOut = DescriptorSize;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<UINT8 *>(MemoryMap);
  for (UINTN i = 0; i < all.size(); ++i) {
    memset(out + i * DescriptorSize, 0, DescriptorSize);
    memcpy(out + i * DescriptorSize, &all[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *MemoryMapSize = needed;
  if (MapKey != nullptr) *MapKey = M->MapKey;
  return EFI_SUCCESS;
}

// The class whose blocks hold Size bytes after the header.
unsigned PoolClassOf(UINTN Size) {
  unsigned c = 0;
  while ((UINTN(1) << (c + PoolMinShift)) < Size + sizeof(PoolHeader)) ++c;
  return c;
}

UINTN PoolClassBytes(unsigned Class) { return UINTN(1) << (Class + PoolMinShift); }

// Headers stay poisoned under AddressSanitizer but while these touch them.
PoolHeader HeaderRead(const PoolHeader *H) {
  auto at = reinterpret_cast<UINT64>(H);
  Unpoison(at, sizeof(PoolHeader));
  PoolHeader header = *H;
  Poison(at, sizeof(PoolHeader));
  return header;
}

void HeaderWrite(PoolHeader *H, UINT64 Tag, UINT64 Size) {
  auto at = reinterpret_cast<UINT64>(H);
  Unpoison(at, sizeof(PoolHeader));
  *H = {Tag, Size};
  Poison(at, sizeof(PoolHeader));
}

UINT64 LiveTag(const PoolHeader *H) { return PoolLiveTag ^ reinterpret_cast<UINT64>(H); }

// A block of the class for Type: the oldest free one once more than the
// quarantine wait, else one carved from the type's run of pool pages.
EFI_STATUS ClassBlockTake(UINT32 Type, unsigned Class, PoolHeader **Block) {
  std::deque<PoolHeader *> &free = M->Free[{Type, Class}];
  if (free.size() > PoolQuarantine) {
    *Block = free.front();
    free.pop_front();
    return EFI_SUCCESS;
  }
  UINTN bytes = PoolClassBytes(Class);
  PoolRun &run = M->Runs[Type];
  if (run.End - run.Next < bytes) {
    EFI_PHYSICAL_ADDRESS start = 0;
    EFI_STATUS status = PagesTake(AllocateAnyPages, Type, PoolRunPages, &start);
    if (EFI_ERROR(status)) return status;
    run = {start, start + (PoolRunPages << EFI_PAGE_SHIFT)};
    PoisonPages(run.Next, run.End - run.Next);
  }
  *Block = reinterpret_cast<PoolHeader *>(run.Next);
  run.Next += bytes;
  return EFI_SUCCESS;
}

EFI_STATUS LargeBlockTake(UINT32 Type, UINTN Pages, PoolHeader **Block) {
  EFI_PHYSICAL_ADDRESS start = 0;
  EFI_STATUS status = PagesTake(AllocateAnyPages, Type, Pages, &start);
  if (EFI_ERROR(status)) return status;
  PoisonPages(start, Pages << EFI_PAGE_SHIFT);
  *Block = reinterpret_cast<PoolHeader *>(start);
  return EFI_SUCCESS;
}

// The pages of a freed large block go back to the map once the quarantine
// no longer holds them.
void LargeBlockGive(PoolHeader *Block, UINTN Pages) {
  auto start = reinterpret_cast<UINT64>(Block);
  PoisonPages(start, Pages << EFI_PAGE_SHIFT);
  M->LargeFreed.emplace_back(start, Pages);
  while (M->LargeFreed.size() > PoolLargeQuarantine) {
    auto [oldest, pages] = M->LargeFreed.front();
    M->LargeFreed.pop_front();
    PagesGive(oldest, pages);
  }
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  HostRequireBootServices("AllocatePool");
  CheckAllocationLevel("AllocatePool");
  if (Buffer == nullptr || !AllocatableType(PoolType)) return EFI_INVALID_PARAMETER;
  if (Size > M->End - M->Base) return EFI_OUT_OF_RESOURCES;
  PoolBlock block{Size, PoolType, 0};
  PoolHeader *header = nullptr;
  EFI_STATUS status;
  if (Size <= PoolClassLimit) {
    status = ClassBlockTake(PoolType, PoolClassOf(Size), &header);
  } else {
    block.Pages = EFI_SIZE_TO_PAGES(Size + sizeof(PoolHeader));
    status = LargeBlockTake(PoolType, block.Pages, &header);
  }
  if (EFI_ERROR(status)) return status;
  HeaderWrite(header, LiveTag(header), Size);
  Unpoison(reinterpret_cast<UINT64>(header + 1), Size);
  M->Pool.emplace(reinterpret_cast<UINT64>(header + 1), block);
  M->PoolBytes += Size;
  *Buffer = header + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  HostRequireBootServices("FreePool");
  CheckAllocationLevel("FreePool");
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto it = M->Pool.find(reinterpret_cast<UINT64>(Buffer));
  if (it == M->Pool.end()) HostFatal("FreePool(%p): not a live pool allocation (freed twice?)", Buffer);
  PoolBlock block = it->second;
  auto *header = static_cast<PoolHeader *>(Buffer) - 1;
  PoolHeader seen = HeaderRead(header);
  if (seen.Tag != LiveTag(header) || seen.Size != block.Size)
    HostFatal("FreePool(%p): the block's header was overwritten", Buffer);
  M->Pool.erase(it);
  M->PoolBytes -= block.Size;
  HeaderWrite(header, 0, 0);
  if (block.Pages != 0) {
    LargeBlockGive(header, block.Pages);
    return EFI_SUCCESS;
  }
  unsigned c = PoolClassOf(block.Size);
  Poison(reinterpret_cast<UINT64>(Buffer), PoolClassBytes(c) - sizeof(PoolHeader));
  M->Free[{block.Type, c}].push_back(header);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  HostRequireBootServices("ExitBootServices");
  (void)ImageHandle;
  if (MapKey != M->MapKey) return EFI_INVALID_PARAMETER;
  HostEventGroupSignal(gEfiEventExitBootServicesGuid);
  HostTimersStop();
  HostBootServicesGone();
  return EFI_SUCCESS;
}

}  // namespace

bool HostMemoryInit() {
  const HostFirmwareOptions &o = HostOptions();
  UINT64 minimum = (FirmwarePages + 256) << EFI_PAGE_SHIFT;
  if ((o.MemoryBase & EFI_PAGE_MASK) != 0 || (o.MemorySize & EFI_PAGE_MASK) != 0 || o.MemorySize < minimum) {
    fprintf(stderr, "HostFirmware: memory 0x%llx+0x%llx must be page aligned and at least 0x%llx bytes\n",
            (unsigned long long)o.MemoryBase, (unsigned long long)o.MemorySize, (unsigned long long)minimum);
    return false;
  }
  void *want = reinterpret_cast<void *>(o.MemoryBase);
  void *p = mmap(want, o.MemorySize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || p != want) {
    if (p != MAP_FAILED) munmap(p, o.MemorySize);
    fprintf(stderr, "HostFirmware: cannot map the simulated memory at 0x%llx (0x%llx bytes): %s\n",
            (unsigned long long)o.MemoryBase, (unsigned long long)o.MemorySize,
            p == MAP_FAILED ? strerror(errno) : "the range is in use");
    return false;
  }
  M = new MemoryState{};
  M->Mapping = p;
  M->Base = o.MemoryBase;
  M->End = o.MemoryBase + o.MemorySize;
  M->AllocatableEnd = M->End - (FirmwarePages << EFI_PAGE_SHIFT);
  UINT64 at = M->AllocatableEnd;
  M->Map.push_back({M->Base, (M->AllocatableEnd - M->Base) >> EFI_PAGE_SHIFT, EfiConventionalMemory, RamAttributes});
  M->Map.push_back({at, FirmwareCodePages, EfiBootServicesCode, RamAttributes});
  at += FirmwareCodePages << EFI_PAGE_SHIFT;
  M->Map.push_back({at, FirmwarePoolPages, EfiBootServicesData, RamAttributes});
  M->Runs[EfiBootServicesData] = {at, at + (FirmwarePoolPages << EFI_PAGE_SHIFT)};
  PoisonPages(at, FirmwarePoolPages << EFI_PAGE_SHIFT);
  at += FirmwarePoolPages << EFI_PAGE_SHIFT;
  M->Map.push_back({at, RuntimeCodePages, EfiRuntimeServicesCode, RamAttributes | EFI_MEMORY_RUNTIME});
  at += RuntimeCodePages << EFI_PAGE_SHIFT;
  M->Map.push_back({at, RuntimeDataPages, EfiRuntimeServicesData, RamAttributes | EFI_MEMORY_RUNTIME});
  return true;
}

void HostMemoryShutdown() {
  if (M == nullptr) return;
  for (auto &[start, bytes] : M->Poisoned) Unpoison(start, bytes);
  munmap(M->Mapping, M->End - M->Base);
  delete M;
  M = nullptr;
}

void HostMemoryInstall(EFI_BOOT_SERVICES *Bs) {
  Bs->AllocatePages = AllocatePages;
  Bs->FreePages = FreePages;
  Bs->GetMemoryMap = GetMemoryMap;
  Bs->AllocatePool = AllocatePool;
  Bs->FreePool = FreePool;
  Bs->ExitBootServices = ExitBootServices;
}

HostPoolStats HostPoolOutstanding() {
  if (M == nullptr) return {0, 0};
  return {M->Pool.size(), M->PoolBytes};
}

void HostMemoryMapTouch() {
  if (M != nullptr) ++M->MapKey;
}
