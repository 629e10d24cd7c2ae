// AArch64 implementation of the processor interface. Every routine is a few
// instructions; the set/way walk follows the cache geometry that CLIDR_EL1
// and CCSIDR_EL1 report, in both CCSIDR layouts.
#include <Library/ArmLib.h>

namespace {

// Wraps AArch64 system registers, cache and TLB maintenance, interrupt masking and device access
// in small routines. Whole-cache operations share one set/way walk that differs only in the
// instruction issued, while range operations step by address using the smallest line size.
// Routines for SCTLR and the TLB first pick the register or instruction that fits the current
// exception level. Barriers are placed where later code depends on the effect, and the MMIO
// accessors leave ordering to their callers.
#define READ_SYSREG(Name)                              \
  ({                                                   \
    UINT64 Value_;                                     \
    __asm__ volatile("mrs %0, " #Name : "=r"(Value_)); \
    Value_;                                            \
  })
// The cast forces a 64-bit register, as msr needs. No isb is included; callers add one where the
// new value must take effect.
#define WRITE_SYSREG(Name, Value) __asm__ volatile("msr " #Name ", %0" ::"r"((UINT64)(Value)) : "memory")

enum class SetWayOp { Clean, Invalidate, CleanInvalidate };

// ID_AA64MMFR2_EL1.CCIDX: CCSIDR_EL1 uses the 64-bit layout.
bool HasCcidx() { return ((READ_SYSREG(ID_AA64MMFR2_EL1) >> 20) & 0xF) != 0; }

// Issues no barrier of its own; the walk brackets the whole series with them.
void SetWayAt(SetWayOp Op, UINT64 Operand) {
  switch (Op) {
    case SetWayOp::Clean:
      __asm__ volatile("dc csw, %0" ::"r"(Operand) : "memory");
      break;
    case SetWayOp::Invalidate:
      __asm__ volatile("dc isw, %0" ::"r"(Operand) : "memory");
      break;
    case SetWayOp::CleanInvalidate:
      __asm__ volatile("dc cisw, %0" ::"r"(Operand) : "memory");
      break;
  }
}

// Walks every data or unified cache level below the level of coherence,
// innermost first, so that cleaned lines move outward before the outer
// level is cleaned.
void DataCacheSetWayWalk(SetWayOp Op) {
  const UINT64 Clidr = READ_SYSREG(CLIDR_EL1);
  // A value of 2 makes the loop visit levels 0 and 1, that is L1 and L2.
  const unsigned LevelOfCoherence = (Clidr >> 24) & 7;
  const bool Ccidx = HasCcidx();
  __asm__ volatile("dsb sy" ::: "memory");
  for (unsigned Level = 0; Level < LevelOfCoherence; ++Level) {
    // Three bits per level: 2 is data only, 3 separate instruction and data, 4 unified.
    const unsigned CacheType = (Clidr >> (3 * Level)) & 7;
    if (CacheType < 2) continue;  // no cache or instruction cache only
    // Bit 0 stays clear to select the data or unified cache. The isb must precede the CCSIDR_EL1
    // read, or it could describe the previously selected level.
    WRITE_SYSREG(CSSELR_EL1, Level << 1);
    __asm__ volatile("isb" ::: "memory");
    const UINT64 Ccsidr = READ_SYSREG(CCSIDR_EL1);
    // The field is log2 of the line size in bytes minus 4: a value of 2 gives shift 6, a 64-byte
    // line.
    const unsigned LineShift = unsigned(Ccsidr & 7) + 4;
    // Both fields hold the count minus one, hence the added 1.
    const UINT32 Ways = Ccidx ? UINT32((Ccsidr >> 3) & 0x1FFFFF) + 1 : UINT32((Ccsidr >> 3) & 0x3FF) + 1;
    const UINT32 Sets = Ccidx ? UINT32((Ccsidr >> 32) & 0xFFFFFF) + 1 : UINT32((Ccsidr >> 13) & 0x7FFF) + 1;
    // The way number sits in the top bits of the 32-bit operand field.
    const unsigned WayShift = Ways > 1 ? unsigned(__builtin_clz(Ways - 1)) : 0;
    for (UINT32 Way = 0; Way < Ways; ++Way) {
      for (UINT32 Set = 0; Set < Sets; ++Set) {
        // With 4 ways, WayShift is clz(3) = 30. Way 2, set 5, 64-byte lines and Level 1 give
        // 0x80000000 | 0x140 | 2 = 0x80000142.
        const UINT64 Operand = (UINT64(Way) << WayShift) | (UINT64(Set) << LineShift) | (Level << 1);
        SetWayAt(Op, Operand);
      }
    }
  }
  // Leaves L1 data selected; the dsb then waits until all the maintenance has completed.
  WRITE_SYSREG(CSSELR_EL1, 0);
  __asm__ volatile("dsb sy\n\tisb" ::: "memory");
}

// The smallest data cache line of the system (CTR_EL0.DminLine).
UINTN DataCacheLineSize() { return UINTN(4) << ((READ_SYSREG(CTR_EL0) >> 16) & 0xF); }

}  // namespace

UINT64 EFIAPI ArmReadMpidr(VOID) { return READ_SYSREG(MPIDR_EL1); }

UINT64 EFIAPI ArmReadCntFrq(VOID) { return READ_SYSREG(CNTFRQ_EL0); }

UINT64 EFIAPI ArmReadCntVct(VOID) {
  __asm__ volatile("isb" ::: "memory");  // the counter is read in program order
  return READ_SYSREG(CNTVCT_EL0);
}

// The level sits in bits 3:2, so a raw 0x8 means EL2.
UINTN EFIAPI ArmReadCurrentEL(VOID) { return (READ_SYSREG(CurrentEL) >> 2) & 3; }

UINT64 EFIAPI ArmReadSctlr(VOID) {
  switch (ArmTranslationLevel(ArmReadCurrentEL())) {
    case 3:
      return READ_SYSREG(SCTLR_EL3);
    case 2:
      return READ_SYSREG(SCTLR_EL2);
    default:
      return READ_SYSREG(SCTLR_EL1);
  }
}

VOID EFIAPI ArmWriteSctlr(UINT64 Value) {
  switch (ArmTranslationLevel(ArmReadCurrentEL())) {
    case 3:
      WRITE_SYSREG(SCTLR_EL3, Value);
      break;
    case 2:
      WRITE_SYSREG(SCTLR_EL2, Value);
      break;
    default:
      WRITE_SYSREG(SCTLR_EL1, Value);
      break;
  }
  // Without this, following instructions could still run under the old control bits.
  __asm__ volatile("isb" ::: "memory");
}

// The immediate 3 covers IRQ and FIQ; SError and debug exceptions keep their state.
VOID EFIAPI ArmDisableInterrupts(VOID) { __asm__ volatile("msr daifset, #3" ::: "memory"); }

VOID EFIAPI ArmMaskAllExceptions(VOID) { __asm__ volatile("msr daifset, #0xf" ::: "memory"); }

VOID EFIAPI ArmEnableInterrupts(VOID) { __asm__ volatile("msr daifclr, #3" ::: "memory"); }

// Bit 7 is the IRQ mask, so TRUE means IRQs are enabled. The FIQ mask is not consulted.
BOOLEAN EFIAPI ArmGetInterruptState(VOID) { return (READ_SYSREG(DAIF) & (1u << 7)) ? FALSE : TRUE; }

VOID EFIAPI ArmInvalidateTlb(VOID) {
  // Earlier page table writes must be visible to the table walker before old entries are dropped,
  // or a stale one could be reloaded.
  __asm__ volatile("dsb ishst" ::: "memory");
  switch (ArmTranslationLevel(ArmReadCurrentEL())) {
    case 3:
      __asm__ volatile("tlbi alle3" ::: "memory");
      break;
    case 2:
      __asm__ volatile("tlbi alle2" ::: "memory");
      break;
    default:
      __asm__ volatile("tlbi vmalle1" ::: "memory");
      break;
  }
  __asm__ volatile("dsb sy\n\tisb" ::: "memory");
}

VOID EFIAPI ArmCleanInvalidateDataCache(VOID) { DataCacheSetWayWalk(SetWayOp::CleanInvalidate); }

// Dirty lines are discarded without being written back, so data held only in the cache is lost.
VOID EFIAPI ArmInvalidateDataCache(VOID) { DataCacheSetWayWalk(SetWayOp::Invalidate); }

VOID EFIAPI ArmCleanDataCache(VOID) { DataCacheSetWayWalk(SetWayOp::Clean); }

VOID EFIAPI ArmCleanDataCacheRange(const VOID *Address, UINTN Length) {
  const UINTN Line = DataCacheLineSize();
  const UINTN End = UINTN(Address) + Length;
  // Rounds down to a line start: with 64-byte lines, 0x1030 for 0x20 bytes cleans the lines at
  // 0x1000 and 0x1040.
  for (UINTN At = UINTN(Address) & ~(Line - 1); At < End; At += Line)
    __asm__ volatile("dc cvac, %0" ::"r"(At) : "memory");
  __asm__ volatile("dsb sy" ::: "memory");
}

VOID EFIAPI ArmCleanInvalidateDataCacheRange(const VOID *Address, UINTN Length) {
  const UINTN Line = DataCacheLineSize();
  const UINTN End = UINTN(Address) + Length;
  // Cleaning along with invalidating preserves neighbouring data that shares the first or last
  // line.
  for (UINTN At = UINTN(Address) & ~(Line - 1); At < End; At += Line)
    __asm__ volatile("dc civac, %0" ::"r"(At) : "memory");
  __asm__ volatile("dsb sy" ::: "memory");
}

// Does not clean the data cache: newly written code must be cleaned first. The isb discards
// instructions already fetched.
VOID EFIAPI ArmInvalidateInstructionCache(VOID) {
  __asm__ volatile("dsb ish\n\tic iallu\n\tdsb ish\n\tisb" ::: "memory");
}

VOID EFIAPI ArmDataSynchronizationBarrier(VOID) { __asm__ volatile("dsb sy" ::: "memory"); }

VOID EFIAPI ArmInstructionSynchronizationBarrier(VOID) { __asm__ volatile("isb" ::: "memory"); }

// A single load of fixed width keeps the compiler from splitting or merging the device access.
UINT8 EFIAPI MmioRead8(UINTN Address) {
  UINT32 Value;
  __asm__ volatile("ldrb %w0, [%1]" : "=r"(Value) : "r"(Address) : "memory");
  return UINT8(Value);
}

UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ volatile("strb %w0, [%1]" ::"r"(UINT32(Value)), "r"(Address) : "memory");
  return Value;
}

UINT32 EFIAPI MmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ volatile("ldr %w0, [%1]" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

// Returns the value passed in; the register is not read back.
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ volatile("str %w0, [%1]" ::"r"(Value), "r"(Address) : "memory");
  return Value;
}
