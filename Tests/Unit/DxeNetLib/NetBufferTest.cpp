// Packet buffers: the documented edge cases, failure without leaks, refused
// sizes that would wrap, and random sequences of operations checked byte for
// byte against a plain byte-vector model.
#include "NetLibFixture.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

namespace {

// A second release stops the program: the record's broken signature, or
// under AddressSanitizer the read of a record the pool has taken back.
constexpr char kReleasedTwice[] = "Signature == PACKET_BUF_SIGNATURE|use-after-poison";

// Caller-owned fragment memory for wraps, with a count of Free calls.
struct EXT_MEMORY {
  // Owns the bytes that Table points into, so no fragment may be resized once the constructor is
  // done.
  std::vector<std::vector<UINT8>> Fragments;
  std::vector<PACKET_FRAGMENT> Table;
  int FreeCalls = 0;

  // Bytes count up from 1 across all fragments, so a piece taken from the wrong place shows: sizes
  // {10, 100} give 1 to 10 and then 11 to 110. After 255 the count goes on at 0.
  explicit EXT_MEMORY(std::initializer_list<size_t> Sizes) {
    UINT8 Next = 1;
    for (size_t Size : Sizes) {
      std::vector<UINT8> Bytes(Size);
      for (auto &Byte : Bytes) Byte = Next++;
      Fragments.push_back(std::move(Bytes));
    }
    // An empty fragment still gets a table entry, with length 0.
    for (auto &Bytes : Fragments) Table.push_back({static_cast<UINT32>(Bytes.size()), Bytes.data()});
  }
  std::vector<UINT8> All() const {
    std::vector<UINT8> Bytes;
    for (auto &Fragment : Fragments) Bytes.insert(Bytes.end(), Fragment.begin(), Fragment.end());
    return Bytes;
  }
  // Only counts. The memory goes away with this object, which therefore has to outlive the buffers
  // wrapped around it but can still be read after the last release.
  static VOID EFIAPI Free(VOID *Arg) { static_cast<EXT_MEMORY *>(Arg)->FreeCalls++; }
};

// The head room is reserved while the buffer is still empty, then the data is added behind it.
// Nothing here checks for a null buffer, so it must not be called while pool failures are switched
// on.
PACKET_BUF *FilledBuffer(UINT32 HeadRoom, UINT32 Len, UINT8 Seed) {
  PACKET_BUF *Nbuf = PacketBufAllocate(HeadRoom + Len);
  PacketBufReserveHead(Nbuf, HeadRoom);
  UINT8 *Data = PacketBufExtend(Nbuf, Len, PACKET_BUF_TAIL);
  for (UINT32 Index = 0; Index < Len; Index++) Data[Index] = static_cast<UINT8>(Seed + Index * 7);
  return Nbuf;
}

using NetBufferTest = NetLibTest;

TEST_F(NetBufferTest, AllocateReserveAndExtendUseTheBlockRoom) {
  PACKET_BUF *Nbuf = PacketBufAllocate(100);
  ASSERT_NE(Nbuf, nullptr);
  UINT8 *Block = Nbuf->Vector->Block[0].Data;
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  // All 100 bytes lie behind the data window at first, which is why the head extend below has no
  // room.
  EXPECT_EQ(Nbuf->BlockOp[0].BlockTail - Nbuf->BlockOp[0].Tail, 100);
  EXPECT_EQ(PacketBufExtend(Nbuf, 1, PACKET_BUF_HEAD), nullptr) << "no head room before a reserve";

  PacketBufReserveHead(Nbuf, 60);
  // The reserve puts the empty window at offset 60; growing 20 towards the head starts it at 40,
  // and the 8 tail bytes follow at 60.
  EXPECT_EQ(PacketBufExtend(Nbuf, 20, PACKET_BUF_HEAD), Block + 40);
  EXPECT_EQ(PacketBufExtend(Nbuf, 8, PACKET_BUF_TAIL), Block + 60);
  EXPECT_EQ(Nbuf->TotalSize, 28u);
  // 100 - 68 = 32 bytes are left at the tail and 40 at the head, so 33 and 41 are each one too
  // many.
  EXPECT_EQ(PacketBufExtend(Nbuf, 33, PACKET_BUF_TAIL), nullptr);
  EXPECT_EQ(PacketBufExtend(Nbuf, 41, PACKET_BUF_HEAD), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 28u) << "a refused extend changes nothing";
  // Exactly the remaining room is granted.
  EXPECT_EQ(PacketBufExtend(Nbuf, 32, PACKET_BUF_TAIL), Block + 68);
  PacketBufRelease(Nbuf);
}

TEST_F(NetBufferTest, ShrinkAndReadClampToTheData) {
  PACKET_BUF *Nbuf = FilledBuffer(0, 50, 3);
  std::vector<UINT8> Model = PacketBytes(Nbuf);

  UINT8 Out[64] = {};
  // An offset equal to the size is past the last byte, so nothing is read.
  EXPECT_EQ(PacketBufRead(Nbuf, 50, 1, Out), 0u);
  EXPECT_EQ(PacketBufRead(Nbuf, 0, 0, Out), 0u);
  // Only 50 - 45 = 5 bytes are left to read, and the returned count says so.
  EXPECT_EQ(PacketBufRead(Nbuf, 45, 64, Out), 5u);
  EXPECT_TRUE(std::equal(Out, Out + 5, Model.begin() + 45));
  // Offset + Len wraps past 2^32 here; only the bytes up to the end come back.
  EXPECT_EQ(PacketBufRead(Nbuf, 40, 0xFFFFFFF0u, Out), 10u);

  EXPECT_EQ(PacketBufShrink(Nbuf, 0, PACKET_BUF_HEAD), 0u);
  EXPECT_EQ(PacketBufShrink(Nbuf, 5, PACKET_BUF_HEAD), 5u);
  EXPECT_EQ(PacketBufShrink(Nbuf, 5, PACKET_BUF_TAIL), 5u);
  EXPECT_EQ(PacketBytes(Nbuf), std::vector<UINT8>(Model.begin() + 5, Model.end() - 5));
  // 50 - 5 - 5 = 40 bytes are left, and the request for 1000 is cut down to them.
  EXPECT_EQ(PacketBufShrink(Nbuf, 1000, PACKET_BUF_TAIL), 40u);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(PacketBufShrink(Nbuf, 1, PACKET_BUF_HEAD), 0u);
  EXPECT_EQ(PacketBufByteAt(Nbuf, 0, nullptr), nullptr);
  PacketBufRelease(Nbuf);
}

TEST_F(NetBufferTest, SliceOfASharedBufferTakesAHeaderInItsOwnBlock) {
  PACKET_BUF *Parent = FilledBuffer(0, 2000, 11);
  PACKET_BUF *Share = PacketBufShare(Parent);
  std::vector<UINT8> Before = PacketBytes(Parent);

  // 1480 + 520 = 2000, so the slice runs exactly to the end of the parent's data.
  PACKET_BUF *Slice = PacketBufSlice(Share, 1480, 520, 60);
  ASSERT_NE(Slice, nullptr);
  // The first op is an empty window at the end of the slice's own 60-byte head block; the second
  // points into the parent's block.
  ASSERT_EQ(Slice->BlockOpNum, 2u);
  EXPECT_EQ(Slice->BlockOp[0].Size, 0u);
  EXPECT_EQ(Slice->BlockOp[0].Head - Slice->BlockOp[0].BlockHead, 60);
  EXPECT_EQ(Slice->BlockOp[1].Size, 520u);
  EXPECT_EQ(Slice->BlockOp[1].Head, Parent->BlockOp[0].Head + 1480) << "the payload is not copied";
  // Starts at a value no op has, so an index that was never written fails the check below.
  UINT32 Index = 99;
  EXPECT_EQ(PacketBufByteAt(Slice, 0, &Index), Parent->BlockOp[0].Head + 1480);
  EXPECT_EQ(Index, 1u) << "the empty head-room op is skipped";

  // The header grows into the slice's own block. Growing in the parent's block would overwrite the
  // bytes in front of offset 1480, which Parent and Share still show.
  UINT8 *Header = PacketBufExtend(Slice, 20, PACKET_BUF_HEAD);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Header, Slice->BlockOp[0].Head);
  std::fill(Header, Header + 20, 0xEE);
  // Moves the end of the slice's window only; 20 + 520 - 30 = 510 bytes remain in the slice.
  PacketBufShrink(Slice, 30, PACKET_BUF_TAIL);
  std::vector<UINT8> Expected(20, 0xEE);
  Expected.insert(Expected.end(), Before.begin() + 1480, Before.end() - 30);
  EXPECT_EQ(PacketBytes(Slice), Expected);
  EXPECT_EQ(PacketBytes(Parent), Before) << "the bytes seen through the other buffers stay";
  EXPECT_EQ(PacketBytes(Share), Before);

  // The blocks outlive the parent and its share while the slice holds them.
  PacketBufRelease(Parent);
  PacketBufRelease(Share);
  EXPECT_EQ(PacketBytes(Slice), Expected);
  PacketBufRelease(Slice);
}

TEST_F(NetBufferTest, SliceRefusesEmptyAndOutOfRangeWindows) {
  PACKET_BUF *Nbuf = FilledBuffer(0, 100, 1);
  // Taken after Nbuf is made, so a later difference can only come from the slices.
  UINTN InUse = PoolInUse();
  struct {
    UINT32 Offset;
    UINT32 Len;
  } const Cases[] = {
      {0, 0},             // empty
      {0, 101},           // one past the end
      {100, 1},           // starts at the end
      {50, 51},           // ends one past the end
      {10, 0xFFFFFFF8u},  // Offset + Len wraps to 2
      {0xFFFFFFFFu, 2},   // Offset + Len wraps to 1
  };
  for (auto &Case : Cases) {
    // Tried with head space as well, since that needs a block of the slice's own which a refusal
    // must not leave allocated.
    for (UINT32 HeadSpace : {0u, 60u}) {
      EXPECT_EQ(PacketBufSlice(Nbuf, Case.Offset, Case.Len, HeadSpace), nullptr)
          << Case.Offset << "+" << Case.Len << " head space " << HeadSpace;
    }
  }
  EXPECT_EQ(PoolInUse(), InUse) << "a refused slice leaves no allocation behind";
  // The largest window allowed: the same length as the data, starting at 0.
  PACKET_BUF *Whole = PacketBufSlice(Nbuf, 0, 100, 0);
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(PacketBytes(Whole), PacketBytes(Nbuf));
  PacketBufRelease(Whole);
  PacketBufRelease(Nbuf);
}

TEST_F(NetBufferTest, WrapGathersASplitHeaderAndLeavesTheTableAlone) {
  EXT_MEMORY One({200});
  // The 60 header bytes asked for lie within the single 200-byte fragment, so nothing has to be
  // copied.
  PACKET_BUF *Single = PacketBufWrapFragments(One.Table.data(), 1, 0, 60, EXT_MEMORY::Free, &One);
  ASSERT_NE(Single, nullptr);
  EXPECT_EQ(Single->BlockOpNum, 1u) << "one fragment: the header is already contiguous";
  EXPECT_EQ(Single->BlockOp[0].Head, One.Fragments[0].data());
  EXPECT_EQ(Single->Vector->Flag & PACKET_VECTOR_OWN_FIRST, 0u);
  PacketBufRelease(Single);
  EXPECT_EQ(One.FreeCalls, 1);

  // The 20-byte header spans both fragments: 10 bytes from the first and 10 from the second are
  // copied into an own block, and the second op starts 10 bytes into the second fragment with 90
  // left.
  EXT_MEMORY Two({10, 100});
  std::vector<PACKET_FRAGMENT> TableBefore = Two.Table;
  PACKET_BUF *Nbuf = PacketBufWrapFragments(Two.Table.data(), 2, 60, 20, EXT_MEMORY::Free, &Two);
  ASSERT_NE(Nbuf, nullptr);
  ASSERT_EQ(Nbuf->BlockOpNum, 2u);
  EXPECT_EQ(Nbuf->BlockOp[0].Size, 20u);
  EXPECT_EQ(Nbuf->BlockOp[0].Head - Nbuf->BlockOp[0].BlockHead, 60);
  EXPECT_NE(Nbuf->BlockOp[0].Head, Two.Fragments[0].data()) << "the header was gathered into an own block";
  EXPECT_EQ(Nbuf->BlockOp[1].Size, 90u);
  EXPECT_EQ(Nbuf->BlockOp[1].Head, Two.Fragments[1].data() + 10);
  EXPECT_EQ(Nbuf->Vector->Flag, static_cast<UINT32>(PACKET_VECTOR_OWN_FIRST));
  EXPECT_EQ(Nbuf->TotalSize, 110u);
  EXPECT_EQ(PacketBytes(Nbuf), Two.All());
  // The shortened second window is kept in the buffer's ops; the caller's table must still show
  // both fragments whole.
  for (size_t Index = 0; Index < TableBefore.size(); Index++) {
    EXPECT_EQ(Two.Table[Index].Len, TableBefore[Index].Len);
    EXPECT_EQ(Two.Table[Index].Data, TableBefore[Index].Data);
  }
  EXPECT_NE(PacketBufExtend(Nbuf, 60, PACKET_BUF_HEAD), nullptr) << "the head space sits before the header";

  // Shares keep the caller's memory alive; only the last release frees it.
  PACKET_BUF *Share = PacketBufShare(Nbuf);
  PacketBufRelease(Nbuf);
  EXPECT_EQ(Two.FreeCalls, 0);
  PacketBufRelease(Share);
  EXPECT_EQ(Two.FreeCalls, 1);
}

TEST_F(NetBufferTest, WrapRefusesSizesThatWouldWrap) {
  // Neither table is ever read through: the sizes are refused first.
  UINT8 Byte = 0;
  // The two lengths add up to 2^32, which is 0 in 32 bits.
  PACKET_FRAGMENT Huge[] = {{0x80000000u, &Byte}, {0x80000000u, &Byte}};
  EXPECT_EQ(PacketBufWrapFragments(Huge, 2, 0, 0, EXT_MEMORY::Free, nullptr), nullptr);
  // 0xFFFFFF00 + 0x200 wraps to 0x100, so the head space counts towards the limit too.
  PACKET_FRAGMENT Big[] = {{0xFFFFFF00u, &Byte}};
  EXPECT_EQ(PacketBufWrapFragments(Big, 1, 0x200, 0, EXT_MEMORY::Free, nullptr), nullptr);
  // Head space plus header length wraps to 0x10: a gather would overrun.
  EXT_MEMORY Small({4, 40});
  EXPECT_EQ(PacketBufWrapFragments(Small.Table.data(), 2, 0xFFFFFFF0u, 0x20, EXT_MEMORY::Free, &Small), nullptr);
  // A refused wrap leaves the fragments with the caller and must not call Free.
  EXPECT_EQ(Small.FreeCalls, 0);
  EXPECT_EQ(PoolInUse(), 0u);
}

TEST_F(NetBufferTest, ReleaseOrderAndCallbacks) {
  EXT_MEMORY Memory({30, 30, 30});
  PACKET_BUF *Nbuf = PacketBufWrapFragments(Memory.Table.data(), 3, 60, 0, EXT_MEMORY::Free, &Memory);
  PACKET_BUF *Share = PacketBufShare(Nbuf);
  // Slice covers bytes 20 to 69 and Plain 5 to 84 of the 90, so both cross fragment borders.
  PACKET_BUF *Slice = PacketBufSlice(Nbuf, 20, 50, 60);
  PACKET_BUF *Plain = PacketBufSlice(Share, 5, 80, 0);
  ASSERT_TRUE(Share && Slice && Plain);
  EXPECT_EQ(Share->DatagramHead, nullptr);
  // The wrap, its share and one slice go first; each holds the same vector, so their order must
  // not matter to the one still left.
  PacketBufRelease(Nbuf);
  PacketBufRelease(Share);
  PacketBufRelease(Slice);
  EXPECT_EQ(Memory.FreeCalls, 0) << "the plain slice still holds the vector";
  std::vector<UINT8> All = Memory.All();
  EXPECT_EQ(PacketBytes(Plain), std::vector<UINT8>(All.begin() + 5, All.begin() + 85));
  PacketBufRelease(Plain);
  EXPECT_EQ(Memory.FreeCalls, 1);

  // Keeping the fragments frees the own head-room block but never calls Free.
  EXT_MEMORY Kept({10, 20});
  // The 16-byte header takes 10 bytes from the first fragment and 6 from the second, so an own
  // block is allocated beside the caller's memory.
  PACKET_BUF *Wrapped = PacketBufWrapFragments(Kept.Table.data(), 2, 60, 16, EXT_MEMORY::Free, &Kept);
  ASSERT_NE(Wrapped, nullptr);
  PacketBufReleaseKeepFragments(Wrapped);
  EXPECT_EQ(Kept.FreeCalls, 0);
}

// A buffer made with its own vector shares one pool block with it, which
// outlives the buffer while shares or slices hold the vector: releasing the
// dead buffer again must still be fatal, not a second drop of the vector.
TEST_F(NetBufferTest, ASecondReleaseIsFatalWhileTheVectorLives) {
  using HOLD = PACKET_BUF *(*)(PACKET_BUF *);
  // The two ways to keep a vector alive past its buffer. Lambdas without captures convert to plain
  // function pointers, so both fit in one array.
  const HOLD Holds[] = {
      [](PACKET_BUF *Nbuf) { return PacketBufShare(Nbuf); },
      [](PACKET_BUF *Nbuf) { return PacketBufSlice(Nbuf, 10, 20, 0); },
  };
  for (HOLD Hold : Holds) {
    EXT_MEMORY Memory({30, 40});
    PACKET_BUF *Wrapped = PacketBufWrapFragments(Memory.Table.data(), 2, 60, 0, EXT_MEMORY::Free, &Memory);
    PACKET_BUF *Allocated = FilledBuffer(60, 40, 9);
    PACKET_BUF *Slice = PacketBufSlice(Allocated, 0, 40, 60);
    // The slice keeps the allocated block in use, so the loop below sees a buffer over caller
    // memory and one over pool memory.
    PacketBufRelease(Allocated);
    for (PACKET_BUF *Nbuf : {Wrapped, Slice}) {
      // Has to be made before the first release: without another holder the vector would go away
      // together with the buffer.
      PACKET_BUF *Holder = Hold(Nbuf);
      ASSERT_NE(Holder, nullptr);
      PacketBufRelease(Nbuf);
      // EXPECT_DEATH runs the statement in a child process, so the second release does not touch
      // this process and Holder can be released normally afterwards.
      EXPECT_DEATH(PacketBufRelease(Nbuf), kReleasedTwice);
      PacketBufRelease(Holder);
    }
    // Nothing else refers to Memory at this point, so the last holder's release has run Free
    // exactly once.
    EXPECT_EQ(Memory.FreeCalls, 1);
  }

  // A wrapped frame and the share in its block's share room, released twice
  // in either order.
  for (bool ShareFirst : {false, true}) {
    EXT_MEMORY Frame({100});
    PACKET_BUF *Wrap = PacketBufWrapFragments(Frame.Table.data(), 1, 0, 0, EXT_MEMORY::Free, &Frame);
    PACKET_BUF *Share = PacketBufShare(Wrap);
    // Gone is released first and then once more; Holder keeps the shared block alive in between.
    PACKET_BUF *Gone = ShareFirst ? Share : Wrap;
    PACKET_BUF *Holder = ShareFirst ? Wrap : Share;
    PacketBufRelease(Gone);
    EXPECT_DEATH(PacketBufRelease(Gone), kReleasedTwice);
    PacketBufRelease(Holder);
    EXPECT_EQ(Frame.FreeCalls, 1);
  }

  EXT_MEMORY Kept({30, 40});
  PACKET_BUF *Wrapped = PacketBufWrapFragments(Kept.Table.data(), 2, 60, 0, EXT_MEMORY::Free, &Kept);
  PACKET_BUF *Share = PacketBufShare(Wrapped);
  PacketBufReleaseKeepFragments(Wrapped);
  // The release that keeps the fragments has to notice a dead buffer just as the plain one does.
  EXPECT_DEATH(PacketBufReleaseKeepFragments(Wrapped), kReleasedTwice);
  PacketBufReleaseKeepFragments(Share);
  EXPECT_EQ(Kept.FreeCalls, 0);
}

// A wrapped frame's pool block has room for one share: the room is taken by
// the first share, given back by its release and taken again, while other
// shares are records of their own; all show the same bytes and the frame is
// handed back once, after the last of them.
TEST_F(NetBufferTest, AWrappedFrameLendsItsShareRoomToOneShareAtATime) {
  EXT_MEMORY Frame({300});
  PACKET_BUF *Wrap = PacketBufWrapFragments(Frame.Table.data(), 1, 0, 0, EXT_MEMORY::Free, &Frame);
  ASSERT_NE(Wrap, nullptr);
  // Counted with the wrap already made, so its pool block is part of this number.
  UINTN InUse = PoolInUse();
  PACKET_BUF *InRoom = PacketBufShare(Wrap);
  ASSERT_NE(InRoom, nullptr);
  EXPECT_EQ(PoolInUse(), InUse) << "the first share takes the room";
  // Made from the share and not from the wrap, yet the room it would need is the same one and is
  // in use.
  PACKET_BUF *Own = PacketBufShare(InRoom);
  ASSERT_NE(Own, nullptr);
  EXPECT_EQ(PoolInUse(), InUse + 1) << "the room is taken";
  // Each buffer has windows of its own: the trims at the head of one and the tail of the other
  // must not show in the third.
  PacketBufShrink(InRoom, 10, PACKET_BUF_HEAD);
  PacketBufShrink(Own, 20, PACKET_BUF_TAIL);
  std::vector<UINT8> All = Frame.All();
  EXPECT_EQ(PacketBytes(Wrap), All);
  EXPECT_EQ(PacketBytes(InRoom), std::vector<UINT8>(All.begin() + 10, All.end()));
  EXPECT_EQ(PacketBytes(Own), std::vector<UINT8>(All.begin(), All.end() - 20));

  PacketBufRelease(InRoom);
  // The room is part of the wrap's block, so giving it back frees nothing; the remaining extra
  // block is Own's record.
  EXPECT_EQ(PoolInUse(), InUse + 1);
  PACKET_BUF *Again = PacketBufShare(Own);
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(PoolInUse(), InUse + 1) << "a released room is taken again";
  EXPECT_EQ(PacketBytes(Again), PacketBytes(Own)) << "a share shows the windows of the buffer it was made from";
  // Again sits inside the wrap's block, so the block has to survive the release of the wrap
  // itself.
  PacketBufRelease(Wrap);
  PacketBufRelease(Own);
  EXPECT_EQ(Frame.FreeCalls, 0);
  EXPECT_EQ(PacketBytes(Again), std::vector<UINT8>(All.begin(), All.end() - 20));
  PacketBufRelease(Again);
  EXPECT_EQ(Frame.FreeCalls, 1);
  EXPECT_EQ(PoolInUse(), InUse - 1) << "the wrap's one pool block goes with the last share";
}

TEST_F(NetBufferTest, ListFragmentsSkipsEmptyOpsAndReportsASmallTable) {
  // The wrap has three fragments with data, one empty fragment and an empty head-room op in front,
  // so three table entries are enough.
  EXT_MEMORY Memory({10, 0, 20, 30});
  PACKET_BUF *Nbuf = PacketBufWrapFragments(Memory.Table.data(), 4, 60, 0, EXT_MEMORY::Free, &Memory);
  PACKET_FRAGMENT Table[4] = {};
  // On the way in Count is the room in the table, on success the number of entries written.
  UINT32 Count = 2;
  EXPECT_EQ(PacketBufListFragments(Nbuf, Table, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 2u) << "the count is not written on failure";
  Count = 3;
  ASSERT_EQ(PacketBufListFragments(Nbuf, Table, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);
  // The empty fragment is left out, so entries 0, 1 and 2 stand for fragments 0, 2 and 3.
  EXPECT_EQ(Table[0].Data, Memory.Fragments[0].data());
  EXPECT_EQ(Table[1].Len, 20u);
  EXPECT_EQ(Table[2].Data, Memory.Fragments[3].data());
  PacketBufRelease(Nbuf);
}

TEST_F(NetBufferTest, CreatorsFailWithoutLeaving) {
  PACKET_BUF *Source = FilledBuffer(10, 300, 5);
  EXT_MEMORY Memory({10, 100, 50});
  std::vector<UINT8> Bytes = PacketBytes(Source);

  std::vector<PACKET_BUF *> Made;
  // Each creator is passed as a callable that starts from the same state whenever it is run, and
  // the buffer it finally makes is collected here. The checks below use the positions in Made: 2
  // is the slice with head room, 4 the duplicate and 6 the join.
  Made.push_back(EveryFailurePoint([] { return PacketBufAllocate(64); }));
  Made.push_back(EveryFailurePoint([&] { return PacketBufShare(Source); }));
  Made.push_back(EveryFailurePoint([&] { return PacketBufSlice(Source, 7, 200, 60); }));
  Made.push_back(EveryFailurePoint([&] { return PacketBufSlice(Source, 7, 200, 0); }));
  Made.push_back(EveryFailurePoint([&] { return PacketBufDuplicate(Source, nullptr, 60); }));
  Made.push_back(EveryFailurePoint(
      [&] { return PacketBufWrapFragments(Memory.Table.data(), 3, 60, 40, EXT_MEMORY::Free, &Memory); }));
  Made.push_back(EveryFailurePoint([&] {
    LIST_ENTRY List;
    InitializeListHead(&List);
    InsertTailList(&List, &Source->List);
    PACKET_BUF *Joined = PacketBufJoin(&List, 60, 20, EXT_MEMORY::Free, &Memory);
    // Unlinked whether or not the join succeeded: the list head is a local of this lambda, and
    // Source must be free to go on a new list when it is run again.
    RemoveEntryList(&Source->List);
    return Joined;
  }));
  for (PACKET_BUF *Nbuf : Made) ASSERT_NE(Nbuf, nullptr);
  // 200 bytes from offset 7, so up to but not including 207.
  EXPECT_EQ(PacketBytes(Made[2]), std::vector<UINT8>(Bytes.begin() + 7, Bytes.begin() + 207));
  EXPECT_EQ(PacketBytes(Made[4]), Bytes);
  EXPECT_EQ(PacketBytes(Made[6]), Bytes);
  for (PACKET_BUF *Nbuf : Made) PacketBufRelease(Nbuf);
  // One call for the wrap and one for the join, which both got Memory as their argument. Any
  // attempt that failed must not have called Free.
  EXPECT_EQ(Memory.FreeCalls, 2);
  // Released last, because the join's Free only counts and holds no share of Source.
  PacketBufRelease(Source);
}

// Random operations on a set of buffers, each beside the bytes it should
// show. Every buffer is compared with its model after every step, so a write
// through one buffer that shows up in another is caught where it happens.
class PacketModel {
 public:
  // One reference to a buffer, released by the model, and the bytes it has to show. An operation
  // changes both sides together.
  struct ENTRY {
    PACKET_BUF *Nbuf;
    std::vector<UINT8> Bytes;
    // Head room that is this buffer's own to grow a header into, and how
    // much header it has grown there (sharing rule: only own blocks grow).
    UINT32 Room;
    // Growing moves bytes from Room to Grown and trimming the head moves them back: with 60 of
    // room, a 20-byte header leaves Room 40 and Grown 20.
    UINT32 Grown;
  };

  // The seed fixes the whole sequence of operations, so a failing seed can be run again by itself.
  explicit PacketModel(uint32_t Seed) : Random(Seed) {}

  ~PacketModel() {
    // Dropping the remaining references also runs the Free callbacks still due, which is what
    // brings Live back to zero.
    for (auto &Entry : Entries) PacketBufRelease(Entry.Nbuf);
  }

  void AddAllocated() {
    UINT32 Len = Pick(1, 3000);
    // Room for the head and the data and nothing more, so the tail extend has to fit exactly.
    PACKET_BUF *Nbuf = PacketBufAllocate(60 + Len);
    ASSERT_NE(Nbuf, nullptr);
    PacketBufReserveHead(Nbuf, 60);
    UINT8 *Data = PacketBufExtend(Nbuf, Len, PACKET_BUF_TAIL);
    ASSERT_NE(Data, nullptr);
    std::vector<UINT8> Bytes(Len);
    for (auto &Byte : Bytes) Byte = static_cast<UINT8>(Random());
    std::copy(Bytes.begin(), Bytes.end(), Data);
    Entries.push_back({Nbuf, Bytes, 60, 0});
  }

  void AddWrapped() {
    // On the heap because the wrap, its shares and its slices may live long after this method; the
    // Free callback deletes it.
    auto *Memory = new WRAP_MEMORY;
    UINT32 Count = Pick(1, 5);
    for (UINT32 Index = 0; Index < Count; Index++) {
      // Fragments may be empty, even all of them, which gives a buffer of size 0.
      std::vector<UINT8> Bytes(Pick(0, 700));
      for (auto &Byte : Bytes) Byte = static_cast<UINT8>(Random());
      Memory->Fragments.push_back(std::move(Bytes));
    }
    // The table is gone when the method returns, so the wrap may rely on the fragment bytes in
    // Memory but not on the table.
    std::vector<PACKET_FRAGMENT> Table;
    std::vector<UINT8> All;
    for (auto &Bytes : Memory->Fragments) {
      Table.push_back({static_cast<UINT32>(Bytes.size()), Bytes.data()});
      All.insert(All.end(), Bytes.begin(), Bytes.end());
    }
    UINT32 HeadSpace = Pick(0, 1) * 60;
    // The header length is picked apart from the sizes and can exceed all the bytes there are; the
    // wrap has to succeed then too.
    PACKET_BUF *Nbuf = PacketBufWrapFragments(Table.data(), Count, HeadSpace, Pick(0, 80), WRAP_MEMORY::Free, Memory);
    ASSERT_NE(Nbuf, nullptr);
    // Counted only once the wrap exists; WRAP_MEMORY::Free takes it off again.
    Live++;
    Entries.push_back({Nbuf, All, HeadSpace, 0});
  }

  void Step() {
    // A reference into the vector: adding or erasing an entry can make it stale, so each branch is
    // done with Entry by then.
    ENTRY &Entry = Entries[Pick(0, static_cast<UINT32>(Entries.size()) - 1)];
    // Enough buffers: release one instead of making more.
    UINT32 Choice = Pick(0, 8);
    // From 40 buffers on, only shrink and grow stay as drawn; every other choice becomes a
    // release.
    if (Entries.size() >= 40 && Choice != 2 && Choice != 3) Choice = 7;
    switch (Choice) {
      case 0:
      case 1:
        Slice(Entry);
        break;
      case 2:
        Shrink(Entry, Random() & 1 ? PACKET_BUF_HEAD : PACKET_BUF_TAIL);
        break;
      case 3:
        Grow(Entry);
        break;
      case 4: {
        PACKET_BUF *Share = PacketBufShare(Entry.Nbuf);
        ASSERT_NE(Share, nullptr);
        // A share shows the same windows, so it starts with the same head room and header. Grow
        // takes care that two sharers do not both write there.
        Entries.push_back({Share, Entry.Bytes, Entry.Room, Entry.Grown});
        break;
      }
      case 5: {
        UINT32 HeadSpace = Pick(0, 1) * 60;
        PACKET_BUF *Copy = PacketBufDuplicate(Entry.Nbuf, nullptr, HeadSpace);
        ASSERT_NE(Copy, nullptr);
        // A duplicate has blocks of its own, so its room is just the head space asked for and no
        // header has grown in it yet.
        Entries.push_back({Copy, Entry.Bytes, HeadSpace, 0});
        break;
      }
      case 6:
        Join();
        break;
      case 7:
        // At least two buffers stay, so picking an index up to size - 1 never starts from an empty
        // vector.
        if (Entries.size() > 2) {
          // Picked anew, so the buffer released need not be the one chosen at the top.
          size_t Index = Pick(0, static_cast<UINT32>(Entries.size()) - 1);
          PacketBufRelease(Entries[Index].Nbuf);
          Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(Index));
        }
        break;
      default:
        AddWrapped();
        break;
    }
  }

  // Every buffer against its model: all bytes, a random window, a random
  // byte, the listed windows and the checksum.
  void Check() {
    for (size_t Index = 0; Index < Entries.size(); Index++) {
      ENTRY &Entry = Entries[Index];
      SCOPED_TRACE(testing::Message() << "buffer " << Index);
      // The size is compared first, as it sets the range of the random reads below.
      ASSERT_EQ(Entry.Nbuf->TotalSize, Entry.Bytes.size());
      ASSERT_EQ(PacketBytes(Entry.Nbuf), Entry.Bytes);
      UINT32 Size = Entry.Nbuf->TotalSize;
      // With no bytes there is no valid offset, and Size - 1 would wrap to 0xFFFFFFFF.
      if (Size == 0) {
        EXPECT_EQ(PacketBufChecksum(Entry.Nbuf), 0);
        continue;
      }
      UINT32 Offset = Pick(0, Size - 1);
      UINT8 *Byte = PacketBufByteAt(Entry.Nbuf, Offset, nullptr);
      ASSERT_NE(Byte, nullptr);
      EXPECT_EQ(*Byte, Entry.Bytes[Offset]);
      // Stays within the data, so the read must return the full length; clamping is tested
      // elsewhere.
      UINT32 Len = Pick(1, Size - Offset);
      std::vector<UINT8> Window(Len);
      EXPECT_EQ(PacketBufRead(Entry.Nbuf, Offset, Len, Window.data()), Len);
      EXPECT_TRUE(std::equal(Window.begin(), Window.end(), Entry.Bytes.begin() + Offset));

      // One entry per op is enough, since empty ops are skipped and the list can only be shorter.
      std::vector<PACKET_FRAGMENT> Table(Entry.Nbuf->BlockOpNum);
      UINT32 Count = static_cast<UINT32>(Table.size());
      ASSERT_EQ(PacketBufListFragments(Entry.Nbuf, Table.data(), &Count), EFI_SUCCESS);
      std::vector<UINT8> Listed;
      for (UINT32 Fragment = 0; Fragment < Count; Fragment++) {
        EXPECT_NE(Table[Fragment].Len, 0u);
        Listed.insert(Listed.end(), Table[Fragment].Data, Table[Fragment].Data + Table[Fragment].Len);
      }
      EXPECT_EQ(Listed, Entry.Bytes);
      EXPECT_EQ(PacketBufChecksum(Entry.Nbuf), ReferenceSum(Entry.Bytes));
    }
  }

  size_t Size() const { return Entries.size(); }
  // Static because the Free callbacks get only their own memory as argument and cannot reach a
  // model. It carries over from one model to the next, so it has to be 0 between seeds.
  static inline int Live = 0;  // wraps and joins whose Free has not run

 private:
  struct WRAP_MEMORY {
    std::vector<std::vector<UINT8>> Fragments;
    static VOID EFIAPI Free(VOID *Arg) {
      delete static_cast<WRAP_MEMORY *>(Arg);
      Live--;
    }
  };

  // A join owns shares of its parts and releases them when it dies.
  struct JOIN_PARTS {
    std::vector<PACKET_BUF *> Shares;
    static VOID EFIAPI Free(VOID *Arg) {
      auto *Parts = static_cast<JOIN_PARTS *>(Arg);
      // A release here can be the last one of a part, which then runs that part's own Free in
      // turn, for example when a join holds another join.
      for (PACKET_BUF *Share : Parts->Shares) PacketBufRelease(Share);
      delete Parts;
      Live--;
    }
  };

  // Both ends are included, so Low must not be above High.
  UINT32 Pick(UINT32 Low, UINT32 High) { return std::uniform_int_distribution<UINT32>(Low, High)(Random); }

  void Slice(ENTRY &Entry) {
    UINT32 Size = Entry.Nbuf->TotalSize;
    // An empty buffer has no window to slice, and PacketBufSlice refuses an empty one.
    if (Size == 0) return;
    UINT32 Offset = Pick(0, Size - 1);
    UINT32 Len = Pick(1, Size - Offset);
    UINT32 HeadSpace = Pick(0, 1) * 60;
    PACKET_BUF *Slice = PacketBufSlice(Entry.Nbuf, Offset, Len, HeadSpace);
    ASSERT_NE(Slice, nullptr);
    std::vector<UINT8> Bytes(Entry.Bytes.begin() + Offset, Entry.Bytes.begin() + Offset + Len);
    // The slice starts with only its own head space; room that Entry had in front is not passed
    // on.
    Entries.push_back({Slice, std::move(Bytes), HeadSpace, 0});
  }

  void Shrink(ENTRY &Entry, BOOLEAN FromHead) {
    // Up to 10 bytes more than there are, so the clamp is reached as well; Removed is the count
    // the call has to report.
    UINT32 Len = Pick(0, static_cast<UINT32>(Entry.Bytes.size()) + 10);
    UINT32 Removed = std::min<UINT32>(Len, static_cast<UINT32>(Entry.Bytes.size()));
    ASSERT_EQ(PacketBufShrink(Entry.Nbuf, Len, FromHead), Removed);
    if (FromHead) {
      Entry.Bytes.erase(Entry.Bytes.begin(), Entry.Bytes.begin() + Removed);
      // The front is still inside the header grown here, so the bytes given up become room again:
      // Grown 20 and Room 40 become 15 and 45 when 5 are removed.
      if (Removed <= Entry.Grown) {
        Entry.Grown -= Removed;
        Entry.Room += Removed;
      } else {
        // The front now lies in blocks that may be shared.
        Entry.Grown = 0;
        Entry.Room = 0;
      }
    } else {
      Entry.Bytes.resize(Entry.Bytes.size() - Removed);
      // A tail trim can reach into the grown header: with 20 header bytes and 5 others, removing
      // 10 leaves 15 bytes, all of them header.
      Entry.Grown = std::min<UINT32>(Entry.Grown, static_cast<UINT32>(Entry.Bytes.size()));
    }
  }

  void Grow(ENTRY &Entry) {
    // Both counts have to be 1. Any other holder of the buffer or its vector may see the same head
    // room, and a header written there would change the bytes it shows.
    if (Entry.Room == 0 || Entry.Nbuf->RefCnt != 1 || Entry.Nbuf->Vector->RefCnt != 1) return;
    UINT32 Len = Pick(1, Entry.Room);
    UINT8 *Header = PacketBufExtend(Entry.Nbuf, Len, PACKET_BUF_HEAD);
    ASSERT_NE(Header, nullptr) << "own head room of " << Entry.Room;
    std::vector<UINT8> Bytes(Len);
    for (auto &Byte : Bytes) Byte = static_cast<UINT8>(Random());
    std::copy(Bytes.begin(), Bytes.end(), Header);
    // The new header goes in front of the model's bytes, as PACKET_BUF_HEAD grows the buffer
    // towards its start.
    Entry.Bytes.insert(Entry.Bytes.begin(), Bytes.begin(), Bytes.end());
    Entry.Room -= Len;
    Entry.Grown += Len;
  }

  void Join() {
    auto *Parts = new JOIN_PARTS;
    LIST_ENTRY List;
    InitializeListHead(&List);
    std::vector<UINT8> All;
    UINT32 Count = Pick(1, 3);
    for (UINT32 Index = 0; Index < Count; Index++) {
      ENTRY &Part = Entries[Pick(0, static_cast<UINT32>(Entries.size()) - 1)];
      // Joins of joins would grow without bound.
      if (!All.empty() && All.size() + Part.Bytes.size() > 20000) break;
      // Each part is a fresh share, so the same buffer may be picked twice: every share has its
      // own list link, while one buffer could not be on the list two times.
      PACKET_BUF *Share = PacketBufShare(Part.Nbuf);
      ASSERT_NE(Share, nullptr);
      Parts->Shares.push_back(Share);
      InsertTailList(&List, &Share->List);
      All.insert(All.end(), Part.Bytes.begin(), Part.Bytes.end());
    }
    UINT32 HeadSpace = Pick(0, 1) * 60;
    // The list is only lent to the join. Parts goes along as the Free argument and keeps the
    // shares alive for as long as the joined buffer uses their blocks.
    PACKET_BUF *Joined = PacketBufJoin(&List, HeadSpace, Pick(0, 60), JOIN_PARTS::Free, Parts);
    ASSERT_NE(Joined, nullptr);
    // The list head is a local and the shares outlive this method, so their links must not go on
    // pointing at it.
    for (PACKET_BUF *Share : Parts->Shares) RemoveEntryList(&Share->List);
    Live++;
    Entries.push_back({Joined, std::move(All), HeadSpace, 0});
  }

  std::mt19937 Random;
  std::vector<ENTRY> Entries;
};

TEST_F(NetBufferTest, RandomOperationsMatchAByteModel) {
  for (uint32_t Seed = 1; Seed <= 40; Seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << Seed);
    {
      // The inner block ends the model's life before the checks after it; until then its buffers
      // still hold pool and callbacks.
      PacketModel Model(Seed);
      Model.AddAllocated();
      Model.AddAllocated();
      Model.AddWrapped();
      // An ASSERT inside Step or Check leaves only that method, so the loop has to ask for itself
      // whether to go on.
      for (int Step = 0; Step < 150 && !HasFatalFailure(); Step++) {
        Model.Step();
        Model.Check();
      }
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(PacketModel::Live, 0) << "every wrap and join was freed exactly once";
    // Checked after every seed, so a leak is reported with the seed that caused it.
    ASSERT_EQ(PoolInUse(), 0u);
  }
}

}  // namespace
