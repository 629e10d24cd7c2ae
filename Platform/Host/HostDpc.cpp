// The deferred procedure call protocol: procedures queued at a task priority
// level and run, when the queue is dispatched, at that level.
//
// DispatchDpc runs, one at a time, the oldest procedure of the highest level
// that has any, down to the caller's level (a procedure below the caller's
// level cannot run without lowering it). The level is chosen afresh after
// every procedure, so procedures queued during the dispatch run in the same
// dispatch, higher levels first.
//
// Neither service raises the level: queueing and picking the next procedure
// change nothing a notification or a timer could see, so each does only what
// the raise to TPL_HIGH_LEVEL and the restore around it would do (take a due
// timer, run notifications above the level the restore goes to).
#include "Platform/Host/HostFirmwareInternal.h"

namespace {

struct DpcEntry {
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

// The procedures of one level, oldest first, in a ring that only grows (by
// doubling), so that queueing a procedure allocates nothing once the ring is
// as large as the queue has ever been.
struct DpcRing {
  DpcEntry *Slots;  // Size long, a power of two, or null
  UINT32 Size;
  UINT32 Head;
  UINT32 Count;
  // Room for E is there (the caller grew the ring when it was full).
  void Push(DpcEntry E) {
    Slots[(Head + Count) & (Size - 1)] = E;
    Count++;
  }
  DpcEntry Pop() {
    DpcEntry e = Slots[Head];
    Head = (Head + 1) & (Size - 1);
    Count--;
    return e;
  }
  void Grow() {
    UINT32 size = Size == 0 ? 16 : Size * 2;
    auto *bigger = new DpcEntry[size];
    for (UINT32 i = 0; i < Count; ++i) bigger[i] = Slots[(Head + i) & (Size - 1)];
    delete[] Slots;
    Slots = bigger;
    Size = size;
    Head = 0;
  }
};

// A plain object: the services reach it at a fixed address.
struct DpcState {
  EFI_DPC_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  bool Running;
  UINT64 Pending;  // bit n: Queues[n] is not empty
  DpcRing Queues[TPL_HIGH_LEVEL + 1];
};

DpcState D;

// The work of the restore, kept apart (and reached by a jump) so that the
// usual path saves no registers.
__attribute__((noinline)) EFI_STATUS SettleWithWork() {
  HostTplRestoreWithWork(HostTpl.Level);
  return EFI_SUCCESS;
}

inline EFI_STATUS Queue(DpcRing &Ring, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  Ring.Push({DpcProcedure, DpcContext});
  D.Pending |= 1ull << DpcTpl;
  if (__builtin_expect(HostTplWorkAbove(HostTpl.Level), 0)) return SettleWithWork();
  return EFI_SUCCESS;
}

__attribute__((noinline)) EFI_STATUS GrowAndQueue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  D.Queues[DpcTpl].Grow();
  return Queue(D.Queues[DpcTpl], DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  HostRequireBootServices("QueueDpc");
  // One unsigned compare for TPL_APPLICATION <= DpcTpl <= TPL_HIGH_LEVEL.
  if (__builtin_expect(This != &D.Protocol || DpcTpl - TPL_APPLICATION > TPL_HIGH_LEVEL - TPL_APPLICATION ||
                           DpcProcedure == nullptr,
                       0))
    return EFI_INVALID_PARAMETER;
  DpcRing &ring = D.Queues[DpcTpl];
  if (__builtin_expect(ring.Count == ring.Size, 0)) return GrowAndQueue(DpcTpl, DpcProcedure, DpcContext);
  return Queue(ring, DpcTpl, DpcProcedure, DpcContext);
}

[[noreturn]] __attribute__((cold, noinline)) void ProcedureReturnedElsewhere(EFI_TPL Level) {
  HostFatal("a deferred procedure at TPL %lu returned at TPL %lu", (unsigned long)Level,
            (unsigned long)HostTplCurrent());
}

// The dispatch proper, apart so that a dispatch with nothing to run saves no
// registers.
__attribute__((noinline)) EFI_STATUS RunDue(const EFI_TPL Original, UINT64 Due) {
  const UINT64 runnable = ~0ull << Original;
  do {
    EFI_TPL level = 63 ^ __builtin_clzll(Due);  // the highest bit
    DpcRing &ring = D.Queues[level];
    DpcEntry entry = ring.Pop();
    if (ring.Count == 0) D.Pending &= ~(1ull << level);
    // The restore from TPL_HIGH_LEVEL to the procedure's level: never below
    // the floor, as level >= Original >= the floor.
    HostTpl.Level = level;
    if (__builtin_expect(HostTplWorkAbove(level), 0)) HostTplRestoreWithWork(level);
    entry.Procedure(entry.Context);
    if (__builtin_expect(HostTpl.Level != level, 0)) ProcedureReturnedElsewhere(level);
    Due = D.Pending & runnable;
  } while (Due != 0);
  // The restore from TPL_HIGH_LEVEL to the caller's level.
  HostTpl.Level = Original;
  if (__builtin_expect(HostTplWorkAbove(Original), 0)) return SettleWithWork();
  return EFI_SUCCESS;
}

__attribute__((noinline)) EFI_STATUS NothingDueWithWork() {
  HostTplRestoreWithWork(HostTpl.Level);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *This) {
  HostRequireBootServices("DispatchDpc");
  if (__builtin_expect(This != &D.Protocol, 0)) return EFI_INVALID_PARAMETER;
  EFI_TPL original = HostTpl.Level;
  UINT64 due = D.Pending & (~0ull << original);
  if (due != 0) return RunDue(original, due);
  if (__builtin_expect(HostTplWorkAbove(original), 0)) return NothingDueWithWork();
  return EFI_NOT_FOUND;
}

}  // namespace

void HostDpcInit() {
  D.Protocol.QueueDpc = QueueDpc;
  D.Protocol.DispatchDpc = DispatchDpc;
  D.Handle = nullptr;
  D.Running = true;
  EFI_BOOT_SERVICES *bs = HostSystemTable()->BootServices;
  EFI_STATUS status = bs->InstallProtocolInterface(&D.Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &D.Protocol);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED)
    HostFatal("cannot install the DPC protocol (status 0x%lx)", (unsigned long)status);
}

void HostDpcShutdown() {
  for (DpcRing &ring : D.Queues) {
    delete[] ring.Slots;
    ring = {};
  }
  D.Pending = 0;
  D.Running = false;
}

EFI_DPC_PROTOCOL *HostDpc() { return D.Running ? &D.Protocol : nullptr; }
