// Task priority levels, events, timers and the clock of the simulated firmware.
//
// One processor, no threads: a "timer interrupt" is taken whenever the level
// drops below TPL_HIGH_LEVEL (RestoreTPL), when an event is checked or waited
// for, and while the firmware stalls or idles. On the virtual clock time only
// moves through HostClockAdvance, Stall, WaitForEvent and HostRun*, and each
// due timer fires at its own trigger time, in time order.
//
// Periodic timers: after a firing the next trigger time is the previous one
// plus the period; if that is already past (the real clock ran late) it is now
// plus the period, so a late timer fires once and does not catch up in a
// burst. On the virtual clock no firing is ever late, so advancing by N
// periods fires a periodic timer exactly N times. A period (or relative time)
// of 0 means one timer tick, 10 ms.
#include "Platform/Host/HostFirmwareInternal.h"
#include "Platform/Host/HostProtocols.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr UINT64 HostTimerTick = 100000;  // 10 ms in 100 ns units
constexpr UINT64 Forever = ~0ull;

#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_GUID                                \
  {                                                                                \
    0x13fa7698, 0xc831, 0x49c7, { 0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96 } \
  }
constexpr EFI_GUID VirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_GUID;

struct HostEventRecord;
using TimerQueue = std::multimap<UINT64, HostEventRecord *>;

struct HostEventRecord {
  EFI_EVENT Handle;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  bool InGroup;
  EFI_GUID Group;
  bool Signaled;
  bool Queued;  // in the notify queue of its level
  bool TimerArmed;
  UINT64 Period;
  TimerQueue::iterator TimerPos;
};

struct IdleHandler {
  int Fd;
  std::function<void()> Handler;
};

// Event handles are not pointers: a value in a non-canonical address range
// naming the event's serial number, which is never given again, so that a
// closed handle stays refused whatever now lives at its record's address,
// and dereferencing a handle faults at once.
constexpr uintptr_t EventHandleBase = 0x00F0000000000000ull;
constexpr unsigned EventSerialShift = 4;

struct EventState {
  EFI_TPL Tpl = TPL_APPLICATION;
  // Levels of the notifications now running: code inside a notification
  // must never restore below its level.
  std::vector<EFI_TPL> Floors;
  std::deque<HostEventRecord *> Queues[TPL_HIGH_LEVEL + 1];
  // Every live event by serial number, so in creation order (for groups).
  std::map<UINT64, std::unique_ptr<HostEventRecord>> Events;
  UINT64 NextSerial = 1;
  TimerQueue Timers;
  bool TimersStopped = false;
  UINT64 VirtualNow = 0;
  timespec Start{};
  int InTick = 0;
  std::map<UINTN, IdleHandler> Idle;
  UINTN NextIdleId = 1;
};

EventState *S = nullptr;
volatile sig_atomic_t StopRequested = 0;

bool Virtual() { return HostOptions().VirtualClock; }

UINT64 Now() {
  if (S == nullptr) return 0;
  if (Virtual()) return S->VirtualNow;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  INT64 ns = (INT64)(t.tv_sec - S->Start.tv_sec) * 1000000000 + (t.tv_nsec - S->Start.tv_nsec);
  return ns <= 0 ? 0 : (UINT64)ns / 100;
}

UINT64 SaturatingAdd(UINT64 a, UINT64 b) { return a > Forever - b ? Forever : a + b; }

HostEventRecord *Lookup(EFI_EVENT Event) {
  if (S == nullptr) return nullptr;
  auto it = S->Events.find((reinterpret_cast<uintptr_t>(Event) - EventHandleBase) >> EventSerialShift);
  if (it == S->Events.end() || it->second->Handle != Event) return nullptr;
  return it->second.get();
}

void QueueNotify(HostEventRecord *e) {
  if (e->Queued) return;
  S->Queues[e->NotifyTpl].push_back(e);
  e->Queued = true;
}

void SignalOne(HostEventRecord *e) {
  if (e->Signaled) return;
  e->Signaled = true;
  if (e->Type & EVT_NOTIFY_SIGNAL) QueueNotify(e);
}

void SignalGroupRaised(const EFI_GUID &Group) {
  for (auto &[serial, e] : S->Events)
    if (e->InGroup && e->Group == Group) SignalOne(e.get());
}

void SignalRaised(HostEventRecord *e) {
  if (e->InGroup)
    SignalGroupRaised(e->Group);
  else
    SignalOne(e);
}

void TimerDisarm(HostEventRecord *e) {
  if (!e->TimerArmed) return;
  S->Timers.erase(e->TimerPos);
  e->TimerArmed = false;
}

void TimerArm(HostEventRecord *e, UINT64 Trigger) {
  TimerDisarm(e);
  e->TimerPos = S->Timers.emplace(Trigger, e);
  e->TimerArmed = true;
}

// Runs every queued notification whose level is above Level, highest level
// first and in signalling order within a level, each at its own level.
void DispatchAbove(EFI_TPL Level) {
  for (;;) {
    EFI_TPL level = TPL_HIGH_LEVEL;
    while (level > Level && S->Queues[level].empty()) --level;
    if (level <= Level) return;
    HostEventRecord *e = S->Queues[level].front();
    S->Queues[level].pop_front();
    e->Queued = false;
    if (e->Type & EVT_NOTIFY_SIGNAL) e->Signaled = false;
    S->Tpl = level;
    S->Floors.push_back(level);
    // The event may be closed by its own notification: touch it no more.
    e->NotifyFunction(e->Handle, e->NotifyContext);
    S->Floors.pop_back();
    if (S->Tpl != level)
      HostFatal("an event notification at TPL %lu returned at TPL %lu (RaiseTPL without RestoreTPL?)",
                (unsigned long)level, (unsigned long)S->Tpl);
  }
}

// The timer interrupt: fires timers due by Limit, in time order.
void FireDueTimers(UINT64 Limit) {
  if (S->TimersStopped) return;
  ++S->InTick;
  while (!S->Timers.empty() && S->Tpl < TPL_HIGH_LEVEL) {
    auto first = S->Timers.begin();
    UINT64 trigger = first->first;
    if (trigger > Limit) break;
    HostEventRecord *e = first->second;
    if (Virtual() && S->VirtualNow < trigger) S->VirtualNow = trigger;
    TimerDisarm(e);
    if (e->Period != 0) {
      UINT64 next = SaturatingAdd(trigger, e->Period);
      UINT64 now = Now();
      if (next <= now) next = SaturatingAdd(now, e->Period);
      TimerArm(e, next);
    }
    EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
    SignalRaised(e);
    HostTplRestore(old);
  }
  --S->InTick;
}

void RunIdleHandlers() {
  std::vector<UINTN> ids;
  for (auto &[id, h] : S->Idle) ids.push_back(id);
  for (UINTN id : ids) {
    auto it = S->Idle.find(id);
    if (it == S->Idle.end()) continue;
    auto handler = it->second.Handler;  // the handler may remove itself
    handler();
  }
}

UINT64 FirstTimer() {
  if (S->TimersStopped || S->Timers.empty()) return Forever;
  return S->Timers.begin()->first;
}

// The next timer that can interrupt at the current level.
UINT64 NextTimer() { return S->Tpl >= TPL_HIGH_LEVEL ? Forever : FirstTimer(); }

// Virtual clock: moves to Target, firing due timers on the way.
void VirtualAdvanceTo(UINT64 Target) {
  FireDueTimers(Target);
  if (S->VirtualNow < Target) S->VirtualNow = Target;
}

// Real clock: sleeps until the next timer, Deadline, or a readable idle fd,
// then fires due timers and runs the idle handlers. False when nothing could
// ever wake it and Forever is not acceptable.
bool RealWait(UINT64 Deadline, bool MayWaitForever) {
  UINT64 wake = std::min(NextTimer(), Deadline);
  std::vector<pollfd> fds;
  for (auto &[id, h] : S->Idle)
    if (h.Fd >= 0) fds.push_back({h.Fd, POLLIN, 0});
  if (wake == Forever && fds.empty() && !MayWaitForever) return false;
  int timeoutMs = -1;
  if (wake != Forever) {
    UINT64 now = Now();
    timeoutMs = wake <= now ? 0 : (int)std::min<UINT64>((wake - now + 9999) / 10000, 1000000);
  }
  int n = poll(fds.data(), fds.size(), timeoutMs);
  if (n < 0 && errno != EINTR) HostFatal("poll failed: errno %d", errno);
  if (S->Tpl < TPL_HIGH_LEVEL) FireDueTimers(Now());
  RunIdleHandlers();
  return true;
}

// One step of waiting for the events of WaitForEvent; false when none of
// them can ever be signalled.
bool WaitStep(UINT64 WaitStart) {
  if (Virtual()) {
    UINT64 next = NextTimer();
    if (next == Forever || next - std::min(next, WaitStart) > HostOptions().VirtualWaitLimit) return false;
    VirtualAdvanceTo(next);
    return true;
  }
  return RealWait(Forever, false);
}

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) { return HostTplRaise(NewTpl); }
VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) { HostTplRestore(OldTpl); }

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                              EFI_EVENT *Event) {
  HostRequireBootServices("CreateEvent");
  return HostEventCreate(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  HostRequireBootServices("CreateEventEx");
  return HostEventCreate(Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  HostRequireBootServices("SetTimer");
  HostEventRecord *e = Lookup(Event);
  if (e == nullptr || (e->Type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  if (Type != TimerCancel && Type != TimerPeriodic && Type != TimerRelative) return EFI_INVALID_PARAMETER;
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  TimerDisarm(e);
  e->Period = 0;
  if (Type != TimerCancel) {
    UINT64 delay = TriggerTime == 0 ? HostTimerTick : TriggerTime;
    if (Type == TimerPeriodic) e->Period = delay;
    TimerArm(e, SaturatingAdd(Now(), delay));
  }
  HostTplRestore(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  HostRequireBootServices("SignalEvent");
  return HostEventSignal(Event);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  HostRequireBootServices("CloseEvent");
  return HostEventClose(Event);
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  HostRequireBootServices("CheckEvent");
  HostEventRecord *e = Lookup(Event);
  if (e == nullptr || (e->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // Raising and restoring takes a due timer interrupt first.
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  if (!e->Signaled && (e->Type & EVT_NOTIFY_WAIT)) QueueNotify(e);
  HostTplRestore(old);
  if (Lookup(Event) == nullptr) return EFI_NOT_READY;  // closed by its notification
  old = HostTplRaise(TPL_HIGH_LEVEL);
  EFI_STATUS status = EFI_NOT_READY;
  if (e->Signaled) {
    e->Signaled = false;
    status = EFI_SUCCESS;
  }
  HostTplRestore(old);
  return status;
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  HostRequireBootServices("WaitForEvent");
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (S->Tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  UINT64 start = Now();
  for (;;) {
    for (int pass = 0; pass < 2; ++pass) {
      for (UINTN i = 0; i < NumberOfEvents; ++i) {
        EFI_STATUS status = CheckEvent(Event[i]);
        if (status != EFI_NOT_READY) {
          *Index = i;
          return status;
        }
      }
      if (pass == 0) RunIdleHandlers();
    }
    if (!WaitStep(start)) {
      fprintf(stderr,
              "HostFirmware: WaitForEvent: none of the %lu event(s) can be signalled any more; "
              "returning EFI_TIMEOUT\n",
              (unsigned long)NumberOfEvents);
      *Index = 0;
      return EFI_TIMEOUT;
    }
  }
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  HostRequireBootServices("Stall");
  UINT64 ticks = Microseconds > Forever / 10 ? Forever : Microseconds * 10;
  HostStallUntil(SaturatingAdd(Now(), ticks));
  return EFI_SUCCESS;
}

}  // namespace

EFI_TPL HostTplRaise(EFI_TPL NewTpl) {
  if (NewTpl > TPL_HIGH_LEVEL) HostFatal("RaiseTPL(%lu): no such level", (unsigned long)NewTpl);
  if (NewTpl < S->Tpl)
    HostFatal("RaiseTPL(%lu) below the current level %lu", (unsigned long)NewTpl, (unsigned long)S->Tpl);
  EFI_TPL old = S->Tpl;
  S->Tpl = NewTpl;
  return old;
}

void HostTplRestore(EFI_TPL OldTpl) {
  if (OldTpl > S->Tpl)
    HostFatal("RestoreTPL(%lu) above the current level %lu", (unsigned long)OldTpl, (unsigned long)S->Tpl);
  if (!S->Floors.empty() && OldTpl < S->Floors.back())
    HostFatal("RestoreTPL(%lu) inside a notification running at TPL %lu", (unsigned long)OldTpl,
              (unsigned long)S->Floors.back());
  // The level drops below TPL_HIGH_LEVEL: a due timer interrupt is taken.
  if (OldTpl < TPL_HIGH_LEVEL && S->InTick == 0 && FirstTimer() <= Now()) {
    S->Tpl = OldTpl;
    FireDueTimers(Now());
  }
  DispatchAbove(OldTpl);
  S->Tpl = OldTpl;
}

EFI_TPL HostTplCurrent() { return S != nullptr ? S->Tpl : TPL_APPLICATION; }

EFI_STATUS HostEventCreate(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                           const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  bool special = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (special) {
    if (EventGroup != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    if (Type & ~(UINT32)(EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) == (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL))
      return EFI_INVALID_PARAMETER;
  }
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL)
      return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<HostEventRecord>();
  HostEventRecord *e = record.get();
  e->Type = Type;
  e->NotifyTpl = NotifyTpl;
  e->NotifyFunction = NotifyFunction;
  e->NotifyContext = NotifyContext;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    e->InGroup = true;
    e->Group = gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    e->InGroup = true;
    e->Group = VirtualAddressChangeGroup;
  } else if (EventGroup != nullptr) {
    e->InGroup = true;
    e->Group = *EventGroup;
  }
  UINT64 serial = S->NextSerial++;
  e->Handle = reinterpret_cast<EFI_EVENT>(EventHandleBase | (serial << EventSerialShift));
  S->Events.emplace(serial, std::move(record));
  *Event = e->Handle;
  return EFI_SUCCESS;
}

EFI_STATUS HostEventSignal(EFI_EVENT Event) {
  HostEventRecord *e = Lookup(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  SignalRaised(e);
  HostTplRestore(old);
  return EFI_SUCCESS;
}

EFI_STATUS HostEventClose(EFI_EVENT Event) {
  HostEventRecord *e = Lookup(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  HostProtocolsEventClosed(Event);
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  TimerDisarm(e);
  if (e->Queued) {
    auto &queue = S->Queues[e->NotifyTpl];
    queue.erase(std::find(queue.begin(), queue.end(), e));
  }
  S->Events.erase((reinterpret_cast<uintptr_t>(Event) - EventHandleBase) >> EventSerialShift);
  HostTplRestore(old);
  return EFI_SUCCESS;
}

void HostEventGroupSignal(const EFI_GUID &Group) {
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  SignalGroupRaised(Group);
  HostTplRestore(old);
}

void HostTimersStop() { S->TimersStopped = true; }

void HostStallUntil(UINT64 Deadline) {
  if (Virtual()) {
    VirtualAdvanceTo(Deadline);
    return;
  }
  while (Now() < Deadline) RealWait(Deadline, true);
}

void HostEventsInit() {
  S = new EventState{};
  clock_gettime(CLOCK_MONOTONIC, &S->Start);
  StopRequested = 0;
}

void HostEventsShutdown() {
  delete S;
  S = nullptr;
}

void HostEventsInstall(EFI_BOOT_SERVICES *Bs) {
  Bs->RaiseTPL = RaiseTpl;
  Bs->RestoreTPL = RestoreTpl;
  Bs->CreateEvent = CreateEvent;
  Bs->CreateEventEx = CreateEventEx;
  Bs->SetTimer = SetTimer;
  Bs->WaitForEvent = WaitForEvent;
  Bs->SignalEvent = SignalEvent;
  Bs->CloseEvent = CloseEvent;
  Bs->CheckEvent = CheckEvent;
  Bs->Stall = Stall;
}

UINT64 HostClockNow() { return Now(); }

void HostClockAdvance(UINT64 Ticks100ns) {
  if (S == nullptr) HostFatal("HostClockAdvance without a running firmware");
  if (!Virtual()) {
    HostRunFor(Ticks100ns);
    return;
  }
  VirtualAdvanceTo(SaturatingAdd(S->VirtualNow, Ticks100ns));
}

bool HostRunUntil(const std::function<bool()> &Done, UINT64 MaxTicks) {
  if (S == nullptr) HostFatal("HostRunUntil without a running firmware");
  UINT64 deadline = SaturatingAdd(Now(), MaxTicks);
  for (;;) {
    if (Done()) return true;
    if (Now() >= deadline || StopRequested) return Done();
    if (Virtual()) {
      RunIdleHandlers();
      if (Done()) return true;
      UINT64 target = std::min(NextTimer(), deadline);
      if (target == Forever) return false;  // nothing will ever happen
      VirtualAdvanceTo(target);
    } else {
      RealWait(deadline, true);
    }
  }
}

void HostRunFor(UINT64 Ticks100ns) {
  HostRunUntil([] { return false; }, Ticks100ns);
}

void HostRun() {
  if (S == nullptr) HostFatal("HostRun without a running firmware");
  while (!StopRequested) {
    if (Virtual()) {
      RunIdleHandlers();
      UINT64 next = NextTimer();
      if (next == Forever) {
        fprintf(stderr, "HostFirmware: HostRun: nothing left to run on the virtual clock\n");
        return;
      }
      VirtualAdvanceTo(next);
    } else {
      RealWait(Forever, true);
    }
  }
}

void HostRequestStop() { StopRequested = 1; }

UINTN HostIdleAdd(int Fd, std::function<void()> Handler) {
  UINTN id = S->NextIdleId++;
  S->Idle.emplace(id, IdleHandler{Fd, std::move(Handler)});
  return id;
}

void HostIdleRemove(UINTN Id) {
  if (S != nullptr) S->Idle.erase(Id);
}
