// What the units of the simulated firmware share among themselves.
#pragma once

#include "Platform/Host/HostFirmware.h"

#include <cstdio>
#include <string>
#include <vector>

// Prints "HostFirmware: <message>" on stderr and aborts: for faults of the
// caller that real firmware would hang or crash on.
[[noreturn]] void HostFatal(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// Aborts with a message when boot services are called after ExitBootServices
// or without a running firmware.
void HostRequireBootServices(const char *Service);
// Marks boot services as gone (ExitBootServices succeeded).
void HostBootServicesGone();
void HostTableCrcUpdate(EFI_TABLE_HEADER *Header);
UINT32 HostCrc32(const VOID *Data, UINTN Size);
const HostFirmwareOptions &HostOptions();
EFI_SYSTEM_TABLE *HostSystemTable();

// Events, timers, task priority levels and the clock (HostEvents.cpp).
void HostEventsInit();
void HostEventsShutdown();
void HostEventsInstall(EFI_BOOT_SERVICES *Bs);
// RaiseTPL and RestoreTPL for the firmware's own services, with the same
// checks; a restore below TPL_HIGH_LEVEL takes a due timer and runs the
// notifications queued above the level it restores.
EFI_TPL HostTplRaise(EFI_TPL NewTpl);
void HostTplRestore(EFI_TPL OldTpl);
EFI_TPL HostTplCurrent();
// Signals every event of the group (configuration table, ExitBootServices).
void HostEventGroupSignal(const EFI_GUID &Group);
EFI_STATUS HostEventCreate(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                           const EFI_GUID *EventGroup, EFI_EVENT *Event);
EFI_STATUS HostEventSignal(EFI_EVENT Event);
EFI_STATUS HostEventClose(EFI_EVENT Event);
// Timers stop firing after ExitBootServices.
void HostTimersStop();
// Sleeps (real clock) or advances (virtual clock) until Deadline, firing timers.
void HostStallUntil(UINT64 Deadline);

// Memory (HostMemory.cpp).
bool HostMemoryInit();
void HostMemoryShutdown();
void HostMemoryInstall(EFI_BOOT_SERVICES *Bs);

// Deferred procedures (HostDpc.cpp).
void HostDpcInit();
void HostDpcShutdown();

// Variables (HostVariables.cpp).
struct HostStoredVariable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};
// Parses a variable-store file image; false with a reason when it is damaged.
bool HostVariableStoreParse(const UINT8 *Bytes, UINTN Size, std::vector<HostStoredVariable> *Out, std::string *Error);
std::vector<UINT8> HostVariableStoreFormat(const std::vector<HostStoredVariable> &Variables);
void HostVariablesInit();
void HostVariablesShutdown();
void HostVariablesInstall(EFI_RUNTIME_SERVICES *Rt);

// Time, monotonic count, reset (HostRuntime.cpp).
void HostRuntimeInit();
void HostRuntimeInstall(EFI_RUNTIME_SERVICES *Rt, EFI_BOOT_SERVICES *Bs);

// Console (HostConsole.cpp).
void HostConsoleInit(EFI_SYSTEM_TABLE *St);
void HostConsoleShutdown();
// Puts the terminal back the way it was (also on fatal exits).
void HostConsoleRestoreTerminal();
