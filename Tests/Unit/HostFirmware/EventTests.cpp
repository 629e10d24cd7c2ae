// Task priority levels, event notification order, groups and closing.
#include "HostFirmwareFixture.h"

#include <algorithm>

namespace {

using EventTest = HostFirmwareTest;

// Signals go out as A, B, C, D while the level is 16. Dropping to 4 first runs the level 16 ones,
// B and D, then the level 8 ones, A and C; within a level the order of signalling decides.
TEST_F(EventTest, PendingNotificationsRunOnRestoreHighestLevelFirstFifoWithinLevel) {
  NotifyLog log;
  LoggedNotify a{&log, "A"}, b{&log, "B"}, c{&log, "C"}, d{&log, "D"};
  EFI_EVENT ea = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &a);
  EFI_EVENT eb = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &b);
  EFI_EVENT ec = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &c);
  EFI_EVENT ed = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &d);

  EFI_TPL old = Bs->RaiseTPL(TPL_NOTIFY);
  // RaiseTPL returns the level it replaced, which is what RestoreTPL needs later.
  EXPECT_EQ(old, (EFI_TPL)TPL_APPLICATION);
  for (EFI_EVENT e : {ea, eb, ec, ed}) EXPECT_EQ(Bs->SignalEvent(e), EFI_SUCCESS);
  // Nothing runs at or below the running level, not even TPL_NOTIFY ones.
  EXPECT_EQ(log.Text(), "");
  Bs->RestoreTPL(old);
  EXPECT_EQ(log.Text(), "B@16 D@16 A@8 C@8");
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  for (EFI_EVENT e : {ea, eb, ec, ed}) Bs->CloseEvent(e);
}

// The level goes 4, 8, 31 and back. Restoring to 8 releases only what lies above 8, so "callback",
// which is itself at 8, waits for the restore to 4.
TEST_F(EventTest, RestoringToAnIntermediateLevelRunsOnlyTheLevelsAboveIt) {
  NotifyLog log;
  LoggedNotify low{&log, "callback"}, high{&log, "notify"};
  EFI_EVENT el = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &low);
  EFI_EVENT eh = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &high);
  EFI_TPL outer = Bs->RaiseTPL(TPL_CALLBACK);
  EFI_TPL inner = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  Bs->SignalEvent(el);
  Bs->SignalEvent(eh);
  Bs->RestoreTPL(inner);
  EXPECT_EQ(log.Text(), "notify@16");
  Bs->RestoreTPL(outer);
  EXPECT_EQ(log.Text(), "notify@16 callback@8");
  Bs->CloseEvent(el);
  Bs->CloseEvent(eh);
}

struct Chain {
  NotifyLog *Log;
  EFI_EVENT Higher;  // signalled from the notification: preempts it
  EFI_EVENT Same;    // signalled from the notification: waits for it
};

// Signals Same before Higher on purpose: the log then shows that the level, not the order of
// signalling, decides which one interrupts this function.
VOID EFIAPI ChainNotify(EFI_EVENT, VOID *Context) {
  auto *c = static_cast<Chain *>(Context);
  c->Log->Entries.push_back("outer-begin@" + std::to_string(TplNow()));
  gBS->SignalEvent(c->Same);
  gBS->SignalEvent(c->Higher);
  c->Log->Entries.push_back("outer-end");
}

TEST_F(EventTest, SignalAtApplicationLevelNotifiesAtOnceAndHigherLevelsPreemptNotifications) {
  NotifyLog log;
  LoggedNotify higher{&log, "higher"}, same{&log, "same"};
  Chain chain{&log, MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &higher),
              MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &same)};
  EFI_EVENT outer = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChainNotify, &chain);
  EXPECT_EQ(Bs->SignalEvent(outer), EFI_SUCCESS);
  // At level 8, "higher" at 16 runs within its SignalEvent call, before "outer-end" is logged.
  // "same" has to wait until the outer notification has returned.
  EXPECT_EQ(log.Text(), "outer-begin@8 higher@16 outer-end same@8");
  Bs->CloseEvent(outer);
  Bs->CloseEvent(chain.Higher);
  Bs->CloseEvent(chain.Same);
}

struct SelfSignal {
  int Runs = 0;
};

// Signals its own event on the first two runs and stops at the third, which keeps the sequence
// finite.
VOID EFIAPI SelfSignalNotify(EFI_EVENT Event, VOID *Context) {
  auto *s = static_cast<SelfSignal *>(Context);
  if (++s->Runs < 3) gBS->SignalEvent(Event);
}

TEST_F(EventTest, ASignalledEventNotifiesOnceAndMaySignalItselfAgain) {
  NotifyLog log;
  LoggedNotify n{&log, "n"};
  EFI_EVENT e = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n);
  // At TPL_CALLBACK the notification cannot run yet, so the three signals fall on an event that is
  // already pending and give one run.
  EFI_TPL old = Bs->RaiseTPL(TPL_CALLBACK);
  Bs->SignalEvent(e);
  Bs->SignalEvent(e);
  Bs->SignalEvent(e);
  Bs->RestoreTPL(old);
  EXPECT_EQ(log.Text(), "n@8");
  Bs->CloseEvent(e);

  SelfSignal s;
  EFI_EVENT again = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SelfSignalNotify, &s);
  Bs->SignalEvent(again);
  // The runs caused from inside the notification are finished before the outer SignalEvent
  // returns.
  EXPECT_EQ(s.Runs, 3);
  Bs->CloseEvent(again);
}

// With a notify flag, an event needs a function and a level above TPL_APPLICATION and no higher
// than TPL_HIGH_LEVEL; without one, level 0 and no function are accepted. The wait and signal
// flags exclude each other.
TEST_F(EventTest, CreateEventValidatesTypeLevelAndFunction) {
  struct Case {
    UINT32 Type;
    EFI_TPL Tpl;
    // Chooses between LogNotify and a null function; the function is never called, as these events
    // are not signalled.
    bool WithFunction;
    EFI_STATUS Expected;
  } cases[] = {
      {0, 0, false, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_SUCCESS},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, TPL_NOTIFY, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000400, 0, false, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    EFI_EVENT e = nullptr;
    NotifyLog log;
    LoggedNotify n{&log, "n"};
    EFI_STATUS status = Bs->CreateEvent(c.Type, c.Tpl, c.WithFunction ? LogNotify : nullptr, &n, &e);
    EXPECT_EQ(status, c.Expected) << "type 0x" << std::hex << c.Type << " tpl " << std::dec << c.Tpl;
    // Only a created event may be closed; after a refusal there is no handle to give back.
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(Bs->CloseEvent(e), EFI_SUCCESS);
    }
  }
  // A null result pointer is refused even though the type itself is valid.
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_EVENT e;
  // The exit-boot-services type names its own group.
  EXPECT_EQ(
      Bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, LogNotify, nullptr, &gEfiGlobalVariableGuid, &e),
      EFI_INVALID_PARAMETER);
}

constexpr EFI_GUID TestGroup = {0x1b2c3d4e, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Signalling m3 signals m1, m2 and plain as well. m2 goes first for its level 16; m1 precedes m3
// at level 8 although m3 was the one signalled. "outside" belongs to no group and stays out of the
// log.
TEST_F(EventTest, SignallingOneGroupMemberSignalsTheWholeGroup) {
  NotifyLog log;
  LoggedNotify n1{&log, "m1"}, n2{&log, "m2"}, n3{&log, "m3"}, outside{&log, "outside"};
  EFI_EVENT m1, m2, m3, plain, other;
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n1, &TestGroup, &m1), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &n2, &TestGroup, &m2), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n3, &TestGroup, &m3), EFI_SUCCESS);
  // A member without a notification: its signalled state can be seen only through CheckEvent.
  ASSERT_EQ(Bs->CreateEventEx(0, 0, nullptr, nullptr, &TestGroup, &plain), EFI_SUCCESS);
  other = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &outside);

  EXPECT_EQ(Bs->SignalEvent(m3), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "m2@16 m1@8 m3@8");
  EXPECT_EQ(Bs->CheckEvent(plain), EFI_SUCCESS);
  // The successful check before this one cleared the signalled state.
  EXPECT_EQ(Bs->CheckEvent(plain), EFI_NOT_READY);

  // A closed member leaves the group.
  log.Entries.clear();
  Bs->CloseEvent(m1);
  // A member with no function of its own still sets off the others.
  Bs->SignalEvent(plain);
  EXPECT_EQ(log.Text(), "m2@16 m3@8");
  for (EFI_EVENT e : {m2, m3, plain, other}) Bs->CloseEvent(e);
}

struct Closer {
  int Runs = 0;
};

// The counter lives in the test, not in the event, so it can still be read after the event is
// gone.
VOID EFIAPI CloseSelfNotify(EFI_EVENT Event, VOID *Context) {
  ++static_cast<Closer *>(Context)->Runs;
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

TEST_F(EventTest, AClosedEventNeverNotifiesEvenWhenClosedInsideItsOwnNotification) {
  Closer self;
  EFI_EVENT e = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelfNotify, &self);
  Bs->SignalEvent(e);
  EXPECT_EQ(self.Runs, 1);
  // A closed handle is reported as an invalid parameter, and the run count must not move.
  EXPECT_EQ(Bs->SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(self.Runs, 1);

  // Closed while its notification is pending.
  NotifyLog log;
  LoggedNotify n{&log, "n"};
  EFI_EVENT pending = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n);
  // Holds the level 8 notification in the queue, so that CloseEvent has to take it out again.
  EFI_TPL old = Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(pending);
  EXPECT_EQ(Bs->CloseEvent(pending), EFI_SUCCESS);
  Bs->RestoreTPL(old);
  EXPECT_EQ(log.Text(), "");

  // A periodic timer closing itself fires once however far time moves.
  Closer timer;
  EFI_EVENT t = MakeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelfNotify, &timer);
  Bs->SetTimer(t, TimerPeriodic, 10 * Ms);
  // Spans 100 periods of 10 ms, yet the close in the first notification must cancel the rest.
  HostClockAdvance(1000 * Ms);
  EXPECT_EQ(timer.Runs, 1);
  // Fails because the notification has already closed the event.
  EXPECT_EQ(Bs->CloseEvent(t), EFI_INVALID_PARAMETER);
}

// The cases remove the first entry, a middle one, the last one, the last two, all four, and two
// that are not adjacent. In each case the fifth event is signalled afterwards, to show that the
// end of the queue is still right.
TEST_F(EventTest, ClosingQueuedEventsAnywhereInTheirQueueKeepsTheRestInOrder) {
  NotifyLog log;
  LoggedNotify n[5] = {{&log, "0"}, {&log, "1"}, {&log, "2"}, {&log, "3"}, {&log, "4"}};
  // Which of the four queued events are closed before the level drops.
  struct Case {
    // Indexes of events to close, in this order: {3, 2} takes the last entry and then the one that
    // has become last.
    std::vector<int> Close;
    const char *Runs;
  } cases[] = {
      {{0}, "1@8 2@8 3@8 4@8"}, {{1}, "0@8 2@8 3@8 4@8"}, {{3}, "0@8 1@8 2@8 4@8"},
      {{3, 2}, "0@8 1@8 4@8"},  {{0, 1, 2, 3}, "4@8"},    {{1, 3}, "0@8 2@8 4@8"},
  };
  for (const Case &c : cases) {
    log.Entries.clear();
    EFI_EVENT e[5];
    for (int i = 0; i < 5; ++i) e[i] = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n[i]);
    EFI_TPL old = Bs->RaiseTPL(TPL_NOTIFY);
    for (int i = 0; i < 4; ++i) Bs->SignalEvent(e[i]);
    for (int i : c.Close) EXPECT_EQ(Bs->CloseEvent(e[i]), EFI_SUCCESS);
    // Queued after the closes: it must follow whatever is left.
    Bs->SignalEvent(e[4]);
    Bs->RestoreTPL(old);
    EXPECT_EQ(log.Text(), c.Runs);
    for (int i = 0; i < 5; ++i) {
      // Events closed above are left out, since closing them again would return
      // EFI_INVALID_PARAMETER.
      if (std::find(c.Close.begin(), c.Close.end(), i) == c.Close.end()) {
        EXPECT_EQ(Bs->CloseEvent(e[i]), EFI_SUCCESS);
      }
    }
  }
}

TEST_F(EventTest, AClosedEventStaysRefusedAfterItsPlaceIsReused) {
  NotifyLog log;
  LoggedNotify a{&log, "a"}, b{&log, "b"};
  EFI_EVENT first = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &a);
  EXPECT_EQ(Bs->CloseEvent(first), EFI_SUCCESS);
  std::vector<EFI_EVENT> later;
  // Creates several events after the close, giving the freed place a chance to be taken again.
  for (int i = 0; i < 4; ++i) later.push_back(MakeEvent(EVT_NOTIFY_SIGNAL | EVT_TIMER, TPL_CALLBACK, LogNotify, &b));
  // A new event must not get the old handle value, or the calls below would act on the wrong
  // event.
  for (EFI_EVENT e : later) EXPECT_NE(e, first);
  EXPECT_EQ(Bs->SignalEvent(first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CheckEvent(first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SetTimer(first, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(log.Text(), "");
  int local = 0;
  // Null and the addresses of unrelated objects: the handle has to be recognised as unknown, with
  // an error and no crash.
  for (EFI_EVENT bogus :
       {static_cast<EFI_EVENT>(nullptr), static_cast<EFI_EVENT>(&local), static_cast<EFI_EVENT>(&log)})
    EXPECT_EQ(Bs->SignalEvent(bogus), EFI_INVALID_PARAMETER);
  // The events that took its place are untouched and still work.
  EXPECT_EQ(Bs->SignalEvent(later[0]), EFI_SUCCESS);
  EXPECT_EQ(log.Text(), "b@8");
  for (EFI_EVENT e : later) EXPECT_EQ(Bs->CloseEvent(e), EFI_SUCCESS);
}

// Runs counts the calls; SignalOnRun decides whether the notification signals the event it was
// called for.
struct WaitNotify {
  int Runs = 0;
  bool SignalOnRun = false;
};

VOID EFIAPI WaitNotifyFunction(EFI_EVENT Event, VOID *Context) {
  auto *w = static_cast<WaitNotify *>(Context);
  ++w->Runs;
  if (w->SignalOnRun) gBS->SignalEvent(Event);
}

// CheckEvent on an unsignalled event first runs its wait notification, here at once because 16 is
// above the test's level 4, and then looks at the state again. That is why a notification that
// signals the event turns the same call into EFI_SUCCESS.
TEST_F(EventTest, CheckEventQueuesTheWaitNotificationAndRejectsSignalEvents) {
  WaitNotify w;
  EFI_EVENT e = MakeEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitNotifyFunction, &w);
  EXPECT_EQ(Bs->CheckEvent(e), EFI_NOT_READY);
  EXPECT_EQ(w.Runs, 1);
  w.SignalOnRun = true;
  EXPECT_EQ(Bs->CheckEvent(e), EFI_SUCCESS);
  EXPECT_EQ(w.Runs, 2);
  // Signalled events do not call the notification again.
  Bs->SignalEvent(e);
  EXPECT_EQ(Bs->CheckEvent(e), EFI_SUCCESS);
  EXPECT_EQ(w.Runs, 2);

  NotifyLog log;
  LoggedNotify n{&log, "n"};
  EFI_EVENT s = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &n);
  // Events of the EVT_NOTIFY_SIGNAL type cannot be polled.
  EXPECT_EQ(Bs->CheckEvent(s), EFI_INVALID_PARAMETER);
  Bs->CloseEvent(e);
  Bs->CloseEvent(s);
}

// Running at 8, it asks for level 4, which would let code below its own level run before it has
// returned.
VOID EFIAPI LowerBelowOwnLevel(EFI_EVENT, VOID *) { gBS->RestoreTPL(TPL_APPLICATION); }
// Leaves level 16 in force on return, although it was started at 8.
VOID EFIAPI ReturnRaised(EFI_EVENT, VOID *) { gBS->RaiseTPL(TPL_NOTIFY); }

constexpr EFI_GUID NotInstalled = {0x5e1d3a7c, 0x0b4f, 0x4d2e, {0x9a, 0x61, 0x2c, 0x7e, 0x13, 0x88, 0x4f, 0xd0}};

using EventDeathTest = HostFirmwareTest;

// The blocks run in child processes, so a level raised in one does not carry over to the next. The
// expected messages are regular expressions, hence the escaped parentheses.
TEST_F(EventDeathTest, LevelFaultsAbortWithAMessage) {
  EXPECT_DEATH(
      {
        Bs->RaiseTPL(TPL_NOTIFY);
        Bs->RaiseTPL(TPL_CALLBACK);
      },
      "RaiseTPL\\(8\\) below the current level 16");
  // The test runs at level 4, so "restoring" to 8 would raise the level.
  EXPECT_DEATH(Bs->RestoreTPL(TPL_CALLBACK), "RestoreTPL\\(8\\) above the current level 4");
  EXPECT_DEATH(
      {
        EFI_EVENT e = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LowerBelowOwnLevel, nullptr);
        Bs->SignalEvent(e);
      },
      "inside a notification running at TPL 8");
  EXPECT_DEATH(
      {
        EFI_EVENT e = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReturnRaised, nullptr);
        Bs->SignalEvent(e);
      },
      "notification at TPL 8 returned at TPL 16");
  // The protocol database's lock raises to TPL_NOTIFY, which a search from
  // a higher level cannot.
  EXPECT_DEATH(
      {
        VOID *found;
        Bs->RaiseTPL(TPL_HIGH_LEVEL);
        Bs->LocateProtocol(&NotInstalled, nullptr, &found);
      },
      "RaiseTPL\\(16\\) below the current level 31");
}

}  // namespace
