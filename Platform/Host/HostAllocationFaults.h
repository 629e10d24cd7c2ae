// Allocation failures on purpose: the boot services' AllocatePool and
// AllocatePages are wrapped so that chosen calls fail with
// EFI_OUT_OF_RESOURCES, either the n-th call or each call at random with a
// seeded rate. The wrappers also count the pages granted and not yet freed,
// so a caller can check that a failed operation left nothing behind.
#pragma once

#include <Uefi.h>

struct HostAllocationFaultPlan {
  // The n-th allocation (1 is the first after Start) fails; 0: none does.
  UINT64 FailAt = 0;
  // Every allocation fails with this chance, drawn from Seed.
  UINT32 RatePerMillion = 0;
  UINT64 Seed = 1;
  // Which services the plan applies to; both are counted either way.
  bool Pool = true;
  bool Pages = true;
};

struct HostAllocationFaultStats {
  UINT64 Calls = 0;             // allocations seen since Start
  UINT64 Failed = 0;            // of those, refused on purpose
  UINT64 PagesOutstanding = 0;  // pages granted through the wrapper, not freed
};

// Wraps the services of gBS (once) and begins the plan; calling it again
// replaces the plan and restarts the call count, keeping the page count.
void HostAllocationFaultsStart(const HostAllocationFaultPlan &Plan);
// Failures stop; the wrappers stay and keep counting pages.
void HostAllocationFaultsPause();
// Puts the real services back and forgets the counts.
void HostAllocationFaultsStop();
HostAllocationFaultStats HostAllocationFaultsStats();
