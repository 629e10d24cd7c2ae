// A running simulated firmware per test, with the pool counted at the start
// and checked at the end, and pool failures a test can switch on.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Tests/Unit/Common/PoolFailures.h>

#include <gtest/gtest.h>

class PoolCheckedTest : public ::testing::Test {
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
