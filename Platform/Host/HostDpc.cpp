// The deferred procedure call protocol: procedures queued at a task priority
// level and run, when the queue is dispatched, at that level.
//
// DispatchDpc runs, one at a time, the oldest procedure of the highest level
// that has any, down to the caller's level (a procedure below the caller's
// level cannot run without lowering it). The level is chosen afresh after
// every procedure, so procedures queued during the dispatch run in the same
// dispatch, higher levels first.
#include "Platform/Host/HostFirmwareInternal.h"

#include <vector>

namespace {

struct DpcEntry {
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

// The procedures of one level, oldest first, in a ring that only grows (by
// doubling), so that queueing a procedure allocates nothing once the ring is
// as large as the queue has ever been.
struct DpcRing {
  std::vector<DpcEntry> Slots;  // a power of two long, or empty
  size_t Head = 0;
  size_t Count = 0;
  bool Full() const { return Count == Slots.size(); }
  // Room for E is there (the caller grew the ring when it was full).
  void Push(DpcEntry E) {
    Slots[(Head + Count) & (Slots.size() - 1)] = E;
    Count++;
  }
  DpcEntry Pop() {
    DpcEntry e = Slots[Head];
    Head = (Head + 1) & (Slots.size() - 1);
    Count--;
    return e;
  }
  void Grow() {
    std::vector<DpcEntry> bigger(Slots.empty() ? 16 : Slots.size() * 2);
    for (size_t i = 0; i < Count; ++i) bigger[i] = Slots[(Head + i) & (Slots.size() - 1)];
    Slots.swap(bigger);
    Head = 0;
  }
};

struct DpcState {
  EFI_DPC_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  DpcRing Queues[TPL_HIGH_LEVEL + 1];
  UINT64 Pending = 0;  // bit n: Queues[n] is not empty
};

DpcState *D = nullptr;

inline EFI_STATUS Queue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  D->Queues[DpcTpl].Push({DpcProcedure, DpcContext});
  D->Pending |= 1ull << DpcTpl;
  HostTplRestore(old);
  return EFI_SUCCESS;
}

// Kept apart, so that queueing into a ring with room saves no registers.
__attribute__((noinline)) EFI_STATUS GrowAndQueue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  D->Queues[DpcTpl].Grow();
  return Queue(DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  HostRequireBootServices("QueueDpc");
  if (This != &D->Protocol || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || DpcProcedure == nullptr)
    return EFI_INVALID_PARAMETER;
  if (__builtin_expect(D->Queues[DpcTpl].Full(), 0)) return GrowAndQueue(DpcTpl, DpcProcedure, DpcContext);
  return Queue(DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *This) {
  HostRequireBootServices("DispatchDpc");
  if (This != &D->Protocol) return EFI_INVALID_PARAMETER;
  EFI_TPL original = HostTplRaise(TPL_HIGH_LEVEL);
  EFI_STATUS status = EFI_NOT_FOUND;
  for (;;) {
    UINT64 due = D->Pending & (~0ull << original);
    if (due == 0) break;
    EFI_TPL level = 63 - __builtin_clzll(due);
    DpcEntry entry = D->Queues[level].Pop();
    if (D->Queues[level].Count == 0) D->Pending &= ~(1ull << level);
    HostTplRestore(level);
    entry.Procedure(entry.Context);
    if (HostTplCurrent() != level)
      HostFatal("a deferred procedure at TPL %lu returned at TPL %lu", (unsigned long)level,
                (unsigned long)HostTplCurrent());
    HostTplRaise(TPL_HIGH_LEVEL);
    status = EFI_SUCCESS;
  }
  HostTplRestore(original);
  return status;
}

}  // namespace

void HostDpcInit() {
  D = new DpcState{};
  D->Protocol.QueueDpc = QueueDpc;
  D->Protocol.DispatchDpc = DispatchDpc;
  EFI_BOOT_SERVICES *bs = HostSystemTable()->BootServices;
  EFI_STATUS status = bs->InstallProtocolInterface(&D->Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &D->Protocol);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED)
    HostFatal("cannot install the DPC protocol (status 0x%lx)", (unsigned long)status);
}

void HostDpcShutdown() {
  delete D;
  D = nullptr;
}

EFI_DPC_PROTOCOL *HostDpc() { return D != nullptr ? &D->Protocol : nullptr; }
