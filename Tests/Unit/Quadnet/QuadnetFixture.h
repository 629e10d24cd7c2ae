// A running simulated firmware per test with the pool counted, a way to make
// pool allocations fail, and address helpers for the IPv4 driver's tests.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/HostFirmware.h>
#include <Tests/Unit/Common/PoolFailures.h>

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
  void FailPoolAfter(UINTN Budget) { PoolFailures::FailAfter(Budget); }
  void StopFailing() { PoolFailures::Stop(); }

  UINTN PoolAtStart = 0;

};
