// Timers on the virtual clock, WaitForEvent and Stall.
#include "HostFirmwareFixture.h"

#include <poll.h>
#include <unistd.h>

#include <functional>

namespace {

using TimerTest = HostFirmwareTest;

// Collects the clock reading of each notification, so tests can check when a timer fired as well
// as how often. It has to outlive the timer that uses it as context.
struct Firings {
  std::vector<UINT64> At;
};

VOID EFIAPI RecordFiring(EFI_EVENT, VOID *Context) { static_cast<Firings *>(Context)->At.push_back(HostClockNow()); }

TEST_F(TimerTest, PeriodicTimerFiresOncePerPeriodAtItsTimesAndStopsOnCancelAndClose) {
  Firings f;
  EFI_EVENT t = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordFiring, &f);
  ASSERT_EQ(Bs->SetTimer(t, TimerPeriodic, 10 * Ms), EFI_SUCCESS);
  HostClockAdvance(95 * Ms);  // one long step: no burst, no loss
  // Due at 10, 20 and so on up to 90 ms; the tenth firing at 100 ms is still ahead. Each one sees
  // its own due time on the clock, not the 95 ms the advance ends at.
  ASSERT_EQ(f.At.size(), 9u);
  for (UINTN i = 0; i < f.At.size(); ++i) EXPECT_EQ(f.At[i], (i + 1) * 10 * Ms);
  EXPECT_EQ(HostClockNow(), 95 * Ms);
  // From 95 to 145 ms in single steps, which adds the firings at 100, 110, 120, 130 and 140 ms.
  for (int i = 0; i < 50; ++i) HostClockAdvance(1 * Ms);  // many short steps
  EXPECT_EQ(f.At.size(), 14u);
  EXPECT_EQ(f.At.back(), 140 * Ms);

  ASSERT_EQ(Bs->SetTimer(t, TimerCancel, 0), EFI_SUCCESS);
  HostClockAdvance(100 * Ms);
  EXPECT_EQ(f.At.size(), 14u);

  // Re-armed, then closed.
  Bs->SetTimer(t, TimerPeriodic, 0);  // every tick: 10 ms
  HostClockAdvance(30 * Ms);
  EXPECT_EQ(f.At.size(), 17u);
  // Closing an armed timer must also disarm it, otherwise the callback would still run during the
  // next advance.
  Bs->CloseEvent(t);
  HostClockAdvance(100 * Ms);
  EXPECT_EQ(f.At.size(), 17u);
}

TEST_F(TimerTest, RelativeTimerPolledWithCheckEventSignalsOnceAtItsTime) {
  // With no notification function the event only holds a signalled state, which CheckEvent reports
  // and clears.
  EFI_EVENT t = MakeEvent(EVT_TIMER, 0, nullptr, nullptr);
  ASSERT_EQ(Bs->SetTimer(t, TimerRelative, 50 * Ms), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(t), EFI_NOT_READY);
  // One clock unit before the due time, to pin the exact boundary.
  HostClockAdvance(50 * Ms - 1);
  EXPECT_EQ(Bs->CheckEvent(t), EFI_NOT_READY);
  HostClockAdvance(1);
  EXPECT_EQ(Bs->CheckEvent(t), EFI_SUCCESS);
  // The successful check consumed the signal, and a relative timer does not arm itself again.
  EXPECT_EQ(Bs->CheckEvent(t), EFI_NOT_READY);
  HostClockAdvance(1000 * Ms);
  EXPECT_EQ(Bs->CheckEvent(t), EFI_NOT_READY);

  // Setting it again moves the trigger time.
  Bs->SetTimer(t, TimerRelative, 20 * Ms);
  HostClockAdvance(10 * Ms);
  // Armed again after 10 ms, so it is due at 30 ms, not 20. At 25 ms it must still be quiet, and 5
  // ms later it is ready.
  Bs->SetTimer(t, TimerRelative, 20 * Ms);
  HostClockAdvance(15 * Ms);
  EXPECT_EQ(Bs->CheckEvent(t), EFI_NOT_READY);
  HostClockAdvance(5 * Ms);
  EXPECT_EQ(Bs->CheckEvent(t), EFI_SUCCESS);

  EFI_EVENT plain = MakeEvent(0, 0, nullptr, nullptr);
  // An event created without EVT_TIMER cannot be given a trigger time.
  EXPECT_EQ(Bs->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SetTimer(t, (EFI_TIMER_DELAY)3, 1), EFI_INVALID_PARAMETER);
  Bs->CloseEvent(plain);
  Bs->CloseEvent(t);
}

// Several events share one log through this context, so the log shows the order across timers.
struct Named {
  NotifyLog *Log;
  const char *Name;
};

// Adds entries such as "early@10", with the clock in whole milliseconds at the moment the callback
// runs.
VOID EFIAPI LogTimeAndName(EFI_EVENT, VOID *Context) {
  auto *n = static_cast<Named *>(Context);
  n->Log->Entries.push_back(std::string(n->Name) + "@" + std::to_string(HostClockNow() / Ms));
}

struct Rearm {
  NotifyLog *Log;
  EFI_EVENT Other;
};

// Arms another timer from inside a notification, while the clock is still in the middle of an
// advance.
VOID EFIAPI RearmOther(EFI_EVENT, VOID *Context) {
  auto *r = static_cast<Rearm *>(Context);
  r->Log->Entries.push_back("first@" + std::to_string(HostClockNow() / Ms));
  gBS->SetTimer(r->Other, TimerRelative, 5 * Ms);
}

TEST_F(TimerTest, TimersDueInOneAdvanceFireInTimeOrderAndSeeTheirOwnTime) {
  NotifyLog log;
  Named late{&log, "late"}, early{&log, "early"}, tieA{&log, "tieA"}, tieB{&log, "tieB"}, second{&log, "second"};
  EFI_EVENT l = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogTimeAndName, &late);
  EFI_EVENT e = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogTimeAndName, &early);
  EFI_EVENT a = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogTimeAndName, &tieA);
  EFI_EVENT b = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogTimeAndName, &tieB);
  EFI_EVENT s = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogTimeAndName, &second);
  // The timer in s is not armed here; only the callback of f gives it a due time.
  Rearm rearm{&log, s};
  EFI_EVENT f = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RearmOther, &rearm);
  Bs->SetTimer(l, TimerRelative, 30 * Ms);
  Bs->SetTimer(e, TimerRelative, 10 * Ms);
  Bs->SetTimer(a, TimerRelative, 20 * Ms);
  Bs->SetTimer(b, TimerRelative, 20 * Ms);
  Bs->SetTimer(f, TimerRelative, 12 * Ms);
  // All of this happens in one step. The callback at 12 ms arms s for 17 ms, so the advance has to
  // look for due timers again after each firing and not work from a list made at the start.
  HostClockAdvance(40 * Ms);
  // Same trigger time: armed first, fired first, whatever the level.
  EXPECT_EQ(log.Text(), "early@10 first@12 second@17 tieA@20 tieB@20 late@30");
  for (EFI_EVENT x : {l, e, a, b, s, f}) Bs->CloseEvent(x);
}

TEST_F(TimerTest, TimerNotificationsWaitWhileTheLevelIsRaised) {
  NotifyLog log;
  Named cb{&log, "callback"}, nt{&log, "notify"};
  EFI_EVENT c = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogTimeAndName, &cb);
  EFI_EVENT n = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogTimeAndName, &nt);
  Bs->SetTimer(c, TimerRelative, 10 * Ms);
  Bs->SetTimer(n, TimerRelative, 20 * Ms);
  // Blocks notifications at TPL_CALLBACK but lets those at TPL_NOTIFY through, so the later timer
  // runs first.
  EFI_TPL old = Bs->RaiseTPL(TPL_CALLBACK);
  HostClockAdvance(30 * Ms);
  EXPECT_EQ(log.Text(), "notify@20");
  Bs->RestoreTPL(old);
  // The held-back callback was due at 10 ms but runs when the level drops, and it reads the clock
  // as it is then, at 30 ms.
  EXPECT_EQ(log.Text(), "notify@20 callback@30");

  // With interrupts off nothing fires until the level drops.
  log.Entries.clear();
  // The clock stands at 30 ms, so this is due at 40. The advance ends at 45, and that is the time
  // the delayed callback logs.
  Bs->SetTimer(n, TimerRelative, 10 * Ms);
  old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  HostClockAdvance(15 * Ms);
  EXPECT_EQ(log.Text(), "");
  Bs->RestoreTPL(old);
  EXPECT_EQ(log.Text(), "notify@45");
  Bs->CloseEvent(c);
  Bs->CloseEvent(n);
}

TEST_F(TimerTest, WaitForEventAdvancesToTheFirstTimerAndReportsItsIndex) {
  EFI_EVENT slow = MakeEvent(EVT_TIMER, 0, nullptr, nullptr);
  EFI_EVENT fast = MakeEvent(EVT_TIMER, 0, nullptr, nullptr);
  Bs->SetTimer(slow, TimerRelative, 5000 * Ms);
  Bs->SetTimer(fast, TimerRelative, 2000 * Ms);
  EFI_EVENT both[] = {slow, fast};
  // A value no call can return, so an index that was not written shows up.
  UINTN index = 99;
  ASSERT_EQ(Bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The virtual clock jumps straight to the earliest due time, without really waiting.
  EXPECT_EQ(HostClockNow(), 2000 * Ms);
  // The first wait consumed the signal of fast, so this one has to go on to the slow timer.
  ASSERT_EQ(Bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(HostClockNow(), 5000 * Ms);

  // Already signalled: no time passes.
  Bs->SignalEvent(fast);
  ASSERT_EQ(Bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(HostClockNow(), 5000 * Ms);

  // Nothing can ever signal them: the wait ends instead of hanging.
  EXPECT_EQ(Bs->WaitForEvent(2, both, &index), EFI_TIMEOUT);

  NotifyLog log;
  LoggedNotify n{&log, "n"};
  EFI_EVENT notifying = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n);
  EFI_EVENT mixed[] = {slow, notifying};
  EXPECT_EQ(Bs->WaitForEvent(2, mixed, &index), EFI_INVALID_PARAMETER);
  // On an unsuitable event, the index names the offender: slow at 0 is acceptable, the event with
  // a notification function at 1 is not.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Bs->WaitForEvent(0, mixed, &index), EFI_INVALID_PARAMETER);
  // Waiting is only allowed at the application level, so any raised level is refused.
  EFI_TPL old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Bs->WaitForEvent(1, both, &index), EFI_UNSUPPORTED);
  Bs->RestoreTPL(old);
  for (EFI_EVENT e : {slow, fast, notifying}) Bs->CloseEvent(e);
}

TEST_F(TimerTest, WaitForEventGivesUpWhenOnlyUnrelatedTimersRun) {
  Firings f;
  EFI_EVENT tick = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordFiring, &f);
  // Keeps a due time ahead at all times, so the wait cannot end for lack of timers and has to stop
  // at the limit on virtual time.
  Bs->SetTimer(tick, TimerPeriodic, 1000 * Ms);
  EFI_EVENT never = MakeEvent(0, 0, nullptr, nullptr);
  UINTN index;
  EXPECT_EQ(Bs->WaitForEvent(1, &never, &index), EFI_TIMEOUT);
  EXPECT_GE(HostClockNow(), FirmwareOptions.VirtualWaitLimit);
  // The unrelated timer kept running during the wait, once for each full second that passed.
  EXPECT_EQ(f.At.size(), HostClockNow() / (1000 * Ms));
  Bs->CloseEvent(tick);
  Bs->CloseEvent(never);
}

TEST_F(TimerTest, StallMovesTheVirtualClockAndLetsTimersFire) {
  Firings f;
  EFI_EVENT t = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordFiring, &f);
  Bs->SetTimer(t, TimerPeriodic, 1 * Ms);
  // Stall takes microseconds and the clock counts units of 100 ns: 2500 becomes 25000. The timer
  // is due at 1 and 2 ms; 3 ms is not reached.
  ASSERT_EQ(Bs->Stall(2500), EFI_SUCCESS);
  EXPECT_EQ(HostClockNow(), 25000u);
  EXPECT_EQ(f.At.size(), 2u);
  Bs->CloseEvent(t);
}

TEST_F(TimerTest, IdleHandlersRunWhileWaiting) {
  EFI_EVENT e = MakeEvent(0, 0, nullptr, nullptr);
  int calls = 0;
  // Registered with -1 in place of a descriptor. The third run signals the event, which is the
  // only thing that can end the wait successfully.
  UINTN id = HostIdleAdd(-1, [&] {
    if (++calls == 3) gBS->SignalEvent(e);
  });
  EFI_EVENT t = MakeEvent(EVT_TIMER, 0, nullptr, nullptr);
  Bs->SetTimer(t, TimerPeriodic, 10 * Ms);
  UINTN index;
  EXPECT_EQ(Bs->WaitForEvent(1, &e, &index), EFI_SUCCESS);
  EXPECT_EQ(calls, 3);
  // The handler refers to locals of this test, so it is removed before they go away.
  HostIdleRemove(id);
  EXPECT_TRUE(HostRunUntil([&] { return Bs->CheckEvent(t) == EFI_SUCCESS; }, 100 * Ms));
  Bs->CloseEvent(t);
  Bs->CloseEvent(e);
}

}  // namespace

namespace {

class RealClockTest : public HostFirmwareTest {
 protected:
  void SetUp() override {
    // Set before the base class does its setup, so that the firmware starts with the real clock.
    FirmwareOptions.VirtualClock = false;
    HostFirmwareTest::SetUp();
  }
};

TEST_F(RealClockTest, TimersFollowTheMonotonicClockWithoutCatchingUp) {
  EFI_EVENT once = MakeEvent(EVT_TIMER, 0, nullptr, nullptr);
  Bs->SetTimer(once, TimerRelative, 20 * Ms);
  UINT64 start = HostClockNow();
  UINTN index;
  ASSERT_EQ(Bs->WaitForEvent(1, &once, &index), EFI_SUCCESS);
  EXPECT_GE(HostClockNow() - start, 20 * Ms);

  // A late periodic timer fires once, not once for every period it missed.
  Firings f;
  EFI_EVENT tick = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordFiring, &f);
  Bs->SetTimer(tick, TimerPeriodic, 2 * Ms);
  // Sleeps through about 25 periods of 2 ms. Without a call into the firmware none of them is
  // noticed.
  usleep(50000);
  EXPECT_TRUE(f.At.empty());  // nothing polled the clock
  EFI_TPL old = Bs->RaiseTPL(TPL_CALLBACK);
  Bs->RestoreTPL(old);  // the level drops: the timer interrupt is taken
  // On the virtual clock every period is delivered; on the real one the missed periods collapse
  // into a single firing.
  EXPECT_EQ(f.At.size(), 1u);
  Bs->CloseEvent(tick);
  Bs->CloseEvent(once);
}

// The procedure and the notification do nothing, so a firing recorded below can only come from the
// timer.
VOID EFIAPI NoProcedure(VOID *) {}
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

// Each of these services does what a raise to TPL_HIGH_LEVEL and a restore
// would, so a timer that came due while nothing polled the clock is taken.
TEST_F(RealClockTest, ServicesThatRestoreTheLevelTakeADueTimer) {
  EFI_DPC_PROTOCOL *dpc = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&dpc)), EFI_SUCCESS);
  EFI_EVENT plain = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NoNotify, nullptr);
  // A GUID meant to match no protocol. The lookup's result is ignored, because only the timer
  // taken along the way matters.
  static const EFI_GUID none = {0x5e1d3a7c, 0x0b4f, 0x4d2e, {0x9a, 0x61, 0x2c, 0x7e, 0x13, 0x88, 0x4f, 0xd0}};
  // The order of the entries matters: the first DispatchDpc follows the case that queues a
  // procedure, and the second then runs with the queue empty.
  struct Case {
    const char *Service;
    std::function<void()> Call;
  } cases[] = {
      {"SignalEvent", [&] { Bs->SignalEvent(plain); }},
      {"QueueDpc", [&] { dpc->QueueDpc(dpc, TPL_HIGH_LEVEL, NoProcedure, nullptr); }},
      {"DispatchDpc", [&] { dpc->DispatchDpc(dpc); }},
      {"DispatchDpc with nothing queued", [&] { dpc->DispatchDpc(dpc); }},
      {"LocateProtocol",
       [&] {
         VOID *found;
         Bs->LocateProtocol(&none, nullptr, &found);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Service);
    Firings f;
    // Each case gets a fresh timer and record, so a firing can be credited to that one service.
    EFI_EVENT t = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordFiring, &f);
    Bs->SetTimer(t, TimerRelative, 1 * Ms);
    // 5 ms is well past the due time of 1 ms, yet nothing may be recorded until the service is
    // called.
    usleep(5000);
    EXPECT_TRUE(f.At.empty());
    c.Call();
    EXPECT_EQ(f.At.size(), 1u);
    Bs->CloseEvent(t);
  }
  Bs->CloseEvent(plain);
}

TEST_F(RealClockTest, AReadableIdleDescriptorWakesTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EFI_EVENT data = MakeEvent(0, 0, nullptr, nullptr);
  UINTN id = HostIdleAdd(fds[0], [&] {
    // Polls with a zero timeout before reading, so the handler cannot block if it is run while the
    // pipe is empty.
    pollfd p{fds[0], POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) == 1 && read(fds[0], &c, 1) == 1) gBS->SignalEvent(data);
  });
  // The byte is in the pipe before the wait begins. No timer is armed, so only the handler can
  // signal the event.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  UINTN index;
  EXPECT_EQ(Bs->WaitForEvent(1, &data, &index), EFI_SUCCESS);
  // Removed before the descriptors are closed, so the firmware is not left watching a closed or
  // reused number.
  HostIdleRemove(id);
  close(fds[0]);
  close(fds[1]);
  Bs->CloseEvent(data);
}

}  // namespace
