// The deferred procedure call protocol: procedures queued at a task priority
// level and run, when the queue is dispatched, at that level.
//
// DispatchDpc runs, one at a time, the oldest procedure of the highest level
// that has any, down to the caller's level (a procedure below the caller's
// level cannot run without lowering it). The level is chosen afresh after
// every procedure, so procedures queued during the dispatch run in the same
// dispatch, higher levels first.
#include "Platform/Host/HostFirmwareInternal.h"

#include <deque>

namespace {

struct DpcEntry {
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

struct DpcState {
  EFI_DPC_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  std::deque<DpcEntry> Queues[TPL_HIGH_LEVEL + 1];
};

DpcState *D = nullptr;

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  HostRequireBootServices("QueueDpc");
  if (This != &D->Protocol || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || DpcProcedure == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_TPL old = HostTplRaise(TPL_HIGH_LEVEL);
  D->Queues[DpcTpl].push_back({DpcProcedure, DpcContext});
  HostTplRestore(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *This) {
  HostRequireBootServices("DispatchDpc");
  if (This != &D->Protocol) return EFI_INVALID_PARAMETER;
  EFI_TPL original = HostTplRaise(TPL_HIGH_LEVEL);
  EFI_STATUS status = EFI_NOT_FOUND;
  for (;;) {
    EFI_TPL level = TPL_HIGH_LEVEL;
    while (level > original && D->Queues[level].empty()) --level;
    if (D->Queues[level].empty()) break;
    DpcEntry entry = D->Queues[level].front();
    D->Queues[level].pop_front();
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
  EFI_STATUS status =
      bs->InstallProtocolInterface(&D->Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, &D->Protocol);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED)
    HostFatal("cannot install the DPC protocol (status 0x%lx)", (unsigned long)status);
}

void HostDpcShutdown() {
  delete D;
  D = nullptr;
}

EFI_DPC_PROTOCOL *HostDpc() { return D != nullptr ? &D->Protocol : nullptr; }
