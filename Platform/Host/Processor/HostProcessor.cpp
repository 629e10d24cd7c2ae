/*
 * Carries out ArmLib and MMIO calls on the host by reading and changing one process-wide record
 * instead of hardware. Operations that change processor state or maintain caches and TLBs append a
 * line to Steps, while the plain register reads leave no trace there. MMIO calls pass through a
 * small device model that imitates the UART's data and flag registers and keeps the last value
 * written to other addresses. JumpToKernel ends the sequence by storing the entry state and giving
 * control to the handover callback or ending the process.
 */
#include "HostProcessor.h"

#include <Library/ArmLib.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The local static is built on first use, so calls from other static initializers work too.
HostProcessorState &State() {
  static HostProcessorState Processor;
  return Processor;
}

constexpr UINTN UartDataRegister = 0x00;
constexpr UINTN UartFlagRegister = 0x18;
constexpr UINT32 UartTransmitFifoFull = 1u << 5;

void Step(const char *Name) { State().Steps.emplace_back(Name); }

// For example, "MmioRead32" with 0xf6801f00 is recorded as "MmioRead32 0xf6801f00". Text too long
// for the buffer is cut, not overrun.
void Step(const char *Name, UINT64 First) {
  char Text[96];
  std::snprintf(Text, sizeof(Text), "%s 0x%llx", Name, static_cast<unsigned long long>(First));
  State().Steps.emplace_back(Text);
}

void Step(const char *Name, UINT64 First, UINT64 Second) {
  char Text[128];
  std::snprintf(Text, sizeof(Text), "%s 0x%llx 0x%llx", Name, static_cast<unsigned long long>(First),
                static_cast<unsigned long long>(Second));
  State().Steps.emplace_back(Text);
}

// Covers 4 KiB, by default 0x09000000 to 0x09000fff. It only decides what is logged; the device
// model matches exact register addresses.
bool IsUart(UINTN Address) { return Address >= State().UartBase && Address < State().UartBase + 0x1000; }

// With UartBusyReads at 2, two flag reads return 0x20 and the third returns 0, so a loop that
// waits for room in the FIFO ends. Other registers read as 0 until a value is stored for them.
UINT64 DeviceRead(UINTN Address) {
  HostProcessorState &Processor = State();
  if (Address == Processor.UartBase + UartFlagRegister) {
    if (Processor.UartBusyReads == 0) return 0;
    --Processor.UartBusyReads;
    return UartTransmitFifoFull;
  }
  auto Found = Processor.Registers.find(Address);
  return Found == Processor.Registers.end() ? 0 : Found->second;
}

// A data register write sends only its low byte, whatever the access width. Other values are keyed
// by exact address, so a byte read at an offset inside a 32-bit register does not see part of that
// register.
void DeviceWrite(UINTN Address, UINT64 Value) {
  HostProcessorState &Processor = State();
  if (Address == Processor.UartBase + UartDataRegister) {
    Processor.SerialBytes.push_back(static_cast<char>(Value & 0xFF));
    return;
  }
  Processor.Registers[Address] = Value;
}

// The register or TLB a level-dependent operation reached, as in
// "ArmWriteSctlr SCTLR_EL2 0x30c5183c".
std::string AtLevel(const char *Name, const char *Register) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%s %s%u", Name, Register,
                static_cast<unsigned>(ArmTranslationLevel(State().CurrentEL)));
  return Text;
}

}  // namespace

HostProcessorState &HostProcessor() { return State(); }

// Assigns in place, so references from HostProcessor stay valid, but the recorded steps, serial
// bytes and OnHandover are lost.
void HostProcessorReset() { State() = HostProcessorState{}; }

UINT64 EFIAPI ArmReadMpidr(VOID) { return State().Mpidr; }
UINT64 EFIAPI ArmReadCntFrq(VOID) { return State().CounterFrequency; }
UINT64 EFIAPI ArmReadCntVct(VOID) { return State().VirtualCount; }
UINTN EFIAPI ArmReadCurrentEL(VOID) { return State().CurrentEL; }
UINT64 EFIAPI ArmReadSctlr(VOID) { return State().Sctlr; }

VOID EFIAPI ArmWriteSctlr(UINT64 Value) {
  Step(AtLevel("ArmWriteSctlr", "SCTLR_EL").c_str(), Value);
  State().Sctlr = Value;
}

VOID EFIAPI ArmDisableInterrupts(VOID) {
  Step("ArmDisableInterrupts");
  State().InterruptsEnabled = false;
}

// ArmEnableInterrupts does not undo all of this: DebugAndSErrorMasked stays set until a reset or a
// direct change of the state.
VOID EFIAPI ArmMaskAllExceptions(VOID) {
  Step("ArmMaskAllExceptions");
  State().InterruptsEnabled = false;
  State().DebugAndSErrorMasked = true;
}

VOID EFIAPI ArmEnableInterrupts(VOID) {
  Step("ArmEnableInterrupts");
  State().InterruptsEnabled = true;
}

BOOLEAN EFIAPI ArmGetInterruptState(VOID) { return State().InterruptsEnabled ? TRUE : FALSE; }
VOID EFIAPI ArmInvalidateTlb(VOID) { State().Steps.push_back(AtLevel("ArmInvalidateTlb", "EL")); }
VOID EFIAPI ArmCleanInvalidateDataCache(VOID) { Step("ArmCleanInvalidateDataCache"); }
VOID EFIAPI ArmInvalidateDataCache(VOID) { Step("ArmInvalidateDataCache"); }
VOID EFIAPI ArmCleanDataCache(VOID) { Step("ArmCleanDataCache"); }

// The address recorded is a host pointer and can differ between runs.
VOID EFIAPI ArmCleanDataCacheRange(const VOID *Address, UINTN Length) {
  Step("ArmCleanDataCacheRange", reinterpret_cast<UINTN>(Address), Length);
}

VOID EFIAPI ArmCleanInvalidateDataCacheRange(const VOID *Address, UINTN Length) {
  Step("ArmCleanInvalidateDataCacheRange", reinterpret_cast<UINTN>(Address), Length);
}

VOID EFIAPI ArmInvalidateInstructionCache(VOID) { Step("ArmInvalidateInstructionCache"); }
VOID EFIAPI ArmDataSynchronizationBarrier(VOID) { Step("ArmDataSynchronizationBarrier"); }
VOID EFIAPI ArmInstructionSynchronizationBarrier(VOID) { Step("ArmInstructionSynchronizationBarrier"); }

// UART traffic goes to SerialBytes only, so that a report of many bytes does
// not flood the step record.
UINT8 EFIAPI MmioRead8(UINTN Address) {
  if (!IsUart(Address)) Step("MmioRead8", Address);
  return static_cast<UINT8>(DeviceRead(Address));
}

UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  if (!IsUart(Address)) Step("MmioWrite8", Address, Value);
  DeviceWrite(Address, Value);
  return Value;
}

UINT32 EFIAPI MmioRead32(UINTN Address) {
  if (!IsUart(Address)) Step("MmioRead32", Address);
  return static_cast<UINT32>(DeviceRead(Address));
}

UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  if (!IsUart(Address)) Step("MmioWrite32", Address, Value);
  DeviceWrite(Address, Value);
  return Value;
}

// The attempt is recorded even when the interface is absent and the call fails.
extern "C" BOOLEAN EFIAPI ArmEnableGicSystemRegisters(VOID) {
  Step("ArmEnableGicSystemRegisters");
  if (!State().GicSystemRegisters) return FALSE;
  State().GicSystemRegistersEnabled = true;
  return TRUE;
}

// The register values follow the arm64 Linux boot convention: x0 holds the device tree address and
// x1 to x3 are zero. All state is stored before OnHandover runs, because that callback is not
// expected to come back. The exit after it keeps the noreturn promise in either case.
extern "C" [[noreturn]] VOID EFIAPI JumpToKernel(EFI_PHYSICAL_ADDRESS Entry, EFI_PHYSICAL_ADDRESS DeviceTree) {
  HostProcessorState &Processor = State();
  Step("JumpToKernel", Entry, DeviceTree);
  Processor.HandedOver = true;
  Processor.KernelEntry = Entry;
  Processor.X[0] = DeviceTree;
  Processor.X[1] = Processor.X[2] = Processor.X[3] = 0;
  if (Processor.OnHandover) Processor.OnHandover();
  std::exit(0);
}
