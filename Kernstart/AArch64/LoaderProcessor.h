// The loader's own processor operations, apart from its build settings so
// that the host's processor can provide them: the AArch64 build runs the
// instructions (JumpToKernel.S, GicSystemRegisters.S), the host records
// what was asked.
#pragma once

#include <Uefi/UefiBaseType.h>

// When the processor implements the GIC system-register interface
// (ID_AA64PFR0_EL1.GIC), turns it on at the current exception level
// (ICC_SRE_ELx bit 0) and returns TRUE; otherwise FALSE.
extern "C" BOOLEAN EFIAPI ArmEnableGicSystemRegisters(VOID);

// Enters the kernel at Entry with x0 = DeviceTree and x1 = x2 = x3 = 0, with
// the processor as PrepareProcessorForKernel left it; never returns.
extern "C" [[noreturn]] VOID EFIAPI JumpToKernel(EFI_PHYSICAL_ADDRESS Entry, EFI_PHYSICAL_ADDRESS DeviceTree);
