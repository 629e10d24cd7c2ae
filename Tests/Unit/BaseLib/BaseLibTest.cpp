// Bounded string copies and their failure codes, list linking, overlapping
// memory copies, number parsing and unaligned access.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the base library's string, number, list and memory routines on small inputs and compares
// results, return codes and the bytes around each write. Each test owns its buffers, so none
// relies on another having run, but inside a test the steps often build on each other: a later
// call starts from the contents an earlier one left. The bulk memory tests take their expected
// bytes from memmove or from a formula, and size heap blocks to end with the range under test.
// ITEM and Walk serve the list test.
TEST(BaseLibTest, BoundedCopiesReportWhyTheyFail) {
  // Sizes count CHAR16 units with the terminator: "abcd" needs five and fails, "abc" needs exactly
  // four and fits.
  CHAR16 Small[4];
  std::fill(std::begin(Small), std::end(Small), u'#');
  EXPECT_EQ(StrCpyS(Small, 4, u"abcd"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Small[0], u'#') << "a failed copy leaves the destination alone";
  EXPECT_EQ(StrCpyS(Small, 4, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Small), u"abc");
  EXPECT_EQ(StrCpyS(nullptr, 4, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Small, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Small, 0, u"a"), EFI_INVALID_PARAMETER);

  // StrnCpyS copies at most Length characters; only a longer source that
  // would not fit fails.
  EXPECT_EQ(StrnCpyS(Small, 4, u"abcdef", 3), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Small), u"abc");
  EXPECT_EQ(StrnCpyS(Small, 4, u"abcdef", 4), EFI_BUFFER_TOO_SMALL);
  // A Length beyond the buffer is accepted because the source ends after two characters; what has
  // to fit is the shorter of the two plus the terminator.
  EXPECT_EQ(StrnCpyS(Small, 4, u"ab", 10), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Small), u"ab");

  CHAR8 Text[8] = "abc";
  // Three characters plus four plus the terminator fill the eight bytes exactly, so the next
  // append, even of one character, has no room.
  EXPECT_EQ(AsciiStrCatS(Text, 8, "defg"), EFI_SUCCESS);
  EXPECT_STREQ(Text, "abcdefg");
  EXPECT_EQ(AsciiStrCatS(Text, 8, "h"), EFI_BUFFER_TOO_SMALL);
  // The first seven bytes are "abcdefg" with no terminator among them, so the existing length
  // cannot be found within the limit; this has its own code, distinct from a lack of room.
  EXPECT_EQ(AsciiStrCatS(Text, 7, "h"), EFI_BAD_BUFFER_SIZE) << "no terminator within DestMax";

  // Overlapping source and destination are refused.
  CHAR8 Overlap[16] = "overlap";
  // The source covers bytes 0 to 7 with its terminator, and the destination starts at byte 2.
  EXPECT_EQ(AsciiStrCpyS(Overlap + 2, 14, Overlap), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiStrCatS(Overlap, 16, Overlap + 3), EFI_ACCESS_DENIED);
  // Bytes 0 to 6 are read and 8 to 15 written, so the ranges are disjoint even though they share
  // one array; the terminator lands on its last byte.
  EXPECT_EQ(AsciiStrnCpyS(Overlap + 8, 8, Overlap, 7), EFI_SUCCESS);
  EXPECT_STREQ(Overlap + 8, "overlap");
}

TEST(BaseLibTest, KindConversionsAndCompares) {
  CHAR8 Narrow[8];
  CHAR16 Wide[8];
  // Narrowing keeps the low byte: 0x0141 becomes 0x41, 'A'.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"net\u0141", Narrow, 8), EFI_SUCCESS);
  EXPECT_STREQ(Narrow, "netA");
  EXPECT_EQ(AsciiStrToUnicodeStrS("\xE9t\xE9", Wide, 8), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Wide), u"\u00E9t\u00E9") << "8-bit characters are zero-extended";
  EXPECT_EQ(AsciiStrToUnicodeStrS("12345678", Wide, 8), EFI_BUFFER_TOO_SMALL);

  EXPECT_EQ(StrLen(u"abc"), 3u);
  // The size is in bytes and includes the terminator: (3 + 1) * 2 = 8.
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abcd", u"abc"), 0);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  // As a signed char 0xE0 would be -32 and sort below 'a' (97).
  EXPECT_GT(AsciiStrCmp("\xE0", "a"), 0) << "bytes compare unsigned";
  EXPECT_EQ(AsciiStrnCmp("ab", "ab", 10), 0);
}

TEST(BaseLibTest, NumberParsing) {
  // Leading blanks and zeros are skipped and parsing stops at the first character that is not a
  // digit.
  EXPECT_EQ(StrDecimalToUintn(u"  \t0042abc"), 42u);
  EXPECT_EQ(AsciiStrDecimalToUintn("18446744073709551615"), MAX_UINTN);
  // One more than the largest 64-bit value saturates instead of wrapping to 0.
  EXPECT_EQ(AsciiStrDecimalToUintn("18446744073709551616"), MAX_UINTN);
  EXPECT_EQ(AsciiStrDecimalToUintn("x1"), 0u);
  EXPECT_EQ(StrHexToUintn(u" 0x1fE"), 0x1FEu);
  EXPECT_EQ(AsciiStrHexToUintn("DEADbeef "), 0xDEADBEEFu);
  EXPECT_EQ(AsciiStrHexToUintn("0X10"), 0x10u);
  // Seventeen hex digits need more than 64 bits, so this saturates too.
  EXPECT_EQ(AsciiStrHexToUintn("1234567890ABCDEF0"), MAX_UINTN);
}

// Link is not the first member, so getting from a node back to its item has to subtract a real
// offset.
struct ITEM {
  UINT32 Value;
  LIST_ENTRY Link;
};

// Collects the values by following forward links only, so damaged back links go unnoticed here and
// need their own checks. The head is a bare LIST_ENTRY outside any ITEM; the loop must stop on
// reaching it, before BASE_CR is applied. An empty list gives an empty vector.
std::vector<UINT32> Walk(const LIST_ENTRY *Head) {
  std::vector<UINT32> Values;
  for (LIST_ENTRY *Node = GetFirstNode(Head); !IsNull(Head, Node); Node = GetNextNode(Head, Node)) {
    Values.push_back(BASE_CR(Node, ITEM, Link)->Value);
  }
  return Values;
}

TEST(BaseLibTest, ListsKeepBothDirectionsLinked) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  ITEM Items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  // Items 2 and 3 go to the tail, 1 to the head and 4 to the tail, which yields 1, 2, 3, 4 only if
  // both insertions link correctly.
  InsertTailList(&Head, &Items[1].Link);
  InsertTailList(&Head, &Items[2].Link);
  InsertHeadList(&Head, &Items[0].Link);
  InsertTailList(&Head, &Items[3].Link);
  EXPECT_EQ(Walk(&Head), (std::vector<UINT32>{1, 2, 3, 4}));
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Items[3].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Items[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));

  // Removal returns the node that followed the removed one; for the last node that is the head
  // itself.
  EXPECT_EQ(RemoveEntryList(&Items[1].Link), &Items[2].Link);
  EXPECT_EQ(RemoveEntryList(&Items[3].Link), &Head);
  EXPECT_EQ(Walk(&Head), (std::vector<UINT32>{1, 3}));
  // The list is circular, so the node before the head is the last one, now item 3.
  EXPECT_EQ(GetPreviousNode(&Head, &Head), &Items[2].Link) << "back links follow the removals";
  EXPECT_EQ(ContainerOf<&ITEM::Link>(Head.BackLink), &Items[2]);

  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  // The body unlinks the current node, so the walk needs its successor held in Next beforehand.
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Head) { RemoveEntryList(Node); }
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(Head.BackLink, &Head);
}

TEST(BaseLibTest, CopyMemHandlesOverlapBothWays) {
  // Shifts below, equal to and above an eight-byte word, all smaller than the 40 bytes copied, so
  // the ranges overlap each time.
  for (UINTN Shift : {1u, 3u, 8u, 13u}) {
    SCOPED_TRACE(Shift);
    alignas(8) UINT8 Buffer[64];
    UINT8 Expected[64];
    for (UINTN Index = 0; Index < sizeof(Buffer); Index++) {
      Buffer[Index] = static_cast<UINT8>(Index);
    }
    std::memcpy(Expected, Buffer, sizeof(Buffer));
    std::memmove(Expected + Shift, Expected, 40);
    CopyMem(Buffer + Shift, Buffer, 40);
    EXPECT_EQ(std::memcmp(Buffer, Expected, sizeof(Buffer)), 0) << "forward overlap";

    // Starts from the shifted contents, not from a fresh pattern: with Shift 3, byte 3 holds 0 and
    // moves back to byte 0.
    std::memmove(Expected, Expected + Shift, 40);
    CopyMem(Buffer, Buffer + Shift, 40);
    EXPECT_EQ(std::memcmp(Buffer, Expected, sizeof(Buffer)), 0) << "backward overlap";
  }
}

// The copies move aligned words, merged from two source words when the two
// ranges are not aligned alike: every pair of alignments, lengths round the
// word and loop edges, both directions of overlap. Ranges that end exactly
// at the end of a heap block let the sanitizer catch any load or store past
// them.
TEST(BaseLibTest, CopyMemMatchesMemmoveAtEveryAlignment) {
  const UINTN Lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,   9,   15,  16,  17,  23,  24,  25,  31,
                           32, 33, 47, 63, 64, 65, 71, 100, 127, 128, 129, 136, 191, 192, 193, 255};
  for (UINTN Len : Lengths) {
    for (UINTN From = 0; From < 16; From++) {
      for (UINTN To = 0; To < 16; To++) {
        SCOPED_TRACE(testing::Message() << "length " << Len << " from " << From << " to " << To);
        // The highest byte used is 24 + 15 + 255 - 1 = 293, which leaves untouched margins on both
        // sides; comparing whole buffers exposes stray writes there.
        alignas(16) UINT8 Buffer[320];
        UINT8 Model[320];
        // The odd multiplier keeps any 256 consecutive bytes distinct, so data copied from a wrong
        // offset shows up.
        for (UINTN Index = 0; Index < sizeof(Buffer); Index++) Buffer[Index] = static_cast<UINT8>(Index * 7 + 1);
        std::memcpy(Model, Buffer, sizeof(Buffer));
        EXPECT_EQ(CopyMem(Buffer + 24 + To, Buffer + 24 + From, Len), Buffer + 24 + To);
        std::memmove(Model + 24 + To, Model + 24 + From, Len);
        ASSERT_EQ(std::memcmp(Buffer, Model, sizeof(Buffer)), 0) << "within one buffer";

        std::vector<UINT8> Source(From + Len);
        for (UINTN Index = 0; Index < Source.size(); Index++) Source[Index] = static_cast<UINT8>(Index * 13 + 5);
        std::vector<UINT8> Dest(To + Len, 0xEE);
        CopyMem(Dest.data() + To, Source.data() + From, Len);
        // Bytes before To lie inside the block, where the sanitizer sees no error, so a store that
        // starts too early is caught by the filler value.
        ASSERT_TRUE(std::all_of(Dest.begin(), Dest.begin() + static_cast<std::ptrdiff_t>(To),
                                [](UINT8 Byte) { return Byte == 0xEE; }));
        ASSERT_TRUE(std::equal(Source.begin() + static_cast<std::ptrdiff_t>(From), Source.end(),
                               Dest.begin() + static_cast<std::ptrdiff_t>(To)))
            << "between heap blocks";

        // Overlapping both ways inside one exact heap block.
        UINTN Gap = To + 1;
        std::vector<UINT8> Block(From + Len + Gap);
        std::vector<UINT8> Expected;
        for (bool Up : {true, false}) {
          // Refilled for each direction, since the previous copy changed the block.
          for (UINTN Index = 0; Index < Block.size(); Index++) Block[Index] = static_cast<UINT8>(Index * 3 + 2);
          Expected = Block;
          UINTN Low = From;
          UINTN High = From + Gap;
          CopyMem(Block.data() + (Up ? High : Low), Block.data() + (Up ? Low : High), Len);
          std::memmove(Expected.data() + (Up ? High : Low), Expected.data() + (Up ? Low : High), Len);
          ASSERT_EQ(Block, Expected) << (Up ? "upwards" : "downwards");
        }
      }
    }
  }
}

TEST(BaseLibTest, SetAndCompareMemAtEveryAlignment) {
  for (UINTN Len = 0; Len <= 200; Len++) {
    for (UINTN Offset = 0; Offset < 8; Offset++) {
      std::vector<UINT8> Block(Offset + Len, 0x11);
      EXPECT_EQ(SetMem(Block.data() + Offset, Len, 0xA5), Block.data() + Offset);
      for (UINTN Index = 0; Index < Block.size(); Index++) {
        ASSERT_EQ(Block[Index], Index < Offset ? 0x11 : 0xA5) << "length " << Len << " offset " << Offset;
      }
      // The range still holds 0xA5 from the fill, so zeros can only come from this call.
      ZeroMem(Block.data() + Offset, Len);
      for (UINTN Index = Offset; Index < Block.size(); Index++) ASSERT_EQ(Block[Index], 0);
    }
  }

  // The result is the difference of the first differing bytes, wherever
  // they fall in a word and however the two buffers are aligned.
  for (UINTN Len : {1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
    for (UINTN A = 0; A < 8; A++) {
      for (UINTN B = 0; B < 8; B++) {
        std::vector<UINT8> Left(A + Len);
        std::vector<UINT8> Right(B + Len);
        // Values run from 40 to at most 79, so adding 3 below cannot wrap.
        for (UINTN Index = 0; Index < Len; Index++) Left[A + Index] = Right[B + Index] = static_cast<UINT8>(Index + 40);
        ASSERT_EQ(CompareMem(Left.data() + A, Right.data() + B, Len), 0);
        for (UINTN At = 0; At < Len; At++) {
          Right[B + At] = static_cast<UINT8>(Left[A + At] + 3);
          // Plants a second, larger difference in the last byte, which must not affect the result.
          // With Len 8 and At 2 the bytes are 42 against 45, then 47 against 175 at the end; the
          // answer stays -3, not -128. When At is itself the last byte the mask is 0.
          Right[B + Len - 1] = static_cast<UINT8>(Right[B + Len - 1] ^ (At + 1 < Len ? 0x80 : 0));
          ASSERT_EQ(CompareMem(Left.data() + A, Right.data() + B, Len), -3) << Len << " " << A << " " << B << " " << At;
          ASSERT_EQ(CompareMem(Right.data() + B, Left.data() + A, Len), 3);
          // The same XOR undoes the flip, and the next line restores byte At, so each round starts
          // from equal buffers.
          Right[B + Len - 1] = static_cast<UINT8>(Right[B + Len - 1] ^ (At + 1 < Len ? 0x80 : 0));
          Right[B + At] = Left[A + At];
        }
      }
    }
  }
}

TEST(BaseLibTest, FillCompareScanAndGuids) {
  alignas(8) UINT8 Buffer[24];
  // Lengths are in bytes, not elements: 16 bytes take two 64-bit values, and the 8 bytes after
  // them four 16-bit ones, low byte first.
  SetMem64(Buffer, 16, 0x0102030405060708ULL);
  SetMem16(Buffer + 16, 8, 0xA1B2);
  EXPECT_EQ(Buffer[0], 0x08);
  EXPECT_EQ(Buffer[15], 0x01);
  EXPECT_EQ(Buffer[16], 0xB2);
  EXPECT_EQ(Buffer[23], 0xA1);
  // The first 0xA1 is the high byte of the first 16-bit value, at 16 + 1.
  EXPECT_EQ(ScanMem8(Buffer, sizeof(Buffer), 0xA1), Buffer + 17);
  EXPECT_EQ(ScanMem8(Buffer, sizeof(Buffer), 0xEE), nullptr);
  UINT8 Other[24];
  std::memcpy(Other, Buffer, sizeof(Other));
  EXPECT_EQ(CompareMem(Buffer, Other, sizeof(Buffer)), 0);
  Other[20] = 0xFF;
  EXPECT_LT(CompareMem(Buffer, Other, sizeof(Buffer)), 0);
  ZeroMem(Buffer, 8);
  EXPECT_EQ(Buffer[7], 0);

  const EFI_GUID Guid = {0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};
  EFI_GUID Copy = {};
  EXPECT_FALSE(CompareGuid(&Guid, &Copy));
  CopyGuid(&Copy, &Guid);
  EXPECT_TRUE(CompareGuid(&Guid, &Copy));
}

TEST(BaseLibTest, UnalignedAccessIsLittleEndian) {
  UINT8 Bytes[12] = {};
  WriteUnaligned32(reinterpret_cast<UINT32 *>(Bytes + 1), 0x11223344);
  EXPECT_EQ(Bytes[1], 0x44);
  EXPECT_EQ(Bytes[4], 0x11);
  EXPECT_EQ(ReadUnaligned32(reinterpret_cast<const UINT32 *>(Bytes + 1)), 0x11223344u);
  // Covers bytes 3 to 10 and overwrites part of the 32-bit value at 1 to 4, so that value has to
  // be checked before this write.
  WriteUnaligned64(reinterpret_cast<UINT64 *>(Bytes + 3), 0x8877665544332211ULL);
  EXPECT_EQ(ReadUnaligned64(reinterpret_cast<const UINT64 *>(Bytes + 3)), 0x8877665544332211ULL);
  EXPECT_EQ(ReadUnaligned16(reinterpret_cast<const UINT16 *>(Bytes + 3)), 0x2211u);
  EXPECT_EQ(SwapBytes32(0x11223344), 0x44332211u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ULL), 0x0807060504030201ULL);
  EXPECT_EQ(SwapBytes16(0xABCD), 0xCDABu);

  EXPECT_EQ(LShiftU64(1, 63), 1ULL << 63);
  // A plain C++ shift of a 64-bit value by 64 is undefined; the library call is expected to give
  // 0.
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  EXPECT_EQ(RShiftU64(1ULL << 63, 63), 1u);
  UINT32 Remainder = 0;
  // The dividend needs 33 bits: 0x100000007 / 0x10 is 0x10000000 with 7 left over.
  EXPECT_EQ(DivU64x32Remainder(0x100000007ULL, 0x10, &Remainder), 0x10000000u);
  EXPECT_EQ(Remainder, 7u);
  EXPECT_EQ(MultU64x32(0x100000000ULL, 3), 0x300000000ULL);
}

}  // namespace
