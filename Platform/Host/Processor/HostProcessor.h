// The host's processor: the ArmLib interface backed by a record of what was
// asked, with a PL011 UART whose transmitted bytes a test can read.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct HostProcessorState {
  UINT64 CounterFrequency = 24000000;
  UINT64 Mpidr = 0x80000000;
  UINT64 VirtualCount = 0;
  UINTN CurrentEL = 2;
  UINT64 Sctlr = 0x30C5183D;  // MMU, caches and alignment checks as firmware leaves them
  bool InterruptsEnabled = true;
  // DAIF.D and DAIF.A: debug exceptions and SError masked.
  bool DebugAndSErrorMasked = false;
  // Whether the GIC system-register interface exists, and whether it was
  // turned on.
  bool GicSystemRegisters = true;
  bool GicSystemRegistersEnabled = false;
  // The PL011 that carries the serial output, and how many reads of its flag
  // register report a full transmit FIFO before the next byte is accepted.
  UINTN UartBase = 0x09000000;
  UINTN UartBusyReads = 0;
  std::string SerialBytes;
  // Every processor operation in order, e.g. "ArmWriteSctlr SCTLR_EL2
  // 0x30c5183c", "ArmInvalidateTlb EL2",
  // "ArmCleanInvalidateDataCache", "MmioWrite32 0xf6801f00 0x1000000".
  std::vector<std::string> Steps;
  // Values returned by reads of device registers outside the UART, and the
  // last value written to each.
  std::map<UINTN, UINT64> Registers;
  // The jump into the kernel: entry address and x0..x3, once it happened.
  bool HandedOver = false;
  UINT64 KernelEntry = 0;
  UINT64 X[4] = {0, 0, 0, 0};
  // Called at the jump instead of entering the kernel; it must not return
  // (a test jumps back to its own frame, a host program exits). Without one
  // the process exits with status 0.
  std::function<void()> OnHandover;
};

// The processor of this process; HostProcessorReset restores the defaults.
HostProcessorState &HostProcessor();
void HostProcessorReset();
