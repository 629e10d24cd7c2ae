// IPv4 options: validation of received and outgoing areas, and the copy per
// fragment, including areas that were never validated.
#include <Quadnet/Ip4Option.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The area in a heap block of exactly its size, so that a read past the end
// is caught by AddressSanitizer.
struct Area {
  // An empty list still allocates one byte, as 0 + !0 gives 1, while Size stays 0; four bytes get
  // a block of exactly 4.
  explicit Area(std::vector<UINT8> Bytes)
      : Size(static_cast<UINT32>(Bytes.size())), Data(new UINT8[Bytes.size() + !Bytes.size()]) {
    std::copy(Bytes.begin(), Bytes.end(), Data.get());
  }
  UINT32 Size;
  std::unique_ptr<UINT8[]> Data;
};

// Received picks the direction, which changes the verdict on source routes (131 and 137) in the
// cases below: a received one must be used up, a sent one must still have its pointer at 4.
struct ValidateCase {
  const char *Name;
  std::vector<UINT8> Options;
  bool Received;
  bool Valid;
};

TEST(OptionTest, Validate) {
  // Routing options are laid out as type, length, pointer, then 4-byte addresses. The pointer
  // counts from 1 at the type byte, so with length 7 the only slot is at 4, and 8 means full.
  // Pointer 9 falls between slots, 12 lies beyond the full mark, and length 6 leaves 3 bytes, not
  // a whole address.
  const ValidateCase Cases[] = {
      {"nops", {1, 1, 1, 1}, true, true},
      {"empty", {}, true, true},
      {"end stops the walk", {0, 0xFF, 0xFF}, true, true},
      {"record route 7/4", {7, 7, 4, 0, 0, 0, 0, 1}, false, true},
      {"record route full", {7, 7, 8, 1, 2, 3, 4, 0}, true, true},
      {"record route length 6", {7, 6, 4, 0, 0, 0, 1, 1}, true, false},
      {"record route pointer 9", {7, 7, 9, 0, 0, 0, 0, 1}, true, false},
      {"record route pointer 12", {7, 7, 12, 0, 0, 0, 0, 1}, true, false},
      {"record route length 2", {7, 2, 4, 1}, true, false},
      {"record route past the area", {7, 11, 4, 0, 0, 0, 0, 0}, true, false},
      {"received loose route incomplete", {131, 7, 4, 1, 2, 3, 4, 1}, true, false},
      {"received loose route complete", {131, 7, 8, 1, 2, 3, 4, 1}, true, true},
      {"received strict route complete", {137, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 0}, true, true},
      {"sent loose route unused", {131, 7, 4, 1, 2, 3, 4, 1}, false, true},
      {"sent loose route pointer 8", {131, 7, 8, 1, 2, 3, 4, 1}, false, false},
      {"sent strict route pointer 8", {137, 7, 8, 1, 2, 3, 4, 1}, false, false},
      {"unknown length 1", {68, 1, 0, 0}, true, false},
      {"unknown length 0", {68, 0, 0, 0}, true, false},
      {"unknown past the area", {1, 68, 4, 0}, true, false},
      {"unknown exact", {68, 4, 0, 0}, true, true},
      {"length byte outside the area", {1, 1, 1, 68}, true, false},
      {"pointer byte outside the area", {1, 1, 7, 3}, true, false},
  };
  for (const ValidateCase &C : Cases) {
    Area A(C.Options);
    EXPECT_EQ(OptionsValidate(A.Data.get(), A.Size, C.Received) != FALSE, C.Valid) << C.Name;
  }
}

// An empty Expected means that nothing is copied and the size query itself succeeds.
struct CopyCase {
  const char *Name;
  std::vector<UINT8> Options;
  bool First;
  std::vector<UINT8> Expected;
};

TEST(OptionTest, CopyPerFragment) {
  // Later fragments keep only options whose type has the top bit set (131, not 7), plus NOPs. In
  // the mixed case 7 is dropped, 131 and the NOP make 4 bytes, and the 0 ends the walk. Short
  // results are filled with zeros to a multiple of 4.
  const CopyCase Cases[] = {
      {"nops copy to themselves", {1, 1, 1, 1}, false, {1, 1, 1, 1}},
      {"record route not in later fragments", {7, 7, 4, 0, 0, 0, 0, 0}, false, {}},
      {"record route in the first", {7, 7, 4, 0, 0, 0, 0, 0}, true, {7, 7, 4, 0, 0, 0, 0, 0}},
      {"loose route in later fragments", {131, 7, 4, 1, 2, 3, 4, 0}, false, {131, 7, 4, 1, 2, 3, 4, 0}},
      {"three bytes pad to four", {1, 1, 1}, true, {1, 1, 1, 0}},
      {"mixed keeps copied ones", {7, 3, 4, 131, 3, 4, 1, 0}, false, {131, 3, 4, 1}},
      {"end of list ends the walk", {1, 0, 68, 2}, true, {1, 0, 0, 0}},
  };
  for (const CopyCase &C : Cases) {
    Area A(C.Options);
    UINT32 Size = 0;
    // A null buffer with size 0 only asks for the size needed.
    EFI_STATUS Status = OptionsCopy(A.Data.get(), A.Size, C.First, nullptr, &Size);
    if (C.Expected.empty()) {
      EXPECT_EQ(Status, EFI_SUCCESS) << C.Name;
      EXPECT_EQ(Size, 0u) << C.Name;
      continue;
    }
    EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL) << C.Name;
    ASSERT_EQ(Size, C.Expected.size()) << C.Name;
    // The 0xEE filler exposes any byte the copier leaves unwritten, padding included.
    std::vector<UINT8> Out(Size, 0xEE);
    // One byte short must be refused too, with the needed size reported back.
    UINT32 Small = Size - 1;
    EXPECT_EQ(OptionsCopy(A.Data.get(), A.Size, C.First, Out.data(), &Small), EFI_BUFFER_TOO_SMALL) << C.Name;
    EXPECT_EQ(Small, Size);
    EXPECT_EQ(OptionsCopy(A.Data.get(), A.Size, C.First, Out.data(), &Size), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Out, C.Expected) << C.Name;
  }
}

// Options that skipped validation (a raw child's header) must neither hang
// the copier on a length byte of 0 or 1 nor run it past its work area.
TEST(OptionTest, CopyStopsOnMalformedLengths) {
  // A UINT32 counter lets the loop end after 255; a UINT8 would wrap to 0.
  for (UINT32 Len = 0; Len <= 255; Len++) {
    for (UINT8 Type : {UINT8{68}, UINT8{131}}) {
      // 40 bytes is the largest option area an IPv4 header can hold. The filler also reads as an
      // option of length 0xAB, too long to fit, so the walk ends after the option under test.
      std::vector<UINT8> Bytes(40, 0xAB);
      Bytes[0] = 1;
      Bytes[1] = Type;
      Bytes[2] = static_cast<UINT8>(Len);
      Area A(Bytes);
      UINT32 Size = 0;
      EFI_STATUS Status = OptionsCopy(A.Data.get(), A.Size, TRUE, nullptr, &Size);
      ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) << Len;
      ASSERT_LE(Size, 40u) << Len;
      // The option starts at offset 1, so 39 is the longest length that fits in 40 bytes.
      if (Len < 2 || Len > 39) {
        EXPECT_EQ(Size, 4u) << "only the leading NOP, padded: " << Len;
      } else {
        // The NOP plus the option, rounded up: length 10 gives 11, padded to 12.
        EXPECT_EQ(Size, ALIGN_VALUE(1 + Len, 4u)) << Len;
      }
    }
  }
}

}  // namespace
