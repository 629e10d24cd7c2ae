// 64-bit shifts, multiplications and divisions.
#include <Library/BaseLib.h>

// Provides 64-bit arithmetic as plain functions. Shifts by 64 or more give 0, since C++ leaves
// them undefined; products keep their low 64 bits, and divisors must not be zero.
UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand << Count; }

UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand >> Count; }

UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

UINT64 EFIAPI MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

UINT64 EFIAPI DivU64x32(UINT64 Dividend, UINT32 Divisor) { return Dividend / Divisor; }

// The cast loses nothing, because the remainder is below a 32-bit divisor.
UINT32 EFIAPI ModU64x32(UINT64 Dividend, UINT32 Divisor) { return static_cast<UINT32>(Dividend % Divisor); }

UINT64 EFIAPI DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  // Remainder is optional: 17 by 5 stores 2 and returns 3.
  if (Remainder != nullptr) {
    *Remainder = static_cast<UINT32>(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
