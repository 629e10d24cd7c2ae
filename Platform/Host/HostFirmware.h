// The simulated UEFI firmware: what host programs and tests use to start it,
// drive its clock and read its console. Product code sees only the system
// table that HostFirmwareStart returns.
#pragma once

#include <Uefi.h>
#include <Protocol/Dpc.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Whether ConIn reads the real terminal (host programs) or only injected keys
// (tests, and host programs whose stdin is not a terminal).
enum class HostTerminalInput { Off, IfTty, Always };

struct HostFirmwareOptions {
  // Virtual clock: time moves only through HostClockAdvance, Stall and
  // WaitForEvent. Otherwise CLOCK_MONOTONIC drives the timers.
  bool VirtualClock = true;
  // Non-volatile variables are kept in this file; empty keeps them in memory.
  std::string VariableStorePath;
  // Simulated physical memory, mapped at exactly this address. The default
  // stays below 0x7fff8000, where AddressSanitizer's shadow begins on x86_64.
  UINT64 MemoryBase = 0x40000000;
  UINT64 MemorySize = 512ull << 20;
  // Mirror ConOut to stdout (with ANSI control when stdout is a terminal)
  // and StdErr to stderr.
  bool ConsoleEcho = false;
  HostTerminalInput TerminalInput = HostTerminalInput::Off;
  // Time of day (Unix seconds, UTC) at virtual clock 0.
  INT64 VirtualEpoch = 1735689600;
  // The most virtual time one WaitForEvent may skip before it gives up with
  // EFI_TIMEOUT (one hour), so a test that waits for the impossible ends.
  UINT64 VirtualWaitLimit = 36000000000ull;
};

// One firmware per process. Returns the system table (and sets gST, gBS, gRT,
// and gImageHandle to the firmware's own image handle),
// or nullptr with a message on stderr when the memory range cannot be mapped.
EFI_SYSTEM_TABLE *HostFirmwareStart(const HostFirmwareOptions &Options = {});
// Frees everything (events, pool, pages, handles, variables in memory) so that
// a fresh firmware can be started; non-volatile variables stay in their file.
void HostFirmwareStop();
bool HostFirmwareRunning();
// True once ExitBootServices has succeeded.
bool HostBootServicesExited();

// Time, in 100 ns units since the firmware started.
UINT64 HostClockNow();
// Virtual clock: moves time forward, firing every due timer in time order at
// its own trigger time, each firing delivered with task-priority semantics.
// On the real clock it behaves as HostRunFor.
void HostClockAdvance(UINT64 Ticks100ns);
// Runs the firmware for this long: timers, terminal input and idle handlers.
// On the virtual clock the same as HostClockAdvance (plus idle handlers).
void HostRunFor(UINT64 Ticks100ns);
// Runs until Done() is true (checked after every step) or MaxTicks passed;
// returns Done().
bool HostRunUntil(const std::function<bool()> &Done, UINT64 MaxTicks);
// Runs until HostRequestStop is called (safe from a signal handler).
void HostRun();
void HostRequestStop();

// Idle handlers: called whenever the firmware waits (WaitForEvent, Stall,
// HostRun*), at TPL_APPLICATION or the waiter's level. With Fd >= 0 the real
// clock's wait also wakes when Fd becomes readable and calls the handler.
UINTN HostIdleAdd(int Fd, std::function<void()> Handler);
void HostIdleRemove(UINTN Id);

// Live pool allocations (AllocatePool not yet freed).
struct HostPoolStats {
  UINTN Count;
  UINTN Bytes;
};
HostPoolStats HostPoolOutstanding();
// Changes the memory-map key as if the firmware had changed the map.
void HostMemoryMapTouch();

EFI_STATUS HostInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
EFI_DPC_PROTOCOL *HostDpc();

// Console. Text written to ConOut and StdErr, as UTF-8, exactly as output
// (CR and LF included).
std::string HostConsoleText();
std::string HostStdErrText();
void HostConsoleTextClear();
// The ConOut screen: rows of cells with attributes and the cursor.
struct HostScreen {
  UINTN Columns;
  UINTN Rows;
  UINTN CursorColumn;
  UINTN CursorRow;
  bool CursorVisible;
  std::vector<std::string> Lines;              // UTF-8, full width
  std::vector<std::vector<UINT8>> Attributes;  // one per cell
};
HostScreen HostConsoleScreen();
// The screen as text: rows joined with '\n', trailing blanks removed.
std::string HostConsoleScreenText();
void HostConsoleEcho(bool Enable);
// Keys for ConIn, read in order by ReadKeyStroke.
void HostConsoleInjectKey(EFI_INPUT_KEY Key);
// Each character as a key; '\n' becomes CHAR_CARRIAGE_RETURN.
void HostConsoleInjectString(std::u16string_view Text);
// Bytes as the terminal would send them (UTF-8 and ANSI escape sequences).
void HostConsoleFeedTerminalBytes(std::string_view Bytes);
