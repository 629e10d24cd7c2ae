// A running simulated firmware per test with the pool counted, a way to make
// pool allocations fail, and address helpers for the IPv4 driver's tests.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/HostFirmware.h>

#include <gtest/gtest.h>

#include <cstdint>

// Host-order address from dotted parts.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return (A << 24) | (B << 16) | (C << 8) | D; }

class QuadnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(HostFirmwareStart({}), nullptr);
    PoolAtStart = HostPoolOutstanding().Count;
  }
  void TearDown() override {
    StopFailing();
    EXPECT_EQ(HostPoolOutstanding().Count, PoolAtStart) << "pool allocations left behind";
    HostFirmwareStop();
  }

  // From now on the pool grants Budget more allocations, then refuses all.
  void FailPoolAfter(UINTN Budget) {
    if (RealAllocatePool == nullptr) {
      RealAllocatePool = gBS->AllocatePool;
      gBS->AllocatePool = CountedAllocatePool;
    }
    Remaining = Budget;
  }
  void StopFailing() {
    if (RealAllocatePool != nullptr) {
      gBS->AllocatePool = RealAllocatePool;
      RealAllocatePool = nullptr;
    }
  }

  UINTN PoolAtStart = 0;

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
