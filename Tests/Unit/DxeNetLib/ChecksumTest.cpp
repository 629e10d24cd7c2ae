// Internet checksums against the byte-wise RFC 1071 reference of the
// fixture: every length to 2000 at every start alignment, packet buffers
// whose windows start at odd offsets, and the stored-complement rule.
#include "NetLibFixture.h"

#include <random>

namespace {

std::vector<UINT8> RandomBytes(size_t Len, uint32_t Seed) {
  std::mt19937 Random(Seed);
  std::vector<UINT8> Bytes(Len);
  for (auto &Byte : Bytes) Byte = static_cast<UINT8>(Random());
  return Bytes;
}

TEST(ChecksumTest, BlockSumMatchesTheReferenceAtEveryLengthAndAlignment) {
  // Random data, then all-ones data, which pushes every carry path.
  for (UINT8 Fill : {0x00, 0xFF}) {
    std::vector<UINT8> Storage = RandomBytes(2000 + 16, 7);
    if (Fill == 0xFF) std::fill(Storage.begin(), Storage.end(), Fill);
    // Storage.data() is 16-byte aligned, so Start is the alignment mod 8.
    for (size_t Start = 0; Start < 8; Start++) {
      const UINT8 *Data = Storage.data() + Start;
      for (UINT32 Len = 0; Len <= 2000; Len++) {
        ASSERT_EQ(InetBlockChecksum(Data, Len), ReferenceSum(Data, Len)) << "start " << Start << " len " << Len;
      }
    }
  }
}

TEST(ChecksumTest, LargeBlocks) {
  for (UINT32 Len : {65535u, 65536u, 1u << 20}) {
    std::vector<UINT8> Bytes(Len, 0xFF);
    EXPECT_EQ(InetBlockChecksum(Bytes.data() + 1, Len - 1), ReferenceSum(Bytes.data() + 1, Len - 1));
    Bytes = RandomBytes(Len, Len);
    EXPECT_EQ(InetBlockChecksum(Bytes.data(), Len), ReferenceSum(Bytes.data(), Len));
  }
}

// Long blocks go through the wide loop, whose per-chain carry counts only
// matter once many words have been added: random starts and lengths up to
// beyond 64 KiB, over random data and over data made mostly of 0xFF bytes.
TEST(ChecksumTest, RandomLongBlocksMatchTheReference) {
  constexpr UINT32 kMaxLen = 70000;
  std::vector<UINT8> Random = RandomBytes(kMaxLen + 16, 11);
  std::vector<UINT8> Heavy = RandomBytes(kMaxLen + 16, 13);
  for (UINT8 &Byte : Heavy) Byte = Byte < 0x20 ? Byte : 0xFF;
  std::mt19937 Draw(17);
  for (int Round = 0; Round < 200; Round++) {
    size_t Start = Draw() % 16;
    UINT32 Len = Round < 4 ? kMaxLen - static_cast<UINT32>(Round) : Draw() % (kMaxLen + 1);
    for (const std::vector<UINT8> *Bytes : {&Random, &Heavy}) {
      const UINT8 *Data = Bytes->data() + Start;
      ASSERT_EQ(InetBlockChecksum(Data, Len), ReferenceSum(Data, Len))
          << "start " << Start << " len " << Len << (Bytes == &Heavy ? " mostly 0xFF" : " random");
    }
  }
}

TEST(ChecksumTest, DocumentedValues) {
  const UINT8 Bytes[] = {0xAB, 0x01, 0x02};
  EXPECT_EQ(InetBlockChecksum(Bytes, 0), 0);
  EXPECT_EQ(InetBlockChecksum(Bytes, 1), 0x00AB);
  EXPECT_EQ(InetBlockChecksum(Bytes + 1, 2), 0x0201);
  // Stored natively, the complement is the network-order checksum of 0x0102.
  UINT16 Stored = static_cast<UINT16>(~InetBlockChecksum(Bytes + 1, 2));
  UINT8 Memory[2];
  memcpy(Memory, &Stored, 2);
  EXPECT_EQ(Memory[0], 0xFE);
  EXPECT_EQ(Memory[1], 0xFD);

  EXPECT_EQ(InetAddChecksum(0xFFFF, 0x0001), 0x0001);
  EXPECT_EQ(InetAddChecksum(0x8000, 0x8000), 0x0001);
  EXPECT_EQ(InetAddChecksum(0x1234, 0x0000), 0x1234);
}

TEST(ChecksumTest, DataWithItsStoredComplementSumsToAllOnes) {
  // An IPv4 header (checksum field at bytes 10..11), then random messages of
  // odd and even lengths with the checksum in their first word.
  std::vector<std::vector<UINT8>> Messages = {{0x45, 0x00, 0x00, 0x54, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x01,
                                               0,    0,    0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7}};
  for (uint32_t Len : {2u, 3u, 8u, 61u, 576u, 1481u}) Messages.push_back(RandomBytes(Len, Len));
  for (auto &Message : Messages) {
    size_t Field = Message.size() == 20 ? 10 : 0;
    Message[Field] = Message[Field + 1] = 0;
    UINT16 Checksum = static_cast<UINT16>(~InetBlockChecksum(Message.data(), static_cast<UINT32>(Message.size())));
    memcpy(&Message[Field], &Checksum, 2);
    EXPECT_EQ(InetBlockChecksum(Message.data(), static_cast<UINT32>(Message.size())), 0xFFFF);
    // One flipped bit anywhere is noticed.
    Message[Message.size() / 2] ^= 0x10;
    EXPECT_NE(InetBlockChecksum(Message.data(), static_cast<UINT32>(Message.size())), 0xFFFF);
  }
}

using PacketChecksumTest = NetLibTest;

VOID EFIAPI NoFree(VOID *) {}

TEST_F(PacketChecksumTest, WindowsAtOddOffsetsSumLikeOneBlock) {
  std::vector<UINT8> Bytes = RandomBytes(3000, 99);
  // Window splits of the same bytes, each window at an odd or even offset
  // and in memory at an odd or even address.
  const std::vector<std::vector<UINT32>> Splits = {
      {1, 3},          {3, 1},          {1, 1, 1, 1},         {0, 5, 0, 7, 0}, {999, 1, 1000, 1000},
      {1, 2, 3, 4, 5}, {1499, 1, 1500}, {7, 993, 1000, 1000}, {2999, 1},
  };
  for (auto &Split : Splits) {
    std::vector<PACKET_FRAGMENT> Table;
    UINT32 Offset = 0;
    for (UINT32 Len : Split) {
      Table.push_back({Len, Bytes.data() + Offset});
      Offset += Len;
    }
    PACKET_BUF *Nbuf = PacketBufWrapFragments(Table.data(), static_cast<UINT32>(Table.size()), 0, 0, NoFree, nullptr);
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(PacketBufChecksum(Nbuf), ReferenceSum(Bytes.data(), Offset)) << "split of " << Split.size();
    // Slicing from an odd offset moves every window's parity.
    PACKET_BUF *Slice = PacketBufSlice(Nbuf, 1, Offset - 1, 60);
    if (Offset > 1) {
      ASSERT_NE(Slice, nullptr);
      EXPECT_EQ(PacketBufChecksum(Slice), ReferenceSum(Bytes.data() + 1, Offset - 1));
      PacketBufRelease(Slice);
    }
    PacketBufRelease(Nbuf);
  }
}

}  // namespace
