// The base of every fixture that runs the simulated firmware: a firmware per
// test, started with FirmwareOptions, whose pool must be back at the count taken
// when the fixture was set up by the time the test ends; and pool failures a
// test can switch on. A fixture that installs services holding pool for as
// long as the firmware runs counts again once they are in (CountPool), and
// removes what it added before this base's TearDown checks.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Tests/Unit/Common/PoolFailures.h>

#include <gtest/gtest.h>

class PoolCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFirmware(); }
  void TearDown() override { StopFirmware(); }

  void StartFirmware() {
    St = HostFirmwareStart(FirmwareOptions);
    ASSERT_NE(St, nullptr);
    Bs = St->BootServices;
    Rt = St->RuntimeServices;
    CountPool();
  }
  // A test that stopped the firmware itself has nothing left to check; once
  // the boot services are exited, what the pool holds is the kernel's.
  void StopFirmware() {
    StopFailing();
    if (!HostFirmwareRunning()) {
      return;
    }
    if (!HostBootServicesExited()) {
      EXPECT_EQ(HostPoolOutstanding().Count, PoolAtStart) << "pool allocations left behind";
    }
    HostFirmwareStop();
  }
  void RestartFirmware() {
    StopFirmware();
    StartFirmware();
  }

  // The pool in use now is where the test must leave it.
  void CountPool() { PoolAtStart = HostPoolOutstanding().Count; }
  // Pool blocks held beyond that count.
  UINTN PoolInUse() const { return HostPoolOutstanding().Count - PoolAtStart; }

  // From now on the pool grants Budget more allocations, then refuses all.
  void FailPoolAfter(UINTN Budget) { PoolFailures::FailAfter(Budget); }
  void StopFailing() { PoolFailures::Stop(); }

  HostFirmwareOptions FirmwareOptions;
  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_RUNTIME_SERVICES *Rt = nullptr;
  UINTN PoolAtStart = 0;
};
