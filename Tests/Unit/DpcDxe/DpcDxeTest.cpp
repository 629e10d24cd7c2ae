// The deferred-procedure support driver on a firmware without the protocol,
// as U-Boot is: order and levels of a dispatch, work queued while one runs,
// more entries than one batch, and the firmware's own protocol kept.
#include <gtest/gtest.h>

#include "DpcDxe.h"
#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/HostProtocols.h"

#include <Library/UefiBootServicesTableLib.h>

#include <string>
#include <vector>

namespace {

// Queues numbered procedures with the driver's protocol and checks which of them ran, in what
// order and at which task priority level. SetUp takes out the simulated firmware's own protocol,
// starts the driver and keeps the protocol it installed; Queue and Dispatch go through that one. A
// procedure receives nothing but a context pointer, so the number travels in the pointer and the
// result goes to the fixture's Record through gRecord, which has to be set before anything is
// dispatched.
struct Record {
  std::vector<std::pair<int, EFI_TPL>> Runs;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
};
// Points at the running fixture's R and is cleared in TearDown, so Note must not run outside a
// test.
Record *gRecord = nullptr;

EFI_TPL CurrentTpl() {
  // RaiseTPL returns the level it replaces, which is how the current one is read. Raising to the
  // highest level is valid from any level, and the restore puts the old one back at once.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

VOID EFIAPI Note(VOID *Context) {
  gRecord->Runs.push_back({static_cast<int>(reinterpret_cast<UINTN>(Context)), CurrentTpl()});
}

// Queues number 100 + its own at TPL_NOTIFY while it runs.
VOID EFIAPI Chain(VOID *Context) {
  // Noted before the follow-up is queued: context 1 records 1 and later shows up again as 101.
  Note(Context);
  auto Next = reinterpret_cast<VOID *>(reinterpret_cast<UINTN>(Context) + 100);
  EXPECT_EQ(gRecord->Dpc->QueueDpc(gRecord->Dpc, TPL_NOTIFY, Note, Next), EFI_SUCCESS);
}

VOID *Number(int N) { return reinterpret_cast<VOID *>(static_cast<UINTN>(N)); }

class DpcDxeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(HostFirmwareStart(), nullptr);
    gRecord = &R;
    // The simulated firmware has its own; the driver is for firmware without.
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiDpcProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
    // With exactly one handle, Handles[0] is known to be the one that carries HostDpc().
    ASSERT_EQ(Count, 1u);
    // Has to happen before StartDriver, because the driver answers EFI_ALREADY_STARTED when it
    // finds a protocol in place.
    ASSERT_EQ(gBS->UninstallProtocolInterface(Handles[0], &gEfiDpcProtocolGuid, HostDpc()), EFI_SUCCESS);
    gBS->FreePool(Handles);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    VOID *Interface = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    R.Dpc = static_cast<EFI_DPC_PROTOCOL *>(Interface);
    // Makes sure the tests exercise the driver's protocol and not the simulated firmware's.
    ASSERT_NE(R.Dpc, HostDpc());
  }
  void TearDown() override {
    gRecord = nullptr;
    HostFirmwareStop();
  }
  static EFI_STATUS StartDriver() {
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status = HostLoadImage(DpcDxeEntry, nullptr, &Image);
    return Status == EFI_SUCCESS ? HostStartImage(Image) : Status;
  }
  EFI_STATUS Queue(EFI_TPL Tpl, int N, EFI_DPC_PROCEDURE Procedure = Note) {
    return R.Dpc->QueueDpc(R.Dpc, Tpl, Procedure, Number(N));
  }
  EFI_STATUS Dispatch() { return R.Dpc->DispatchDpc(R.Dpc); }
  Record R;
};

TEST_F(DpcDxeTest, HigherLevelsFirstEachInQueueOrderAtItsLevel) {
  ASSERT_EQ(Queue(TPL_CALLBACK, 1), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_NOTIFY, 2), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_CALLBACK, 3), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_APPLICATION, 4), EFI_SUCCESS);
  // Queueing alone runs nothing; the procedures wait for the dispatch.
  EXPECT_TRUE(R.Runs.empty());
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // 2 overtakes 1 by its level, while 1 and 3 share a level and keep their queue order.
  std::vector<std::pair<int, EFI_TPL>> Want = {
      {2, TPL_NOTIFY}, {1, TPL_CALLBACK}, {3, TPL_CALLBACK}, {4, TPL_APPLICATION}};
  EXPECT_EQ(R.Runs, Want);
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
}

TEST_F(DpcDxeTest, NothingBelowTheCallersLevelRuns) {
  ASSERT_EQ(Queue(TPL_APPLICATION, 1), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_NOTIFY, 2), EFI_SUCCESS);
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // Number 1 is still queued here, but at TPL_APPLICATION, below the caller's TPL_CALLBACK, so
  // this dispatch finds nothing it may run.
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
  gBS->RestoreTPL(Old);
  std::vector<std::pair<int, EFI_TPL>> Want = {{2, TPL_NOTIFY}};
  EXPECT_EQ(R.Runs, Want);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  Want.push_back({1, TPL_APPLICATION});
  EXPECT_EQ(R.Runs, Want);
}

TEST_F(DpcDxeTest, WorkQueuedDuringADispatchRunsInIt) {
  ASSERT_EQ(Queue(TPL_CALLBACK, 1, Chain), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_CALLBACK, 2), EFI_SUCCESS);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // 101 is queued last but at TPL_NOTIFY, so it runs before 2, which has been waiting at
  // TPL_CALLBACK.
  std::vector<std::pair<int, EFI_TPL>> Want = {{1, TPL_CALLBACK}, {101, TPL_NOTIFY}, {2, TPL_CALLBACK}};
  EXPECT_EQ(R.Runs, Want);
}

// More than one batch of entries, queued from a notification as the
// network drivers do, all run in order; the entries are reused after.
TEST_F(DpcDxeTest, ManyEntriesAllRunInOrder) {
  for (int Round = 0; Round < 2; ++Round) {
    R.Runs.clear();
    EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
    for (int N = 0; N < 200; ++N) ASSERT_EQ(Queue(TPL_CALLBACK, N), EFI_SUCCESS);
    // The level has to drop before the dispatch: at TPL_NOTIFY the entries queued at TPL_CALLBACK
    // would stay where they are.
    gBS->RestoreTPL(Old);
    EXPECT_EQ(Dispatch(), EFI_SUCCESS);
    ASSERT_EQ(R.Runs.size(), 200u);
    for (int N = 0; N < 200; ++N) EXPECT_EQ(R.Runs[N].first, N);
  }
}

TEST_F(DpcDxeTest, BadArgumentsAndASecondDriver) {
  // One below the lowest level and one above the highest.
  EXPECT_EQ(Queue(TPL_APPLICATION - 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Queue(TPL_HIGH_LEVEL + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Dpc->QueueDpc(R.Dpc, TPL_CALLBACK, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The refused calls left no entry behind.
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(StartDriver(), EFI_ALREADY_STARTED);
}

}  // namespace
