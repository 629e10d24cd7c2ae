/*
 * Looks up the DPC protocol and keeps its pointer in mDpc; queueing and dispatching forward to it,
 * and return EFI_NOT_STARTED until DeferredInit has succeeded.
 */
#include <Library/DpcLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

EFI_DPC_PROTOCOL *mDpc = nullptr;

}  // namespace

EFI_STATUS EFIAPI DeferredInit() {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Interface);
  // A failed lookup clears a pointer kept from an earlier call.
  mDpc = EFI_ERROR(Status) ? nullptr : static_cast<EFI_DPC_PROTOCOL *>(Interface);
  return Status;
}

EFI_STATUS EFIAPI QueueDeferred(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  if (mDpc == nullptr) {
    return EFI_NOT_STARTED;
  }
  return mDpc->QueueDpc(mDpc, DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS EFIAPI DispatchDeferred() {
  if (mDpc == nullptr) {
    return EFI_NOT_STARTED;
  }
  return mDpc->DispatchDpc(mDpc);
}
