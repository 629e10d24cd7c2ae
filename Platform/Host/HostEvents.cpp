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
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr UINT32 HostEventSignature = 0x54564548;  // "HEVT"
constexpr UINT64 HostTimerTick = 100000;            // 10 ms in 100 ns units
constexpr UINT64 Forever = ~0ull;

#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_GUID \
  {0x13fa7698, 0xc831, 0x49c7, {0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96}}
constexpr EFI_GUID VirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_GUID;

struct HostEventRecord;
using TimerQueue = std::multimap<UINT64, HostEventRecord *>;

// What a signal and its notification read comes first.
struct HostEventRecord {
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  EFI_EVENT Handle;
  EFI_TPL NotifyTpl;
  // The queue of its notify level (singly linked: a queued event is removed
  // out of order only when it is closed), intrusive like the creation order
  // so that create, signal and close never allocate.
  HostEventRecord *QueueNext;
  UINT32 Type;
  // EVT_NOTIFY_SIGNAL and in no group: a signal queues this event alone.
  // Plain and Signaled side by side, so that SignalEvent tests both with
  // one load (PlainUnsignaled).
  bool Plain;
  bool Signaled;
  bool Queued;
  bool InGroup;
  UINT32 Signature;
  UINT32 Slot;
  EFI_GUID Group;
  HostEventRecord *OrderPrev;
  HostEventRecord *OrderNext;
  bool TimerArmed;
  UINT64 Period;
  TimerQueue::iterator TimerPos;
};

// Plain and not signalled: the two bytes read as one (Plain the low byte).
inline bool PlainUnsignaled(const HostEventRecord *e) {
  static_assert(offsetof(HostEventRecord, Signaled) == offsetof(HostEventRecord, Plain) + 1, "adjacent");
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Plain is the low byte");
  UINT16 both;
  std::memcpy(&both, &e->Plain, sizeof both);
  return both == 1;
}

struct IdleHandler {
  int Fd;
  std::function<void()> Handler;
};

// Tail is the link the next event is stored in: &Head when the queue is empty.
struct NotifyQueue {
  HostEventRecord *Head;
  HostEventRecord **Tail;
};

// Event handles are not pointers: a value in a non-canonical address range
// naming a slot of the event table and the slot's generation, so that
// checking a handle is one indexed load and compare, a closed handle is
// refused even once its slot is reused, and no freed record is ever read.
constexpr uintptr_t EventHandleBase = 0x00F0000000000000ull;
constexpr unsigned EventIndexShift = 4;
constexpr unsigned EventIndexBits = 24;
constexpr uintptr_t EventIndexMask = (uintptr_t(1) << EventIndexBits) - 1;
constexpr unsigned EventGenerationShift = EventIndexShift + EventIndexBits;
constexpr uintptr_t EventGenerationMask = (uintptr_t(1) << 24) - 1;

// A free slot keeps its last handle with bit 0 set, which no handle has, so
// that the next handle naming it gets the next generation.
struct EventSlot {
  EFI_EVENT Handle;
  HostEventRecord *Record;  // nullptr when free
};

// What SignalEvent and the notification dispatch read, at a fixed address
// rather than behind the state pointer. SlotCount is 0 while no firmware runs.
struct EventHot {
  EventSlot *Slots;  // the storage of EventState::Slots
  size_t SlotCount;
  NotifyQueue Queues[TPL_HIGH_LEVEL + 1];
};

EventHot Hot;

void HotReset() {
  Hot.Slots = nullptr;
  Hot.SlotCount = 0;
  for (NotifyQueue &q : Hot.Queues) {
    q.Head = nullptr;
    q.Tail = &q.Head;
  }
}

struct EventState {
  bool VirtualClock = false;  // the firmware's option, fixed while it runs
  std::vector<EventSlot> Slots;
  std::vector<UINT32> FreeSlots;
  HostEventRecord *First = nullptr;  // creation order, for groups
  HostEventRecord *Last = nullptr;
  TimerQueue Timers;
  // The first trigger time that RestoreTPL must take an interrupt for:
  // Forever while timers are stopped or being fired, or none is armed.
  UINT64 Due = Forever;
  bool TimersStopped = false;
  timespec Start{};
  int InTick = 0;
  std::map<UINTN, IdleHandler> Idle;
  UINTN NextIdleId = 1;
};

EventState *S = nullptr;
volatile sig_atomic_t StopRequested = 0;

bool Virtual() { return S != nullptr ? S->VirtualClock : HostOptions().VirtualClock; }

UINT64 Now() {
  if (S == nullptr) return 0;
  if (Virtual()) return HostTpl.VirtualNow;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  INT64 ns = (INT64)(t.tv_sec - S->Start.tv_sec) * 1000000000 + (t.tv_nsec - S->Start.tv_nsec);
  return ns <= 0 ? 0 : (UINT64)ns / 100;
}

UINT64 SaturatingAdd(UINT64 a, UINT64 b) { return a > Forever - b ? Forever : a + b; }

inline HostEventRecord *Lookup(EFI_EVENT Event) {
  uintptr_t index = (reinterpret_cast<uintptr_t>(Event) >> EventIndexShift) & EventIndexMask;
  if (__builtin_expect(index >= Hot.SlotCount, 0)) return nullptr;
  const EventSlot &slot = Hot.Slots[index];
  // A free slot has no record, so a handle matching it finds nothing.
  return slot.Handle == Event ? slot.Record : nullptr;
}

void SlotTake(HostEventRecord *e) {
  UINT32 index;
  if (!S->FreeSlots.empty()) {
    index = S->FreeSlots.back();
    S->FreeSlots.pop_back();
  } else {
    if (S->Slots.size() > EventIndexMask)
      HostFatal("CreateEvent: more than %lu live events", (unsigned long)EventIndexMask);
    index = static_cast<UINT32>(S->Slots.size());
    S->Slots.push_back({nullptr, nullptr});
    Hot.Slots = S->Slots.data();
    Hot.SlotCount = S->Slots.size();
  }
  EventSlot &slot = S->Slots[index];
  uintptr_t generation = ((reinterpret_cast<uintptr_t>(slot.Handle) >> EventGenerationShift) + 1) & EventGenerationMask;
  slot.Handle = reinterpret_cast<EFI_EVENT>(EventHandleBase | (generation << EventGenerationShift) |
                                            (uintptr_t(index) << EventIndexShift));
  slot.Record = e;
  e->Slot = index;
  e->Handle = slot.Handle;
}

void SlotRelease(HostEventRecord *e) {
  EventSlot &slot = S->Slots[e->Slot];
  slot.Handle = reinterpret_cast<EFI_EVENT>(reinterpret_cast<uintptr_t>(slot.Handle) | 1);
  slot.Record = nullptr;
  S->FreeSlots.push_back(e->Slot);
}

void QueueNotify(HostEventRecord *e) {
  if (e->Queued) return;
  NotifyQueue &q = Hot.Queues[e->NotifyTpl];
  e->QueueNext = nullptr;
  *q.Tail = e;
  q.Tail = &e->QueueNext;
  HostTpl.Pending |= 1ull << e->NotifyTpl;
  e->Queued = true;
}

// Only CloseEvent takes an event out of the middle of its queue.
void QueueRemove(HostEventRecord *e) {
  NotifyQueue &q = Hot.Queues[e->NotifyTpl];
  HostEventRecord **link = &q.Head;
  while (*link != e) link = &(*link)->QueueNext;
  *link = e->QueueNext;
  if (q.Tail == &e->QueueNext) q.Tail = link;
  if (q.Head == nullptr) HostTpl.Pending &= ~(1ull << e->NotifyTpl);
  e->Queued = false;
}

void SignalOne(HostEventRecord *e) {
  if (e->Signaled) return;
  e->Signaled = true;
  if (e->Type & EVT_NOTIFY_SIGNAL) QueueNotify(e);
}

void SignalGroupRaised(const EFI_GUID &Group) {
  for (HostEventRecord *e = S->First; e != nullptr; e = e->OrderNext)
    if (e->InGroup && e->Group == Group) SignalOne(e);
}

void SignalRaised(HostEventRecord *e) {
  if (e->InGroup)
    SignalGroupRaised(e->Group);
  else
    SignalOne(e);
}

// After every change of HostTpl.Interrupt or HostTpl.VirtualNow.
void TimerDueRefresh() { HostTpl.TimerDue = HostTpl.Interrupt <= HostTpl.VirtualNow ? 1ull << TPL_HIGH_LEVEL : 0; }

void DueRefresh() {
  S->Due = S->InTick != 0 || S->TimersStopped || S->Timers.empty() ? Forever : S->Timers.begin()->first;
  HostTpl.Interrupt = S->VirtualClock || S->Due == Forever ? S->Due : 0;
  TimerDueRefresh();
}

void TimerDisarm(HostEventRecord *e) {
  if (!e->TimerArmed) return;
  S->Timers.erase(e->TimerPos);
  e->TimerArmed = false;
  DueRefresh();
}

void TimerArm(HostEventRecord *e, UINT64 Trigger) {
  TimerDisarm(e);
  e->TimerPos = S->Timers.emplace(Trigger, e);
  e->TimerArmed = true;
  DueRefresh();
}

[[noreturn]] __attribute__((cold, noinline)) void NotifyReturnedRaised(EFI_TPL Level) {
  HostFatal("an event notification at TPL %lu returned at TPL %lu (RaiseTPL without RestoreTPL?)",
            (unsigned long)Level, (unsigned long)HostTpl.Level);
}

// Runs the notification of e at Level (e left its queue, or never entered
// it), as the innermost notification.
inline void Notify(HostEventRecord *e, EFI_TPL Level) {
  HostTpl.Level = Level;
  EFI_TPL floor = HostTpl.Floor;
  HostTpl.Floor = Level;
  // The event may be closed by its own notification: touch it no more.
  e->NotifyFunction(e->Handle, e->NotifyContext);
  HostTpl.Floor = floor;
  if (__builtin_expect(HostTpl.Level != Level, 0)) NotifyReturnedRaised(Level);
}

// Runs every queued notification whose level is above Level, highest level
// first and in signalling order within a level, each at its own level.
void DispatchAbove(EFI_TPL Level) {
  const UINT64 above = ~0ull << (Level + 1);
  for (;;) {
    UINT64 due = HostTpl.Pending & above;
    if (due == 0) return;
    EFI_TPL level = 63 - __builtin_clzll(due);
    NotifyQueue &q = Hot.Queues[level];
    HostEventRecord *e = q.Head;
    q.Head = e->QueueNext;
    if (q.Head == nullptr) {
      q.Tail = &q.Head;
      HostTpl.Pending &= ~(1ull << level);
    }
    e->Queued = false;
    if (e->Type & EVT_NOTIFY_SIGNAL) e->Signaled = false;
    Notify(e, level);
  }
}

// The timer interrupt: fires timers due by Limit, in time order.
void FireDueTimers(UINT64 Limit) {
  if (S->TimersStopped) return;
  ++S->InTick;
  DueRefresh();
  while (!S->Timers.empty() && HostTpl.Level < TPL_HIGH_LEVEL) {
    auto first = S->Timers.begin();
    UINT64 trigger = first->first;
    if (trigger > Limit) break;
    HostEventRecord *e = first->second;
    if (Virtual() && HostTpl.VirtualNow < trigger) {
      HostTpl.VirtualNow = trigger;
      TimerDueRefresh();
    }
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
  DueRefresh();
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
UINT64 NextTimer() { return HostTpl.Level >= TPL_HIGH_LEVEL ? Forever : FirstTimer(); }

// Virtual clock: moves to Target, firing due timers on the way.
void VirtualAdvanceTo(UINT64 Target) {
  FireDueTimers(Target);
  if (HostTpl.VirtualNow < Target) {
    HostTpl.VirtualNow = Target;
    TimerDueRefresh();
  }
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
  if (HostTpl.Level < TPL_HIGH_LEVEL) FireDueTimers(Now());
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

// A signal of an event in a group: every event of the group is signalled.
__attribute__((noinline)) EFI_STATUS SignalGroupMember(HostEventRecord *e) {
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  SignalRaised(e);
  HostTplRestore(old);
  return EFI_SUCCESS;
}

// A signal that queues the notification, if any, for a later restore.
__attribute__((noinline)) EFI_STATUS SignalQueued(HostEventRecord *e) {
  if (__builtin_expect(e->InGroup, 0)) return SignalGroupMember(e);
  SignalOne(e);
  HostTplSettle();
  return EFI_SUCCESS;
}

// SignalEvent does what raising to TPL_HIGH_LEVEL, signalling and restoring
// would, without the raise: no notification or timer can run in between.
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  HostRequireBootServices("SignalEvent");
  HostEventRecord *e = Lookup(Event);
  if (__builtin_expect(e == nullptr, 0)) return EFI_INVALID_PARAMETER;
  EFI_TPL old = HostTpl.Level;
  // The usual case: plain, not yet signalled, above the level, with nothing
  // else queued above the level and no timer due. The restore would take it
  // straight off its queue and run it, so it runs without the round trip
  // through the queue (Signaled is false again when it runs either way).
  if (__builtin_expect(PlainUnsignaled(e) && e->NotifyTpl > old && !HostTplWorkAbove(old), 1)) {
    Notify(e, e->NotifyTpl);
    // What the notification signalled for levels up to its own.
    if (__builtin_expect(HostTplWorkAbove(old), 0)) DispatchAbove(old);
    HostTpl.Level = old;
    return EFI_SUCCESS;
  }
  if (__builtin_expect(!e->Plain, 0)) return SignalQueued(e);
  if (!e->Signaled) {
    e->Signaled = true;
    QueueNotify(e);
  }
  if (__builtin_expect(HostTplWorkAbove(old), 0)) HostTplRestoreWithWork(old);
  return EFI_SUCCESS;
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
  if (HostTpl.Level != TPL_APPLICATION) return EFI_UNSUPPORTED;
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
      fprintf(stderr, "HostFirmware: WaitForEvent: none of the %lu event(s) can be signalled any more; "
                      "returning EFI_TIMEOUT\n", (unsigned long)NumberOfEvents);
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

HostTplState HostTpl = {TPL_APPLICATION, 0, 0, 0, Forever, 0};

void HostTplRaiseRefused(EFI_TPL NewTpl) {
  if (NewTpl > TPL_HIGH_LEVEL) HostFatal("RaiseTPL(%lu): no such level", (unsigned long)NewTpl);
  HostFatal("RaiseTPL(%lu) below the current level %lu", (unsigned long)NewTpl, (unsigned long)HostTpl.Level);
}

void HostTplRestoreRefused(EFI_TPL OldTpl) {
  if (OldTpl > HostTpl.Level)
    HostFatal("RestoreTPL(%lu) above the current level %lu", (unsigned long)OldTpl, (unsigned long)HostTpl.Level);
  HostFatal("RestoreTPL(%lu) inside a notification running at TPL %lu", (unsigned long)OldTpl,
            (unsigned long)HostTpl.Floor);
}

void HostTplRestoreWithWork(EFI_TPL OldTpl) {
  // The level drops below TPL_HIGH_LEVEL: a due timer interrupt is taken.
  if (OldTpl < TPL_HIGH_LEVEL && HostTpl.Interrupt <= HostTpl.VirtualNow && S->Due != Forever && S->Due <= Now()) {
    HostTpl.Level = OldTpl;
    FireDueTimers(Now());
  }
  if ((HostTpl.Pending & (~0ull << (OldTpl + 1))) != 0) DispatchAbove(OldTpl);
  HostTpl.Level = OldTpl;
}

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
  auto *e = new HostEventRecord{};
  e->Signature = HostEventSignature;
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
  e->Plain = (Type & EVT_NOTIFY_SIGNAL) && !e->InGroup;
  e->OrderPrev = S->Last;
  if (S->Last != nullptr)
    S->Last->OrderNext = e;
  else
    S->First = e;
  S->Last = e;
  SlotTake(e);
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
  if (e->Queued) QueueRemove(e);
  SlotRelease(e);
  if (e->OrderPrev != nullptr)
    e->OrderPrev->OrderNext = e->OrderNext;
  else
    S->First = e->OrderNext;
  if (e->OrderNext != nullptr)
    e->OrderNext->OrderPrev = e->OrderPrev;
  else
    S->Last = e->OrderPrev;
  e->Signature = 0;
  delete e;
  HostTplRestore(old);
  return EFI_SUCCESS;
}

void HostEventGroupSignal(const EFI_GUID &Group) {
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  SignalGroupRaised(Group);
  HostTplRestore(old);
}

void HostTimersStop() {
  S->TimersStopped = true;
  DueRefresh();
}

void HostStallUntil(UINT64 Deadline) {
  if (Virtual()) {
    VirtualAdvanceTo(Deadline);
    return;
  }
  while (Now() < Deadline) RealWait(Deadline, true);
}

void HostEventsInit() {
  S = new EventState{};
  HostTpl = {TPL_APPLICATION, 0, 0, 0, Forever, 0};
  HotReset();
  S->VirtualClock = HostOptions().VirtualClock;
  clock_gettime(CLOCK_MONOTONIC, &S->Start);
  StopRequested = 0;
}

void HostEventsShutdown() {
  if (S == nullptr) return;
  for (HostEventRecord *e = S->First; e != nullptr;) {
    HostEventRecord *next = e->OrderNext;
    e->Signature = 0;
    delete e;
    e = next;
  }
  delete S;
  S = nullptr;
  HostTpl = {TPL_APPLICATION, 0, 0, 0, Forever, 0};
  HotReset();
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
  VirtualAdvanceTo(SaturatingAdd(HostTpl.VirtualNow, Ticks100ns));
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
