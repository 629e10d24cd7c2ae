// What the units of the simulated firmware share among themselves.
#pragma once

#include "Platform/Host/HostFirmware.h"

#include <cstdio>
#include <string>
#include <vector>

// Prints "HostFirmware: <message>" on stderr and aborts: for faults of the
// caller that real firmware would hang or crash on.
[[noreturn]] void HostFatal(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// True while a firmware runs and ExitBootServices has not succeeded; every
// boot service reads it, so it is a plain flag.
extern bool HostBootServicesUsable;
// Aborts with a message saying why Service cannot be called now.
[[noreturn]] void HostBootServicesRefused(const char *Service);
// Aborts with a message when boot services are called after ExitBootServices.
inline void HostRequireBootServices(const char *Service) {
  if (__builtin_expect(!HostBootServicesUsable, 0)) HostBootServicesRefused(Service);
}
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
// What RaiseTPL and RestoreTPL read, kept outside the event state so that
// their fast paths are inline and cost a few compares.
struct HostTplState {
  EFI_TPL Level;  // the current level
  // The level of the innermost notification now running (0 when none):
  // code inside a notification must never restore below its level.
  EFI_TPL Floor;
  UINT64 Pending;  // bit n: notifications are queued at level n
  // Bit TPL_HIGH_LEVEL set while RestoreTPL must look for a due timer, so
  // that one shift of Pending | TimerDue tells a restore to OldTpl whether it
  // has work: a timer is taken only when the level drops below TPL_HIGH_LEVEL.
  UINT64 TimerDue;
  // RestoreTPL looks for a due timer when Interrupt <= VirtualNow: the first
  // trigger time on the virtual clock; on the real clock (VirtualNow stays 0)
  // 0 while a timer is armed, so that the clock is read only then.
  UINT64 Interrupt;
  UINT64 VirtualNow;  // the virtual clock, in 100 ns units
};
extern HostTplState HostTpl;
[[noreturn]] __attribute__((cold)) void HostTplRaiseRefused(EFI_TPL NewTpl);
[[noreturn]] __attribute__((cold)) void HostTplRestoreRefused(EFI_TPL OldTpl);
// RestoreTPL with a due timer to take or notifications to run.
void HostTplRestoreWithWork(EFI_TPL OldTpl);

inline EFI_TPL HostTplRaise(EFI_TPL NewTpl) {
  EFI_TPL old = HostTpl.Level;
  // One unsigned compare for old <= NewTpl <= TPL_HIGH_LEVEL (old never exceeds it).
  if (__builtin_expect(NewTpl - old > TPL_HIGH_LEVEL - old, 0)) HostTplRaiseRefused(NewTpl);
  HostTpl.Level = NewTpl;
  return old;
}

// True when lowering the level to Tpl (or raising to TPL_HIGH_LEVEL and
// restoring Tpl) has a notification above Tpl to run or a timer to take.
// (A bit above Tpl is set when the word shifted down by Tpl exceeds 1: no
// add, and nothing but Tpl kept for the test.)
inline bool HostTplWorkAbove(EFI_TPL Tpl) { return ((HostTpl.Pending | HostTpl.TimerDue) >> Tpl) > 1; }

inline void HostTplRestore(EFI_TPL OldTpl) {
  // Likewise for Floor <= OldTpl <= the current level.
  if (__builtin_expect(OldTpl - HostTpl.Floor > HostTpl.Level - HostTpl.Floor, 0)) HostTplRestoreRefused(OldTpl);
  if (__builtin_expect(HostTplWorkAbove(OldTpl), 0)) {
    HostTplRestoreWithWork(OldTpl);
    return;
  }
  HostTpl.Level = OldTpl;
}

// What RaiseTPL(TPL_HIGH_LEVEL) and RestoreTPL of the current level would
// do, for the firmware's own services that change nothing a notification or
// a timer could see in between: both are always allowed, so no check.
inline void HostTplSettle() {
  EFI_TPL level = HostTpl.Level;
  if (__builtin_expect(HostTplWorkAbove(level), 0)) HostTplRestoreWithWork(level);
}

inline EFI_TPL HostTplCurrent() { return HostTpl.Level; }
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
bool HostVariableStoreParse(const UINT8 *Bytes, UINTN Size, std::vector<HostStoredVariable> *Out,
                            std::string *Error);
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
