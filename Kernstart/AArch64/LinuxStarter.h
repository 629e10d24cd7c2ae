// The AArch64 side of the boot flow: secondary-core release, leaving the
// boot services and the processor state the kernel expects.
#pragma once

#include <Library/ArmLib.h>
#include "../Kernstart.h"

// The GIC distributor that wakes the secondary cores, a build setting of
// the platform the image is built for.
#ifndef KERNSTART_GIC_DISTRIBUTOR_BASE
#error "KERNSTART_GIC_DISTRIBUTOR_BASE is a build setting (Kernstart/CMakeLists.txt)"
#endif
inline constexpr UINTN GicDistributorBase = KERNSTART_GIC_DISTRIBUTOR_BASE;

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

// Gets the memory map and exits the boot services, again after every
// failure (a map buffer that cannot be had, a map that cannot be read, a
// map that changed before the exit) until the exit succeeds. Returns
// EFI_SUCCESS, and only then.
EFI_STATUS LeaveBootServices(VOID);

// Debug exceptions, SError, IRQ and FIQ masked, data caches cleaned and
// off, instruction cache off and invalidated, MMU off with its TLB
// invalidated: the state the kernel is entered in.
VOID PrepareProcessorForKernel(VOID);
