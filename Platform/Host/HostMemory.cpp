// Pool and page memory, the memory map and ExitBootServices.
//
// Pool blocks up to PoolSmallLimit bytes come from an arena of power-of-two
// size classes: each block carries a header (a tag bound to its address, the
// size asked for and the pool type) and a freed block waits on its class's
// free list for the next allocation of that class, so that an allocation or a
// free is a few loads and stores. A pointer is a live block only if it lies
// in the arena and its header holds the live tag, which a free clears; larger
// blocks are malloc blocks kept in a table of live addresses. Under
// AddressSanitizer the headers, the unused tail of each block and every
// cached block are poisoned, and freed blocks wait in a quarantine before
// reuse, so overruns, use after free and double free are still caught.
// Pages come from a range of simulated physical memory
// mapped at its own address (physical address == pointer), described by a
// map of typed descriptors. The top of the range is the firmware's own: code,
// the pool (as boot-services data) and runtime data, as on real machines,
// leaving the low memory free for a kernel at its preferred offset.
#include "Platform/Host/HostFirmwareInternal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
constexpr UINT64 FirmwareCodePages = 256;      // 1 MiB boot-services code
constexpr UINT64 FirmwarePoolPages = 512;      // 2 MiB boot-services data: the pool
constexpr UINT64 RuntimeCodePages = 128;       // 512 KiB
constexpr UINT64 RuntimeDataPages = 128;       // 512 KiB
constexpr UINT64 FirmwarePages = FirmwareCodePages + FirmwarePoolPages + RuntimeCodePages + RuntimeDataPages;
// A PL011-like UART outside RAM, so the map has an MMIO descriptor.
constexpr UINT64 UartBase = 0x09000000;

struct MemoryRange {
  UINT64 Start;
  UINT64 Pages;
  UINT32 Type;
  UINT64 Attribute;
};

struct PoolBlock {
  UINTN Size;
  UINT32 Type;
};

// Precedes every arena block. Tag is PoolLiveTag or PoolFreeTag mixed with
// the header's address, so a stale copy or a stray pointer cannot pass for a
// live header; Word holds Size | Type << 32 while live and the next cached
// block while free.
struct PoolHeader {
  UINT64 Tag;
  UINT64 Word;
};
static_assert(sizeof(PoolHeader) == 16, "pool blocks stay 16-byte aligned");

constexpr UINT64 PoolLiveTag = 0x4C4F4F5045564C4Cull;
constexpr UINT64 PoolFreeTag = 0x4C4F4F5046524545ull;
constexpr unsigned PoolMinShift = 5;   // 32-byte blocks: header + 16 bytes
constexpr unsigned PoolMaxShift = 20;  // 1 MiB blocks
constexpr unsigned PoolClasses = PoolMaxShift - PoolMinShift + 1;
constexpr UINTN PoolSmallLimit = (UINTN(1) << PoolMaxShift) - sizeof(PoolHeader);
// Address space reserved for the arena (pages are only touched when carved);
// when it runs out, allocations fall back to malloc blocks.
constexpr UINTN PoolArenaBytes = UINTN(256) << 20;
#ifdef HOST_ASAN
// Freed blocks a class holds back before reusing the oldest, so that a stale
// pointer keeps faulting for a while after its free.
constexpr UINTN PoolQuarantine = 64;
#endif

// The class whose blocks hold Size bytes after the header.
inline unsigned PoolClassOf(UINTN Size) {
  UINTN last = (Size + sizeof(PoolHeader) - 1) | ((UINTN(1) << PoolMinShift) - 1);
  return 64 - __builtin_clzll(last) - PoolMinShift;
}

struct PoolFreeList {
  PoolHeader *Head = nullptr;
#ifdef HOST_ASAN
  PoolHeader *Tail = nullptr;
  UINTN Length = 0;
#endif
};

struct PoolArena {
  uintptr_t Base = 0;  // the reservation, PoolArenaBytes long (0: none)
  uintptr_t Next = 0;  // first byte never carved
  uintptr_t End = 0;
  // Bytes asked for by every live block, arena or malloc. Not beside Live:
  // the compiler would update the two as one vector, in more instructions.
  UINTN Bytes = 0;
  PoolFreeList Free[PoolClasses];
  UINTN Live = 0;  // live arena blocks
};

// The live pool blocks by address: an open-addressing table (linear probing,
// deletion by backward shift), so that an allocation or a free costs one
// malloc or free and no bookkeeping allocation, and a stale pointer is
// refused.
class PoolTable {
 public:
  struct Slot {
    void *Key;
    PoolBlock Block;
  };
  PoolBlock *Find(void *P) {
    if (Slots.empty()) return nullptr;
    for (size_t I = Home(P);; I = (I + 1) & Mask()) {
      if (Slots[I].Key == P) return &Slots[I].Block;
      if (Slots[I].Key == nullptr) return nullptr;
    }
  }
  void Insert(void *P, PoolBlock B) {
    if ((Used + 1) * 2 > Slots.size()) Grow();
    size_t I = Home(P);
    while (Slots[I].Key != nullptr) I = (I + 1) & Mask();
    Slots[I] = {P, B};
    Used++;
  }
  void Erase(void *P) {
    size_t I = Home(P);
    while (Slots[I].Key != P) I = (I + 1) & Mask();
    Slots[I].Key = nullptr;
    Used--;
    // Moves back every later entry of the run that may sit in the hole.
    for (size_t J = (I + 1) & Mask(); Slots[J].Key != nullptr; J = (J + 1) & Mask()) {
      size_t H = Home(Slots[J].Key);
      bool Movable = I <= J ? (H <= I || H > J) : (H <= I && H > J);
      if (Movable) {
        Slots[I] = Slots[J];
        Slots[J].Key = nullptr;
        I = J;
      }
    }
  }
  size_t Size() const { return Used; }
  template <typename F>
  void ForEach(F Visit) const {
    for (const Slot &S : Slots)
      if (S.Key != nullptr) Visit(S.Key);
  }

 private:
  size_t Mask() const { return Slots.size() - 1; }
  size_t Home(const void *P) const {
    UINT64 K = reinterpret_cast<uintptr_t>(P);
    K ^= K >> 33;
    K *= 0xff51afd7ed558ccdull;
    K ^= K >> 33;
    return static_cast<size_t>(K) & Mask();
  }
  void Grow() {
    std::vector<Slot> Old;
    Old.swap(Slots);
    Slots.assign(Old.empty() ? 256 : Old.size() * 2, Slot{nullptr, {0, 0}});
    Used = 0;
    for (const Slot &S : Old)
      if (S.Key != nullptr) Insert(S.Key, S.Block);
  }
  std::vector<Slot> Slots;
  size_t Used = 0;
};

struct MemoryState {
  UINT64 Base = 0;
  UINT64 End = 0;
  UINT64 AllocatableEnd = 0;  // where the firmware's own share begins
  void *Mapping = nullptr;
  std::vector<MemoryRange> Map;  // sorted, contiguous over [Base, End)
  UINTN MapKey = 1;
  PoolTable Pool;  // live malloc blocks (large, or the arena was full)
  std::vector<std::pair<UINT64, UINT64>> Poisoned;  // start, bytes
};

MemoryState *M = nullptr;
// Apart from the memory state, so that AllocatePool and FreePool reach it at
// a fixed address.
PoolArena Arena;

// Headers stay poisoned under AddressSanitizer: only these touch them.
#ifdef HOST_ASAN
#define POOL_HEADER_ACCESS __attribute__((no_sanitize("address"), noinline))
#else
#define POOL_HEADER_ACCESS inline
#endif
POOL_HEADER_ACCESS UINT64 HeaderTag(const PoolHeader *H) { return H->Tag; }
POOL_HEADER_ACCESS UINT64 HeaderWord(const PoolHeader *H) { return H->Word; }
POOL_HEADER_ACCESS void HeaderSet(PoolHeader *H, UINT64 Tag, UINT64 Word) {
  H->Tag = Tag;
  H->Word = Word;
}
#ifdef HOST_ASAN
POOL_HEADER_ACCESS void HeaderSetWord(PoolHeader *H, UINT64 Word) { H->Word = Word; }
#endif

inline UINT64 TagAt(UINT64 Tag, const PoolHeader *H) { return Tag ^ reinterpret_cast<uintptr_t>(H); }

inline UINTN PoolClassBytes(unsigned Class) { return UINTN(1) << (Class + PoolMinShift); }

// A new block of the class from the arena; nullptr when the arena is full.
__attribute__((noinline)) PoolHeader *ArenaCarve(unsigned Class) {
  PoolArena &a = Arena;
  UINTN bytes = PoolClassBytes(Class);
  if (a.End - a.Next < bytes) return nullptr;
  auto *h = reinterpret_cast<PoolHeader *>(a.Next);
  a.Next += bytes;
#ifdef HOST_ASAN
  ASAN_POISON_MEMORY_REGION(h, bytes);
#endif
  return h;
}

// A block of the class: a cached one, else a new one; nullptr when the
// arena is full.
PoolHeader *ArenaTake(unsigned Class) {
  PoolFreeList &f = Arena.Free[Class];
#ifdef HOST_ASAN
  if (f.Length > PoolQuarantine) {
    PoolHeader *h = f.Head;
    f.Head = reinterpret_cast<PoolHeader *>(HeaderWord(h));
    f.Length--;
    return h;
  }
#else
  if (PoolHeader *h = f.Head) {
    f.Head = reinterpret_cast<PoolHeader *>(HeaderWord(h));
    return h;
  }
#endif
  return ArenaCarve(Class);
}

// Caches a freed block of the class (its header already marked free).
void ArenaGive(PoolHeader *H, unsigned Class) {
  PoolFreeList &f = Arena.Free[Class];
#ifdef HOST_ASAN
  ASAN_POISON_MEMORY_REGION(H + 1, PoolClassBytes(Class) - sizeof(PoolHeader));
  HeaderSet(H, TagAt(PoolFreeTag, H), 0);
  if (f.Tail != nullptr)
    HeaderSetWord(f.Tail, reinterpret_cast<uintptr_t>(H));
  else
    f.Head = H;
  f.Tail = H;
  f.Length++;
#else
  HeaderSet(H, TagAt(PoolFreeTag, H), reinterpret_cast<uintptr_t>(f.Head));
  f.Head = H;
#endif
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

void PagesAllocated(UINT64 Start, UINT64 Bytes) {
#ifdef HOST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(Start), Bytes);
#else
  (void)Start;
  (void)Bytes;
#endif
}

void PagesFreed(UINT64 Start, UINT64 Bytes) {
#ifdef HOST_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(Start), Bytes);
  M->Poisoned.emplace_back(Start, Bytes);
#else
  // Stale pointers into freed pages read a pattern, not the old data.
  constexpr UINT8 FreedPagePattern = 0xAF;
  memset(reinterpret_cast<void *>(Start), FreedPagePattern, Bytes);
#endif
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  HostRequireBootServices("AllocatePages");
  CheckAllocationLevel("AllocatePages");
  if (Memory == nullptr || Type >= MaxAllocateType || !AllocatableType(MemoryType) || Pages == 0)
    return EFI_INVALID_PARAMETER;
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
  PagesAllocated(start, bytes);
  *Memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  HostRequireBootServices("FreePages");
  CheckAllocationLevel("FreePages");
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  UINT64 span = M->AllocatableEnd - M->Base;
  if (Pages > (span >> EFI_PAGE_SHIFT)) return EFI_NOT_FOUND;
  UINT64 bytes = (UINT64)Pages << EFI_PAGE_SHIFT;
  if (Memory < M->Base || Memory > M->AllocatableEnd || M->AllocatableEnd - Memory < bytes) return EFI_NOT_FOUND;
  if (!RangeAll(Memory, bytes, [](UINT32 t) { return t != EfiConventionalMemory; })) return EFI_NOT_FOUND;
  MapConvert(Memory, Pages, EfiConventionalMemory);
  PagesFreed(Memory, bytes);
  return EFI_SUCCESS;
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

// Large blocks, and every block once the arena is full: malloc blocks in the
// table of live blocks.
__attribute__((noinline)) EFI_STATUS AllocateLargePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Size > HostOptions().MemorySize) return EFI_OUT_OF_RESOURCES;
  void *p = malloc(Size == 0 ? 1 : Size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  M->Pool.Insert(p, PoolBlock{Size, PoolType});
  Arena.Bytes += Size;
  *Buffer = p;
  return EFI_SUCCESS;
}

__attribute__((noinline)) EFI_STATUS FreeLargePool(VOID *Buffer) {
  PoolBlock *block = M->Pool.Find(Buffer);
  if (block == nullptr) HostFatal("FreePool(%p): not a live pool allocation (freed twice?)", Buffer);
  Arena.Bytes -= block->Size;
  M->Pool.Erase(Buffer);
  free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  HostRequireBootServices("AllocatePool");
  CheckAllocationLevel("AllocatePool");
  if (Buffer == nullptr || !AllocatableType(PoolType)) return EFI_INVALID_PARAMETER;
  if (Size <= PoolSmallLimit) {
    unsigned c = PoolClassOf(Size);
    if (PoolHeader *h = ArenaTake(c)) {
      HeaderSet(h, TagAt(PoolLiveTag, h), Size | (UINT64)(UINT32)PoolType << 32);
      Arena.Live++;
      Arena.Bytes += Size;
      void *block = h + 1;
#ifdef HOST_ASAN
      ASAN_UNPOISON_MEMORY_REGION(block, Size);
#endif
      *Buffer = block;
      return EFI_SUCCESS;
    }
  }
  return AllocateLargePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  HostRequireBootServices("FreePool");
  CheckAllocationLevel("FreePool");
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto *h = static_cast<PoolHeader *>(Buffer) - 1;
  uintptr_t at = reinterpret_cast<uintptr_t>(h);
  if (at - Arena.Base < Arena.Next - Arena.Base) {
    if ((at & (sizeof(PoolHeader) - 1)) != 0 || HeaderTag(h) != TagAt(PoolLiveTag, h))
      HostFatal("FreePool(%p): not a live pool allocation (freed twice?)", Buffer);
    UINTN size = static_cast<UINT32>(HeaderWord(h));
    Arena.Live--;
    Arena.Bytes -= size;
    ArenaGive(h, PoolClassOf(size));
    return EFI_SUCCESS;
  }
  return FreeLargePool(Buffer);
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
  Arena = PoolArena{};
  void *arena =
      mmap(nullptr, PoolArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena != MAP_FAILED) {
    Arena.Base = Arena.Next = reinterpret_cast<uintptr_t>(arena);
    Arena.End = Arena.Base + PoolArenaBytes;
  }
  M->Base = o.MemoryBase;
  M->End = o.MemoryBase + o.MemorySize;
  M->AllocatableEnd = M->End - (FirmwarePages << EFI_PAGE_SHIFT);
  UINT64 at = M->AllocatableEnd;
  M->Map.push_back({M->Base, (M->AllocatableEnd - M->Base) >> EFI_PAGE_SHIFT, EfiConventionalMemory, RamAttributes});
  M->Map.push_back({at, FirmwareCodePages, EfiBootServicesCode, RamAttributes});
  at += FirmwareCodePages << EFI_PAGE_SHIFT;
  M->Map.push_back({at, FirmwarePoolPages, EfiBootServicesData, RamAttributes});
  at += FirmwarePoolPages << EFI_PAGE_SHIFT;
  M->Map.push_back({at, RuntimeCodePages, EfiRuntimeServicesCode, RamAttributes | EFI_MEMORY_RUNTIME});
  at += RuntimeCodePages << EFI_PAGE_SHIFT;
  M->Map.push_back({at, RuntimeDataPages, EfiRuntimeServicesData, RamAttributes | EFI_MEMORY_RUNTIME});
  return true;
}

void HostMemoryShutdown() {
  if (M == nullptr) return;
  M->Pool.ForEach([](void *p) { free(p); });
  if (Arena.Base != 0) {
#ifdef HOST_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(Arena.Base), Arena.Next - Arena.Base);
#endif
    munmap(reinterpret_cast<void *>(Arena.Base), PoolArenaBytes);
  }
#ifdef HOST_ASAN
  for (auto &[start, bytes] : M->Poisoned) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(start), bytes);
#endif
  munmap(M->Mapping, M->End - M->Base);
  delete M;
  M = nullptr;
  Arena = PoolArena{};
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
  return {Arena.Live + M->Pool.Size(), Arena.Bytes};
}

void HostMemoryMapTouch() {
  if (M != nullptr) ++M->MapKey;
}
