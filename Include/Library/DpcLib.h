// Deferred procedure calls through the firmware's DPC protocol: completions
// signalled at TPL_NOTIFY queue their real work at a lower level, and code
// that signals events or completes tokens dispatches the queue before it
// returns.
#pragma once

#include <Protocol/Dpc.h>

// Locates the DPC protocol once, at image start. Returns the location
// status; without the protocol the other two routines return EFI_NOT_STARTED.
EFI_STATUS EFIAPI DeferredInit();
EFI_STATUS EFIAPI QueueDeferred(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext);
EFI_STATUS EFIAPI DispatchDeferred();
