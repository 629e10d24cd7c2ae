// The pool-checked firmware of every test, with allocation-failure walks,
// for the network library tests.
#pragma once

#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Tests/Unit/Common/PoolCheckedTest.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class NetLibTest : public PoolCheckedTest {
 protected:
  // Runs Make with every allocation budget from 0 up until it succeeds:
  // each failed attempt must return null and leave the pool as it was.
  template <typename MAKE>
  auto EveryFailurePoint(MAKE &&Make) {
    for (UINTN Budget = 0;; Budget++) {
      UINTN Before = PoolInUse();
      FailPoolAfter(Budget);
      auto Result = Make();
      StopFailing();
      if (Result != nullptr) {
        return Result;
      }
      EXPECT_EQ(PoolInUse(), Before) << "leak after failing allocation " << Budget;
      if (Budget > 64) {
        ADD_FAILURE() << "never succeeded";
        return Result;
      }
    }
  }
};

// The whole valid data of a buffer, read back through PacketBufRead.
inline std::vector<UINT8> PacketBytes(PACKET_BUF *Nbuf) {
  std::vector<UINT8> Bytes(Nbuf->TotalSize);
  if (!Bytes.empty()) {
    EXPECT_EQ(PacketBufRead(Nbuf, 0, Nbuf->TotalSize, Bytes.data()), Nbuf->TotalSize);
  }
  return Bytes;
}

// RFC 1071 written out byte by byte: big-endian 16-bit words, a trailing
// byte padded with zero, end-around carries folded at the end. The library
// sums native (little-endian) words, which gives the same sum with its two
// bytes swapped.
inline UINT16 ReferenceSum(const UINT8 *Data, size_t Len) {
  uint64_t Sum = 0;
  for (size_t Index = 0; Index < Len; Index += 2) {
    uint32_t High = Data[Index];
    uint32_t Low = Index + 1 < Len ? Data[Index + 1] : 0;
    Sum += (High << 8) | Low;
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  auto Network = static_cast<UINT16>(Sum);
  return static_cast<UINT16>((Network << 8) | (Network >> 8));
}

inline UINT16 ReferenceSum(const std::vector<UINT8> &Bytes) { return ReferenceSum(Bytes.data(), Bytes.size()); }
