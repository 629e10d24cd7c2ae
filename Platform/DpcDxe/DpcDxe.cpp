// A boot-service driver for firmware without the deferred procedure call
// protocol (U-Boot): the network drivers queue their completions at
// TPL_CALLBACK from notifications at TPL_NOTIFY and dispatch them later, so
// without this protocol no received frame ever reaches them.
//
// DispatchDpc runs, one at a time, the oldest procedure of the highest level
// that has any, down to the caller's level, at that level; the level is
// chosen afresh after every procedure, so procedures queued meanwhile run in
// the same dispatch, higher levels first.
//
// Limits: entries come in batches of DPC_ENTRY_BATCH, kept on a free list
// for the driver's lifetime (the driver stays resident), so queueing
// allocates nothing in the common case; a caller above TPL_NOTIFY, where no
// pool may be allocated, gets EFI_OUT_OF_RESOURCES when the list is empty.
#include "DpcDxe.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr UINTN DPC_ENTRY_BATCH = 64;

struct DPC_ENTRY {
  LIST_ENTRY Link;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

LIST_ENTRY mFree;
LIST_ENTRY mQueues[TPL_HIGH_LEVEL + 1];

EFI_STATUS EFIAPI DpcQueue(EFI_DPC_PROTOCOL *, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  if (DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || DpcProcedure == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL Caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  if (IsListEmpty(&mFree)) {
    gBS->RestoreTPL(Caller);
    if (Caller > TPL_NOTIFY) return EFI_OUT_OF_RESOURCES;
    auto *Batch = static_cast<DPC_ENTRY *>(AllocatePool(DPC_ENTRY_BATCH * sizeof(DPC_ENTRY)));
    if (Batch == nullptr) return EFI_OUT_OF_RESOURCES;
    (VOID) gBS->RaiseTPL(TPL_HIGH_LEVEL);
    for (UINTN Index = 0; Index < DPC_ENTRY_BATCH; Index++) InsertTailList(&mFree, &Batch[Index].Link);
  }
  LIST_ENTRY *Node = GetFirstNode(&mFree);
  RemoveEntryList(Node);
  DPC_ENTRY *Entry = ContainerOf<&DPC_ENTRY::Link>(Node);
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  InsertTailList(&mQueues[DpcTpl], &Entry->Link);
  gBS->RestoreTPL(Caller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DpcDispatch(EFI_DPC_PROTOCOL *) {
  // Nothing queued at any level: no raise and restore, which U-Boot makes
  // cost a walk of all its events. A procedure queued by an interrupt right
  // after this look waits for the next dispatch, as it would have had it
  // come just after a full one.
  BOOLEAN Any = FALSE;
  for (const LIST_ENTRY &Queue : mQueues) Any = Any || !IsListEmpty(&Queue);
  if (!Any) return EFI_NOT_FOUND;
  EFI_TPL Caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (;;) {
    EFI_TPL Level = TPL_HIGH_LEVEL;
    while (Level > Caller && IsListEmpty(&mQueues[Level])) Level--;
    if (IsListEmpty(&mQueues[Level])) break;
    LIST_ENTRY *Node = GetFirstNode(&mQueues[Level]);
    RemoveEntryList(Node);
    DPC_ENTRY *Entry = ContainerOf<&DPC_ENTRY::Link>(Node);
    EFI_DPC_PROCEDURE Procedure = Entry->Procedure;
    VOID *Context = Entry->Context;
    InsertTailList(&mFree, &Entry->Link);
    gBS->RestoreTPL(Level);
    Procedure(Context);
    (VOID) gBS->RaiseTPL(TPL_HIGH_LEVEL);
    Status = EFI_SUCCESS;
  }
  gBS->RestoreTPL(Caller);
  return Status;
}

EFI_DPC_PROTOCOL mDpc = {DpcQueue, DpcDispatch};

}  // namespace

// A firmware that has the protocol keeps its own: the driver then refuses
// to start, and the firmware unloads it.
extern "C" EFI_STATUS EFIAPI DpcDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  VOID *Existing = nullptr;
  if (gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Existing) == EFI_SUCCESS) return EFI_ALREADY_STARTED;
  InitializeListHead(&mFree);
  for (LIST_ENTRY &Queue : mQueues) InitializeListHead(&Queue);
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDpcProtocolGuid, &mDpc, nullptr);
}
