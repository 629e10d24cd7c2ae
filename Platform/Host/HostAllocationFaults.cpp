/*
 * Replaces three boot services with wrappers that may refuse an allocation and otherwise pass the
 * call to the saved originals. One shared state holds the originals, the plan, the counts and the
 * page ranges still granted. Start must come first, since the wrappers call through the saved
 * pointers. Pausing only stops the refusals, while stopping restores the originals and clears the
 * state.
 */
#include "HostAllocationFaults.h"

#include <Library/UefiBootServicesTableLib.h>

#include <map>

namespace {

struct FaultState {
  EFI_ALLOCATE_POOL RealPool = nullptr;
  EFI_ALLOCATE_PAGES RealPages = nullptr;
  EFI_FREE_PAGES RealFreePages = nullptr;
  HostAllocationFaultPlan Plan;
  bool Active = false;
  UINT64 Random = 1;
  HostAllocationFaultStats Stats;
  std::map<EFI_PHYSICAL_ADDRESS, UINTN> Granted;
};

FaultState &State() {
  static FaultState S;
  return S;
}

UINT64 NextRandom(UINT64 &X) {
  // xorshift64*: the sequence depends on the seed alone, so a run replays.
  X ^= X >> 12;
  X ^= X << 25;
  X ^= X >> 27;
  return X * 2685821657736338717ull;
}

// Counts every call, even while paused. FailAt is compared with this common count, so pool and
// page requests share one numbering. The generator advances only for calls the plan applies to.
bool ShouldFail(bool Applies) {
  FaultState &S = State();
  UINT64 Call = ++S.Stats.Calls;
  if (!S.Active || !Applies) return false;
  bool Fail = S.Plan.FailAt != 0 && Call == S.Plan.FailAt;
  if (S.Plan.RatePerMillion != 0 && NextRandom(S.Random) % 1000000 < S.Plan.RatePerMillion) Fail = true;
  if (Fail) {
    ++S.Stats.Failed;
  }
  return Fail;
}

EFI_STATUS EFIAPI FaultyAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (ShouldFail(State().Plan.Pool)) return EFI_OUT_OF_RESOURCES;
  return State().RealPool(Type, Size, Buffer);
}

EFI_STATUS EFIAPI FaultyAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS *Memory) {
  if (ShouldFail(State().Plan.Pages)) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = State().RealPages(Type, MemoryType, Pages, Memory);
  if (Status == EFI_SUCCESS) {
    State().Granted[*Memory] = Pages;
    State().Stats.PagesOutstanding += Pages;
  }
  return Status;
}

EFI_STATUS EFIAPI CountedFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EFI_STATUS Status = State().RealFreePages(Memory, Pages);
  if (Status != EFI_SUCCESS) return Status;
  // Callers may free part of a grant, or pages granted before the wrapper.
  auto &Granted = State().Granted;
  // Finds the grant at or below Memory. With 8 pages granted at 0x10000, freeing 2 at 0x12000
  // leaves 2 pages at 0x10000 and 4 at 0x14000, and lowers the outstanding count by 2.
  auto It = Granted.upper_bound(Memory);
  if (It == Granted.begin()) return Status;
  --It;
  EFI_PHYSICAL_ADDRESS Start = It->first;
  UINTN Held = It->second;
  UINT64 End = Start + (static_cast<UINT64>(Held) << EFI_PAGE_SHIFT);
  if (Memory >= End) return Status;
  UINT64 FreeEnd = Memory + (static_cast<UINT64>(Pages) << EFI_PAGE_SHIFT);
  if (FreeEnd > End) FreeEnd = End;
  Granted.erase(It);
  if (Memory > Start) Granted[Start] = static_cast<UINTN>((Memory - Start) >> EFI_PAGE_SHIFT);
  if (FreeEnd < End) Granted[FreeEnd] = static_cast<UINTN>((End - FreeEnd) >> EFI_PAGE_SHIFT);
  State().Stats.PagesOutstanding -= (FreeEnd - Memory) >> EFI_PAGE_SHIFT;
  return Status;
}

}  // namespace

void HostAllocationFaultsStart(const HostAllocationFaultPlan &Plan) {
  FaultState &S = State();
  // A saved pointer means the wrappers are already in place. Saving again would record the
  // wrappers as the originals, and they would call themselves without end.
  if (S.RealPool == nullptr) {
    S.RealPool = gBS->AllocatePool;
    S.RealPages = gBS->AllocatePages;
    S.RealFreePages = gBS->FreePages;
    gBS->AllocatePool = FaultyAllocatePool;
    gBS->AllocatePages = FaultyAllocatePages;
    gBS->FreePages = CountedFreePages;
  }
  S.Plan = Plan;
  S.Active = true;
  // Xorshift stays at zero forever once its state is zero, so seed 0 becomes 1.
  S.Random = Plan.Seed != 0 ? Plan.Seed : 1;
  S.Stats.Calls = 0;
  S.Stats.Failed = 0;
}

void HostAllocationFaultsPause() { State().Active = false; }

void HostAllocationFaultsStop() {
  FaultState &S = State();
  if (S.RealPool != nullptr) {
    gBS->AllocatePool = S.RealPool;
    gBS->AllocatePages = S.RealPages;
    gBS->FreePages = S.RealFreePages;
  }
  S = FaultState();
}

HostAllocationFaultStats HostAllocationFaultsStats() { return State().Stats; }
