// The processor interface: system registers, interrupt masking, TLB and
// cache maintenance, and device-register access. Platform/AArch64 runs the
// real instructions; the host platform records each call so that tests can
// check what was asked and in which order.
#pragma once

#include <Uefi/UefiBaseType.h>

// SCTLR_ELx bits that the loader changes before the hand-over.
#define SCTLR_ELx_M (1ULL << 0)   // stage 1 address translation
#define SCTLR_ELx_A (1ULL << 1)   // alignment checking
#define SCTLR_ELx_C (1ULL << 2)   // data caching
#define SCTLR_ELx_I (1ULL << 12)  // instruction caching

// MPIDR_EL1 affinity fields.
#define ARM_MPIDR_AFFINITY_MASK 0xFF00FFFFFFULL

UINT64 EFIAPI ArmReadMpidr(VOID);
// Frequency of the generic timer in Hz, as the firmware programmed it.
UINT64 EFIAPI ArmReadCntFrq(VOID);
// The virtual count of the generic timer (CNTVCT_EL0).
UINT64 EFIAPI ArmReadCntVct(VOID);
// The exception level the image runs at, 0..3 (CurrentEL bits [3:2]).
UINTN EFIAPI ArmReadCurrentEL(VOID);

// The exception level whose SCTLR and TLBs make up the translation regime
// code at CurrentEL runs under: EL1's at EL0 and EL1, else its own (EL2 or
// EL3).
inline constexpr UINTN ArmTranslationLevel(UINTN CurrentEL) { return CurrentEL <= 1 ? 1 : CurrentEL; }

// SCTLR_ELx of ArmTranslationLevel(ArmReadCurrentEL()).
UINT64 EFIAPI ArmReadSctlr(VOID);
VOID EFIAPI ArmWriteSctlr(UINT64 Value);

// IRQ and FIQ masking (DAIF.I and DAIF.F).
VOID EFIAPI ArmDisableInterrupts(VOID);
VOID EFIAPI ArmEnableInterrupts(VOID);
BOOLEAN EFIAPI ArmGetInterruptState(VOID);  // TRUE when interrupts are taken
// Masks debug exceptions, SError, IRQ and FIQ (DAIF.D, A, I and F), as the
// arm64 Linux boot protocol asks of the processor at the kernel's entry.
VOID EFIAPI ArmMaskAllExceptions(VOID);

// Invalidates every TLB entry of the current translation regime (that of
// ArmTranslationLevel(ArmReadCurrentEL())).
VOID EFIAPI ArmInvalidateTlb(VOID);

// Whole-cache maintenance by set/way, every level up to the level of
// coherence. Only meaningful with the data cache off: with it on, lines can
// return before the walk ends.
VOID EFIAPI ArmCleanInvalidateDataCache(VOID);
VOID EFIAPI ArmInvalidateDataCache(VOID);
VOID EFIAPI ArmCleanDataCache(VOID);

// Maintenance by address to the point of coherence, for a buffer that a
// device or a later stage with caches off will read.
VOID EFIAPI ArmCleanDataCacheRange(const VOID *Address, UINTN Length);
VOID EFIAPI ArmCleanInvalidateDataCacheRange(const VOID *Address, UINTN Length);

// Invalidates the whole instruction cache to the point of unification.
VOID EFIAPI ArmInvalidateInstructionCache(VOID);

VOID EFIAPI ArmDataSynchronizationBarrier(VOID);
VOID EFIAPI ArmInstructionSynchronizationBarrier(VOID);

// Single-access device-register reads and writes; each is exactly one load
// or store of the given width.
UINT8 EFIAPI MmioRead8(UINTN Address);
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value);
UINT32 EFIAPI MmioRead32(UINTN Address);
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value);

// When the processor implements the GIC system-register interface
// (ID_AA64PFR0_EL1.GIC), turns it on at the current exception level
// (ICC_SRE_ELx bit 0) and returns TRUE; otherwise FALSE.
extern "C" BOOLEAN EFIAPI ArmEnableGicSystemRegisters(VOID);

// Enters the kernel at Entry with x0 = DeviceTree and x1 = x2 = x3 = 0, with
// the processor as the loader left it; never returns.
extern "C" [[noreturn]] VOID EFIAPI JumpToKernel(EFI_PHYSICAL_ADDRESS Entry, EFI_PHYSICAL_ADDRESS DeviceTree);
