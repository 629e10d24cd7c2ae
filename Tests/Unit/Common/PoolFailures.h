// Makes the simulated firmware's pool refuse allocations once a budget is
// spent, so that a test can walk every failure point of a creating routine.
#pragma once

#include <Library/UefiBootServicesTableLib.h>

class PoolFailures {
 public:
  // From now on the pool grants Budget more allocations, then refuses all.
  static void FailAfter(UINTN Budget) {
    if (RealAllocatePool == nullptr) {
      RealAllocatePool = gBS->AllocatePool;
      gBS->AllocatePool = CountedAllocatePool;
    }
    Remaining = Budget;
  }
  static void Stop() {
    if (RealAllocatePool != nullptr) {
      gBS->AllocatePool = RealAllocatePool;
      RealAllocatePool = nullptr;
    }
  }

 private:
  static EFI_STATUS EFIAPI CountedAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    if (Remaining == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    Remaining--;
    return RealAllocatePool(Type, Size, Buffer);
  }
  static inline EFI_ALLOCATE_POOL RealAllocatePool = nullptr;
  static inline UINTN Remaining = 0;
};
