// The checksum benchmarks' peer, shared by NetBench and the AArch64
// instruction count (checksum-instructions.sh).
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstddef>

// The reference: every byte read once, one add per 64-bit word, the adds in
// four chains that do not wait for each other; no carries are kept, which
// every checksum has to add. The product is built without vector registers,
// and so is this.
__attribute__((noinline, target("general-regs-only"))) inline UINT64 ReadAdd64x4(const UINT64 *Words, size_t Count) {
  UINT64 Sum0 = 0;
  UINT64 Sum1 = 0;
  UINT64 Sum2 = 0;
  UINT64 Sum3 = 0;
  size_t Index = 0;
  for (; Index + 4 <= Count; Index += 4) {
    Sum0 += Words[Index];
    Sum1 += Words[Index + 1];
    Sum2 += Words[Index + 2];
    Sum3 += Words[Index + 3];
  }
  for (; Index < Count; Index++) {
    Sum0 += Words[Index];
  }
  return Sum0 + Sum1 + Sum2 + Sum3;
}
