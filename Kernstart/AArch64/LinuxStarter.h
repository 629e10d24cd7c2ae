// The AArch64 side of the boot flow: secondary-core release, leaving the
// boot services and the processor state the kernel expects.
#pragma once

#include "../Kernstart.h"

// The release code each secondary core runs from the page below the kernel:
// it clears x0..x3, picks its slot by Aff0 + 4 * Aff1 of MPIDR_EL1, waits
// (WFE) until the slot holds an address and branches there. Position
// independent; the slots' address is the 64-bit literal at bytes 72..79.
inline constexpr UINTN SecondaryTrampolineSize = 80;
inline constexpr UINTN SecondaryTrampolineLiteral = 72;
extern const UINT8 SecondaryTrampoline[SecondaryTrampolineSize];

// Copies the trampoline to Page (a page the loader reserved), places the
// release slots right after it and hands every core of every processor
// table its slot: the page address goes to the core's old release address
// (a 32-bit device write) and the slot becomes its new one.
VOID InstallSecondaryTrampoline(EFI_PHYSICAL_ADDRESS Page);

// Sends the wake-up software interrupt to every core but this one.
VOID WakeSecondaryCores(VOID);

// Gets the memory map and exits the boot services, again as long as the
// map changes in between. Fails only when no memory-map buffer can be had or
// the map cannot be read.
EFI_STATUS LeaveBootServices(VOID);

// Interrupts masked, data caches cleaned and off, instruction cache off and
// invalidated, MMU off with its TLB invalidated: the state the kernel is
// entered in.
VOID PrepareProcessorForKernel(VOID);

// Enters the kernel at Entry with x0 = DeviceTree and x1 = x2 = x3 = 0, with
// the processor as PrepareProcessorForKernel left it; never returns. The
// AArch64 build branches there; the host records the hand-over.
extern "C" [[noreturn]] VOID EFIAPI JumpToKernel(EFI_PHYSICAL_ADDRESS Entry, EFI_PHYSICAL_ADDRESS DeviceTree);
