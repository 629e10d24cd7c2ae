// The deferred procedure call protocol.
#include "HostFirmwareFixture.h"

namespace {

// Checks in what order, and at which task priority level, deferred procedures run. A test queues
// RunProcedure with a Procedure as context, calls DispatchDpc and compares the shared NotifyLog,
// to which RunProcedure adds the name and level. QueueDpc only stores the work; DispatchDpc
// returns EFI_SUCCESS when something ran and EFI_NOT_FOUND when nothing could. Contexts are plain
// pointers to a test's locals, so the work has to be dispatched before they go out of scope.
class DpcTest : public HostFirmwareTest {
 protected:
  void SetUp() override {
    HostFirmwareTest::SetUp();
    ASSERT_EQ(Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)), EFI_SUCCESS);
    // The instance found through the protocol database must be the very one the host side hands
    // out.
    ASSERT_EQ(Dpc, HostDpc());
  }
  EFI_DPC_PROTOCOL *Dpc = nullptr;
};

struct Procedure {
  Procedure(NotifyLog *L, std::string N) : Log(L), Name(std::move(N)) {}
  NotifyLog *Log;
  std::string Name;
  // Has to be set only when Queue has entries; RunProcedure does not use it otherwise.
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  // Queued from inside this procedure.
  std::vector<std::pair<EFI_TPL, Procedure *>> Queue;
};

// Logs before queueing, so a procedure's own entry comes ahead of those of the work it adds.
VOID EFIAPI RunProcedure(VOID *Context) {
  auto *p = static_cast<Procedure *>(Context);
  p->Log->Entries.push_back(p->Name + "@" + std::to_string(TplNow()));
  for (auto &[tpl, next] : p->Queue) EXPECT_EQ(p->Dpc->QueueDpc(p->Dpc, tpl, RunProcedure, next), EFI_SUCCESS);
}

// Queued as A at 8, B at 16, C at 8, D at 16: level 16 empties first as B, D, then level 8 as A,
// C.
TEST_F(DpcTest, DispatchRunsHighestLevelFirstInQueueOrderEachAtItsLevel) {
  NotifyLog log;
  Procedure a{&log, "A"}, b{&log, "B"}, c{&log, "C"}, d{&log, "D"};
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, RunProcedure, &a), EFI_SUCCESS);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_NOTIFY, RunProcedure, &b), EFI_SUCCESS);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, RunProcedure, &c), EFI_SUCCESS);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_NOTIFY, RunProcedure, &d), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "");  // queueing runs nothing
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "B@16 D@16 A@8 C@8");
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
}

// The next procedure is chosen afresh after one returns. "first" adds "later" behind "sibling" at
// level 8 and "urgent" at 16, so "urgent" goes next, then "sibling", then "later".
TEST_F(DpcTest, ProceduresQueuedDuringDispatchRunInTheSameDispatch) {
  NotifyLog log;
  Procedure later{&log, "later"}, urgent{&log, "urgent"}, first{&log, "first"}, sibling{&log, "sibling"};
  first.Dpc = Dpc;
  first.Queue = {{TPL_CALLBACK, &later}, {TPL_NOTIFY, &urgent}};
  Dpc->QueueDpc(Dpc, TPL_CALLBACK, RunProcedure, &first);
  Dpc->QueueDpc(Dpc, TPL_CALLBACK, RunProcedure, &sibling);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "first@8 urgent@16 sibling@8 later@8");
}

struct FromNotify {
  EFI_DPC_PROTOCOL *Dpc;
  Procedure *Work;
};

// Runs at level 16 and only queues the work for level 8, leaving it to a later DispatchDpc.
VOID EFIAPI QueueFromNotify(EFI_EVENT, VOID *Context) {
  auto *f = static_cast<FromNotify *>(Context);
  f->Work->Log->Entries.push_back("notify@" + std::to_string(TplNow()));
  f->Dpc->QueueDpc(f->Dpc, TPL_CALLBACK, RunProcedure, f->Work);
}

TEST_F(DpcTest, DispatchRunsNothingBelowTheCallersLevel) {
  NotifyLog log;
  Procedure app{&log, "app"}, work{&log, "work"};
  Dpc->QueueDpc(Dpc, TPL_APPLICATION, RunProcedure, &app);
  EFI_TPL old = Bs->RaiseTPL(TPL_CALLBACK);
  // The queue is not empty: "app" waits at level 4, below the caller's 8, and stays queued for the
  // dispatch further down.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  Bs->RestoreTPL(old);
  EXPECT_EQ(log.Text(), "");

  // A completion notified at TPL_NOTIFY queues its work at TPL_CALLBACK.
  FromNotify f{Dpc, &work};
  EFI_EVENT e = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueFromNotify, &f);
  // The notification runs inside this call, because the test is back at level 4.
  Bs->SignalEvent(e);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "notify@16 work@8 app@4");
  Bs->CloseEvent(e);
}

TEST_F(DpcTest, QueueDpcValidatesItsArguments) {
  NotifyLog log;
  Procedure p{&log, "p"};
  // Accepted levels run from TPL_APPLICATION, 4, to TPL_HIGH_LEVEL, 31; 3 and 32 are the nearest
  // values outside.
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_APPLICATION - 1, RunProcedure, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, RunProcedure, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, &p), EFI_INVALID_PARAMETER);
  // Shows that the refused calls left nothing in the queue.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL, RunProcedure, &p), EFI_SUCCESS);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "p@31");
}

// Started at level 8, it returns at 16 without restoring the level, which the dispatcher must
// notice.
VOID EFIAPI ReturnRaisedProcedure(VOID *) { gBS->RaiseTPL(TPL_NOTIFY); }

using DpcDeathTest = DpcTest;

// EXPECT_DEATH runs its block in a child process, so the abort and the queued procedure do not
// touch this one.
TEST_F(DpcDeathTest, AProcedureReturningAtAnotherLevelAborts) {
  EXPECT_DEATH(
      {
        Dpc->QueueDpc(Dpc, TPL_CALLBACK, ReturnRaisedProcedure, nullptr);
        Dpc->DispatchDpc(Dpc);
      },
      "deferred procedure at TPL 8 returned at TPL 16");
}

}  // namespace
