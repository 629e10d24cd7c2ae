// The jump into the kernel, apart from the loader's build settings so that
// the host's processor can provide it.
#pragma once

#include <Uefi/UefiBaseType.h>

// Enters the kernel at Entry with x0 = DeviceTree and x1 = x2 = x3 = 0, with
// the processor as PrepareProcessorForKernel left it; never returns. The
// AArch64 build branches there; the host records the hand-over.
extern "C" [[noreturn]] VOID EFIAPI JumpToKernel(EFI_PHYSICAL_ADDRESS Entry, EFI_PHYSICAL_ADDRESS DeviceTree);
