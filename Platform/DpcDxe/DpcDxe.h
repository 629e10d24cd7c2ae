// The deferred-procedure support driver's entry.
#pragma once

#include <Protocol/Dpc.h>
#include <Uefi.h>

extern "C" EFI_STATUS EFIAPI DpcDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
