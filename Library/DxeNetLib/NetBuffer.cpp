// Packet buffers and Internet checksums. A PACKET_BUF is a list of windows
// (block ops) into the blocks of a reference-counted PACKET_VECTOR that
// several buffers may share; only Duplicate and the header gathering of
// WrapFragments copy payload.
//
// Storage: a buffer made with a vector of its own lives in one pool block,
// the vector first, then the buffer record, then the block that is the
// buffer code's own (allocated data, head room, a gathered header). The
// buffer holds a reference on its vector until it dies, so the vector is
// always the last of the three to go and frees the whole block. A wrapped
// frame's block also has room for one share record. Other shares and slices
// without head room are records of their own.
//
// Limits: every size is a 32-bit byte count. Sums of sizes are formed in 64
// bits and a request whose result would not fit in 32 bits is refused, so a
// huge length can never wrap round into a small one.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiLib.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "checksum byte lanes assume a little-endian machine");

namespace {

constexpr UINT64 MaxSize32 = 0xFFFFFFFFull;

constexpr UINTN PacketBufRecordSize(UINT32 BlockOpNum) {
  return offsetof(PACKET_BUF, BlockOp) + UINTN(BlockOpNum) * sizeof(PACKET_BLOCK_OP);
}

constexpr UINTN PacketVectorRecordSize(UINT32 BlockNum) {
  return offsetof(PACKET_VECTOR, Block) + UINTN(BlockNum) * sizeof(PACKET_BLOCK);
}

// The records are copied and cleared a word at a time: the buffer record
// follows the vector in one pool block and both keep word alignment.
static_assert(offsetof(PACKET_BUF, ProtocolData) % sizeof(UINT64) == 0 && PACKET_PROTO_DATA % sizeof(UINT64) == 0,
              "protocol data is whole words");
static_assert(PacketBufRecordSize(0) % sizeof(UINT64) == 0 && sizeof(PACKET_BLOCK_OP) % sizeof(UINT64) == 0,
              "buffer records are whole words");
static_assert(PacketVectorRecordSize(0) % sizeof(UINT64) == 0 && sizeof(PACKET_BLOCK) % sizeof(UINT64) == 0,
              "vector records are whole words");

VOID ZeroWords(VOID *Record, UINTN Size) {
  auto *To = static_cast<UINT64 *>(Record);
  for (UINTN Index = 0; Index < Size / sizeof(UINT64); Index++) {
    To[Index] = 0;
  }
}

// The protocol data moved as one record of words, which the compiler
// copies or clears in a few wide moves.
struct PROTOCOL_WORDS {
  UINT64 Word[PACKET_PROTO_DATA / sizeof(UINT64)];
};

PROTOCOL_WORDS *ProtocolWords(PACKET_BUF *Nbuf) {
  return static_cast<PROTOCOL_WORDS *>(static_cast<VOID *>(Nbuf->ProtocolData));
}

VOID ZeroProtocolData(PACKET_BUF *Nbuf) { *ProtocolWords(Nbuf) = PROTOCOL_WORDS{}; }

VOID CopyProtocolData(PACKET_BUF *To, PACKET_BUF *From) { *ProtocolWords(To) = *ProtocolWords(From); }

// Every field of the record but the protocol data and the block ops.
VOID InitRecord(PACKET_BUF *Nbuf, UINT32 BlockOpNum, PACKET_VECTOR *Vector, UINT32 TotalSize) {
  Nbuf->Signature = PACKET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  Nbuf->List.ForwardLink = &Nbuf->List;
  Nbuf->List.BackLink = &Nbuf->List;
  Nbuf->Ip.RawData = nullptr;
  Nbuf->TransportHead = nullptr;
  Nbuf->DatagramHead = nullptr;
  Nbuf->Vector = Vector;
  Nbuf->BlockOpNum = BlockOpNum;
  Nbuf->TotalSize = TotalSize;
}

// Every field of the vector but its blocks.
VOID InitVector(PACKET_VECTOR *Vector, UINT32 BlockNum, PACKET_EXT_FREE Free, VOID *FreeArg, UINT32 Flag, UINT32 Len) {
  Vector->Signature = PACKET_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Free = Free;
  Vector->FreeArg = FreeArg;
  Vector->Flag = Flag;
  Vector->Len = Len;
  Vector->BlockNum = BlockNum;
}

// One pool block for a vector, the buffer record after it and Own bytes
// after both; returns the record, its vector and the own bytes filled in
// only as far as the layout goes.
inline __attribute__((always_inline)) PACKET_BUF *AllocateWithVector(UINT32 BlockNum, UINT32 BlockOpNum, UINTN Own,
                                                                     UINT8 **OwnBytes) {
  UINTN VectorSize = PacketVectorRecordSize(BlockNum);
  UINTN RecordSize = PacketBufRecordSize(BlockOpNum);
  auto *Storage = static_cast<UINT8 *>(AllocatePool(VectorSize + RecordSize + Own));
  if (Storage == nullptr) {
    return nullptr;
  }
  auto *Nbuf = static_cast<PACKET_BUF *>(static_cast<VOID *>(Storage + VectorSize));
  Nbuf->Vector = static_cast<PACKET_VECTOR *>(static_cast<VOID *>(Storage));
  *OwnBytes = Storage + VectorSize + RecordSize;
  return Nbuf;
}

// A one-fragment wrap (a received frame, usually shared once per child that
// takes it) keeps room for one share record after its own record; the room
// is free while the record there has no signature.
constexpr UINTN ShareRoomOffset = PacketVectorRecordSize(1) + PacketBufRecordSize(1);

PACKET_BUF *ShareRoom(PACKET_VECTOR *Vector) {
  return static_cast<PACKET_BUF *>(static_cast<VOID *>(reinterpret_cast<UINT8 *>(Vector) + ShareRoomOffset));
}

// Whether the record sits in its vector's pool block (and is freed with it):
// as the vector's creator or in its share room.
bool InVectorStorage(PACKET_BUF *Nbuf, PACKET_VECTOR *Vector) {
  return reinterpret_cast<UINT8 *>(Vector) + PacketVectorRecordSize(Vector->BlockNum) ==
             reinterpret_cast<UINT8 *>(Nbuf) ||
         ((Vector->Flag & PACKET_VECTOR_SHARE_ROOM) != 0 && Nbuf == ShareRoom(Vector));
}

// The Free callback of a slice's own vector: drops its reference on the
// parent's blocks.
VOID EFIAPI PacketVectorFreeParent(VOID *Arg) { PacketVectorRelease(static_cast<PACKET_VECTOR *>(Arg)); }

// Drops one reference; the last one hands the blocks back (Free) or frees
// them, then frees the vector's pool block. A slice's vector gives up its
// parent here directly, as a loop rather than through its callback.
inline __attribute__((always_inline)) VOID DropVector(PACKET_VECTOR *Vector) {
  for (;;) {
    Vector->RefCnt--;
    if (Vector->RefCnt > 0) {
      return;
    }
    PACKET_EXT_FREE Free = Vector->Free;
    if (Free == PacketVectorFreeParent) {
      auto *Parent = static_cast<PACKET_VECTOR *>(Vector->FreeArg);
      Vector->Signature = 0;
      FreePool(Vector);
      Vector = Parent;
      continue;
    }
    if (Free != nullptr) {
      Free(Vector->FreeArg);
    } else {
      // An own first block is part of the vector's pool block.
      for (UINT32 Index = (Vector->Flag & PACKET_VECTOR_OWN_FIRST) != 0 ? 1 : 0; Index < Vector->BlockNum; Index++) {
        if (Vector->Block[Index].Data != nullptr) {
          FreePool(Vector->Block[Index].Data);
        }
      }
    }
    Vector->Signature = 0;
    FreePool(Vector);
    return;
  }
}

UINTN HeadRoom(const PACKET_BLOCK_OP &Op) { return UINTN(Op.Head - Op.BlockHead); }
UINTN TailRoom(const PACKET_BLOCK_OP &Op) { return UINTN(Op.BlockTail - Op.Tail); }

// A window without room around it.
VOID SetWindow(PACKET_BLOCK_OP *Op, UINT8 *Data, UINT32 Len) {
  Op->BlockHead = Data;
  Op->Head = Data;
  Op->BlockTail = Data + Len;
  Op->Tail = Data + Len;
  Op->Size = Len;
}

}  // namespace

PACKET_BUF *EFIAPI PacketBufCreateShell(UINT32 BlockNum, UINT32 BlockOpNum) {
  if (BlockOpNum == 0) {
    return nullptr;
  }
  PACKET_BUF *Nbuf;
  if (BlockNum != 0) {
    UINT8 *Own;
    Nbuf = AllocateWithVector(BlockNum, BlockOpNum, 0, &Own);
    if (Nbuf == nullptr) {
      return nullptr;
    }
    InitVector(Nbuf->Vector, BlockNum, nullptr, nullptr, 0, 0);
    ZeroWords(Nbuf->Vector->Block, UINTN(BlockNum) * sizeof(PACKET_BLOCK));
  } else {
    Nbuf = static_cast<PACKET_BUF *>(AllocatePool(PacketBufRecordSize(BlockOpNum)));
    if (Nbuf == nullptr) {
      return nullptr;
    }
    Nbuf->Vector = nullptr;
  }
  InitRecord(Nbuf, BlockOpNum, Nbuf->Vector, 0);
  ZeroProtocolData(Nbuf);
  ZeroWords(Nbuf->BlockOp, UINTN(BlockOpNum) * sizeof(PACKET_BLOCK_OP));
  return Nbuf;
}

PACKET_BUF *EFIAPI PacketBufAllocate(UINT32 Len) {
  if (Len == 0) {
    return nullptr;
  }
  UINT8 *Bytes;
  PACKET_BUF *Nbuf = AllocateWithVector(1, 1, Len, &Bytes);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  PACKET_VECTOR *Vector = Nbuf->Vector;
  InitVector(Vector, 1, nullptr, nullptr, PACKET_VECTOR_OWN_FIRST, Len);
  Vector->Block[0].Len = Len;
  Vector->Block[0].Data = Bytes;
  InitRecord(Nbuf, 1, Vector, 0);
  ZeroProtocolData(Nbuf);

  PACKET_BLOCK_OP *Op = &Nbuf->BlockOp[0];
  Op->BlockHead = Bytes;
  Op->Head = Bytes;
  Op->Tail = Bytes;
  Op->BlockTail = Bytes + Len;
  Op->Size = 0;
  return Nbuf;
}

VOID EFIAPI PacketVectorRelease(PACKET_VECTOR *Vector) { DropVector(Vector); }

// Drops one reference to the record. When it was the last, the record goes
// (unless it lives in its vector's pool block, which goes with the vector)
// and its vector is returned for the caller to drop; otherwise nullptr.
static inline PACKET_VECTOR *ReleaseRecord(PACKET_BUF *Nbuf) {
  // A record released already may still sit in its vector's pool block,
  // where the pool cannot see it die: its signature is gone.
  ASSERT(Nbuf->Signature == PACKET_BUF_SIGNATURE);
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) {
    return nullptr;
  }
  Nbuf->Signature = 0;
  PACKET_VECTOR *Vector = Nbuf->Vector;
  if (Vector == nullptr || !InVectorStorage(Nbuf, Vector)) {
    FreePool(Nbuf);
  }
  return Vector;
}

VOID EFIAPI PacketBufRelease(PACKET_BUF *Nbuf) {
  if (PACKET_VECTOR *Vector = ReleaseRecord(Nbuf)) {
    DropVector(Vector);
  }
}

VOID EFIAPI PacketBufReleaseKeepFragments(PACKET_BUF *Nbuf) {
  PACKET_VECTOR *Vector = ReleaseRecord(Nbuf);
  if (Vector == nullptr) {
    return;
  }
  Vector->RefCnt--;
  if (Vector->RefCnt > 0) {
    return;
  }
  Vector->Signature = 0;
  FreePool(Vector);
}

PACKET_BUF *EFIAPI PacketBufShare(PACKET_BUF *Nbuf) {
  UINT32 OpNum = Nbuf->BlockOpNum;
  PACKET_VECTOR *Vector = Nbuf->Vector;
  PACKET_BUF *Clone;
  if ((Vector->Flag & PACKET_VECTOR_SHARE_ROOM) != 0 && OpNum == 1 &&
      ShareRoom(Vector)->Signature != PACKET_BUF_SIGNATURE) {
    Clone = ShareRoom(Vector);
  } else {
    Clone = static_cast<PACKET_BUF *>(AllocatePool(PacketBufRecordSize(OpNum)));
    if (Clone == nullptr) {
      return nullptr;
    }
  }
  // The record type holds the first op; a record always has one.
  *Clone = *Nbuf;
  for (UINT32 Index = 1; Index < OpNum; Index++) {
    Clone->BlockOp[Index] = Nbuf->BlockOp[Index];
  }
  Clone->RefCnt = 1;
  Clone->List.ForwardLink = &Clone->List;
  Clone->List.BackLink = &Clone->List;
  Clone->DatagramHead = nullptr;
  Vector->RefCnt++;
  return Clone;
}

PACKET_BUF *EFIAPI PacketBufDuplicate(PACKET_BUF *Nbuf, PACKET_BUF *Duplicate, UINT32 HeadSpace) {
  PACKET_BUF *Target = Duplicate;
  if (Target == nullptr) {
    UINT64 Need = UINT64(Nbuf->TotalSize) + HeadSpace;
    if (Need > MaxSize32) {
      return nullptr;
    }
    // An empty buffer without head space still gets a (one-byte) block.
    Target = PacketBufAllocate(Need == 0 ? 1 : UINT32(Need));
    if (Target == nullptr) {
      return nullptr;
    }
  }
  CopyProtocolData(Target, Nbuf);
  PacketBufReserveHead(Target, HeadSpace);
  if (Nbuf->TotalSize != 0) {
    UINT8 *Dest = PacketBufExtend(Target, Nbuf->TotalSize, PACKET_BUF_TAIL);
    if (Dest == nullptr) {
      if (Duplicate == nullptr) {
        PacketBufRelease(Target);
      }
      return nullptr;
    }
    PacketBufRead(Nbuf, 0, Nbuf->TotalSize, Dest);
  }
  return Target;
}

UINT8 *EFIAPI PacketBufByteAt(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 *Index) {
  if (Offset >= Nbuf->TotalSize) {
    return nullptr;
  }
  // Empty ops never hold the offset: Offset - Cur >= 0 == Size.
  UINT32 Cur = 0;
  for (UINT32 Loop = 0; Loop < Nbuf->BlockOpNum; Loop++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[Loop];
    if (Offset - Cur < Op.Size) {
      if (Index != nullptr) {
        *Index = Loop;
      }
      return Op.Head + (Offset - Cur);
    }
    Cur += Op.Size;
  }
  return nullptr;
}

VOID EFIAPI PacketBufSetBlock(PACKET_BUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  Nbuf->Vector->Block[Index].Len = Len;
  Nbuf->Vector->Block[Index].Data = Data;
  SetWindow(&Nbuf->BlockOp[Index], Data, Len);
}

VOID EFIAPI PacketBufSetBlockOp(PACKET_BUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  SetWindow(&Nbuf->BlockOp[Index], Data, Len);
}

namespace {

// The head room op of a slice's own vector: empty, all room before it.
VOID SetHeadRoom(PACKET_BUF *Child, UINT8 *Room, UINT32 HeadSpace, PACKET_VECTOR *Parent) {
  PACKET_VECTOR *Vector = Child->Vector;
  InitVector(Vector, 1, PacketVectorFreeParent, Parent, PACKET_VECTOR_OWN_FIRST, HeadSpace);
  Vector->Block[0].Len = HeadSpace;
  Vector->Block[0].Data = Room;
  PACKET_BLOCK_OP *Op = Child->BlockOp;
  Op->BlockHead = Room;
  Op->BlockTail = Room + HeadSpace;
  Op->Head = Room + HeadSpace;
  Op->Tail = Room + HeadSpace;
  Op->Size = 0;
}

// A slice over more than one op, or one without head room; Skip bytes of
// op First come before it.
__attribute__((noinline)) PACKET_BUF *SliceSeveral(PACKET_BUF *Nbuf, UINT32 First, UINT32 Skip, UINT32 Len,
                                                   UINT32 HeadSpace) {
  // The op that holds the last byte; the ops in between are taken whole,
  // empty ones too.
  const PACKET_BLOCK_OP *Ops = Nbuf->BlockOp;
  UINT32 FirstLen = Ops[First].Size - Skip;
  UINT32 Last = First;
  UINT32 LastLen = 0;
  if (Len <= FirstLen) {
    FirstLen = Len;
  } else {
    LastLen = Len - FirstLen;
    for (Last = First + 1; LastLen > Ops[Last].Size; Last++) {
      LastLen -= Ops[Last].Size;
    }
  }

  PACKET_VECTOR *Parent = Nbuf->Vector;
  UINT32 OpNum = Last - First + 1;
  PACKET_BUF *Child;
  PACKET_BLOCK_OP *Op;
  if (HeadSpace > 0) {
    UINT8 *Room;
    Child = AllocateWithVector(1, OpNum + 1, HeadSpace, &Room);
    if (Child == nullptr) {
      return nullptr;
    }
    InitRecord(Child, OpNum + 1, Child->Vector, Len);
    SetHeadRoom(Child, Room, HeadSpace, Parent);
    Op = Child->BlockOp + 1;
  } else {
    Child = static_cast<PACKET_BUF *>(AllocatePool(PacketBufRecordSize(OpNum)));
    if (Child == nullptr) {
      return nullptr;
    }
    InitRecord(Child, OpNum, Parent, Len);
    Op = Child->BlockOp;
  }
  Parent->RefCnt++;

  SetWindow(Op++, Ops[First].Head + Skip, FirstLen);
  for (UINT32 Index = First + 1; Index < Last; Index++) {
    SetWindow(Op++, Ops[Index].Head, Ops[Index].Size);
  }
  if (Last != First) {
    SetWindow(Op, Ops[Last].Head, LastLen);
  }
  CopyProtocolData(Child, Nbuf);
  return Child;
}

}  // namespace

PACKET_BUF *EFIAPI PacketBufSlice(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  // Compared by subtraction: Offset + Len could wrap past 2^32.
  if (Len == 0 || Offset >= Nbuf->TotalSize || Len > Nbuf->TotalSize - Offset) {
    return nullptr;
  }
  // The op that holds Offset: never an empty one.
  const PACKET_BLOCK_OP *Op = Nbuf->BlockOp;
  UINT32 Skip = Offset;
  while (Skip >= Op->Size) {
    Skip -= Op->Size;
    Op++;
  }
  if (HeadSpace == 0 || Len > Op->Size - Skip) {
    return SliceSeveral(Nbuf, UINT32(Op - Nbuf->BlockOp), Skip, Len, HeadSpace);
  }

  // One window behind own head room, as every fragment of a datagram is:
  // an own vector whose one block is the room holds the parent's blocks.
  UINT8 *Data = Op->Head + Skip;
  UINT8 *Room;
  PACKET_BUF *Child = AllocateWithVector(1, 2, HeadSpace, &Room);
  if (Child == nullptr) {
    return nullptr;
  }
  PACKET_VECTOR *Parent = Nbuf->Vector;
  InitRecord(Child, 2, Child->Vector, Len);
  SetHeadRoom(Child, Room, HeadSpace, Parent);
  SetWindow(&Child->BlockOp[1], Data, Len);
  Parent->RefCnt++;
  CopyProtocolData(Child, Nbuf);
  return Child;
}

namespace {

// Wraps with head space or over several fragments, gathering a header that
// spans fragments into the own first block. Kept apart so that the
// one-fragment wrap of every received frame stays a short function.
__attribute__((noinline)) PACKET_BUF *WrapSeveral(const PACKET_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                                  UINT32 HeadLen, PACKET_EXT_FREE ExtFree, VOID *Arg) {
  // The header is already contiguous unless it spans fragments.
  if (!(ExtNum > 1 && ExtFragment[0].Len < HeadLen)) {
    HeadLen = 0;
  }
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) {
    Total += ExtFragment[Index].Len;
  }
  UINT64 FirstLen = UINT64(HeadSpace) + HeadLen;
  if (FirstLen > MaxSize32 || Total + HeadSpace > MaxSize32) {
    return nullptr;
  }

  // The fragments the header takes whole (before Index), and how many bytes
  // of fragment Index it takes.
  UINT32 Copied = 0;
  UINT32 Index = 0;
  UINT32 SplitSkip = 0;
  while (Index < ExtNum && Copied < HeadLen) {
    UINT32 Need = HeadLen - Copied;
    if (ExtFragment[Index].Len > Need) {
      Copied += Need;
      SplitSkip = Need;
      break;
    }
    Copied += ExtFragment[Index].Len;
    Index++;
  }

  bool OwnFirst = FirstLen > 0;
  UINT64 BlockNum = UINT64(ExtNum - Index) + (OwnFirst ? 1 : 0);
  if (BlockNum > MaxSize32) {
    return nullptr;
  }
  UINT8 *FirstBlock;
  PACKET_BUF *Nbuf =
      AllocateWithVector(UINT32(BlockNum), UINT32(BlockNum), OwnFirst ? HeadSpace + Copied : 0, &FirstBlock);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  PACKET_VECTOR *Vector = Nbuf->Vector;
  InitVector(Vector, UINT32(BlockNum), ExtFree, Arg, OwnFirst ? PACKET_VECTOR_OWN_FIRST : 0, UINT32(Total + HeadSpace));
  InitRecord(Nbuf, UINT32(BlockNum), Vector, UINT32(Total));
  ZeroProtocolData(Nbuf);

  UINT32 Next = 0;
  if (OwnFirst) {
    UINT8 *Header = FirstBlock + HeadSpace;
    UINT32 At = 0;
    for (UINT32 Whole = 0; Whole < Index; Whole++) {
      if (ExtFragment[Whole].Len != 0) {
        CopyMem(Header + At, ExtFragment[Whole].Data, ExtFragment[Whole].Len);
        At += ExtFragment[Whole].Len;
      }
    }
    if (SplitSkip != 0) {
      CopyMem(Header + At, ExtFragment[Index].Data, SplitSkip);
    }
    PacketBufSetBlock(Nbuf, FirstBlock, HeadSpace + Copied, 0);
    Nbuf->BlockOp[0].Head = Header;
    Nbuf->BlockOp[0].Size = Copied;
    Next = 1;
  }
  for (; Index < ExtNum; Index++) {
    PacketBufSetBlock(Nbuf, ExtFragment[Index].Data + SplitSkip, ExtFragment[Index].Len - SplitSkip, Next++);
    SplitSkip = 0;
  }
  return Nbuf;
}

}  // namespace

PACKET_BUF *EFIAPI PacketBufWrapFragments(const PACKET_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                          UINT32 HeadLen, PACKET_EXT_FREE ExtFree, VOID *Arg) {
  // Without a Free callback the release would hand the caller's memory to
  // the pool.
  if (ExtNum == 0 || ExtFree == nullptr) {
    return nullptr;
  }

  // One fragment without head space (a received frame): one block, one op
  // and room for a share.
  if (ExtNum == 1 && HeadSpace == 0) {
    UINT8 *Room;
    PACKET_BUF *Nbuf = AllocateWithVector(1, 1, PacketBufRecordSize(1), &Room);
    if (Nbuf == nullptr) {
      return nullptr;
    }
    UINT32 Len = ExtFragment[0].Len;
    PACKET_VECTOR *Vector = Nbuf->Vector;
    InitVector(Vector, 1, ExtFree, Arg, PACKET_VECTOR_SHARE_ROOM, Len);
    ShareRoom(Vector)->Signature = 0;
    Vector->Block[0].Len = Len;
    Vector->Block[0].Data = ExtFragment[0].Data;
    InitRecord(Nbuf, 1, Vector, Len);
    ZeroProtocolData(Nbuf);
    SetWindow(&Nbuf->BlockOp[0], ExtFragment[0].Data, Len);
    return Nbuf;
  }
  return WrapSeveral(ExtFragment, ExtNum, HeadSpace, HeadLen, ExtFree, Arg);
}

EFI_STATUS EFIAPI PacketBufListFragments(PACKET_BUF *Nbuf, PACKET_FRAGMENT *ExtFragment, UINT32 *ExtNum) {
  UINT32 Current = 0;
  UINT32 Room = *ExtNum;
  const PACKET_BLOCK_OP *Op = Nbuf->BlockOp;
  const PACKET_BLOCK_OP *End = Op + Nbuf->BlockOpNum;
  for (; Op != End; Op++) {
    if (Op->Size == 0) {
      continue;
    }
    if (Current >= Room) {
      return EFI_BUFFER_TOO_SMALL;
    }
    ExtFragment[Current].Len = Op->Size;
    ExtFragment[Current].Data = Op->Head;
    Current++;
  }
  *ExtNum = Current;
  return EFI_SUCCESS;
}

PACKET_BUF *EFIAPI PacketBufJoin(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeaderLen, PACKET_EXT_FREE ExtFree,
                                 VOID *Arg) {
  UINT64 Count = 0;
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, BufList) { Count += ContainerOf<&PACKET_BUF::List>(Entry)->BlockOpNum; }
  if (Count == 0 || Count > MaxSize32) {
    return nullptr;
  }
  auto *Fragment = static_cast<PACKET_FRAGMENT *>(AllocatePool(UINTN(Count) * sizeof(PACKET_FRAGMENT)));
  if (Fragment == nullptr) {
    return nullptr;
  }
  UINT32 Num = 0;
  BASE_LIST_FOR_EACH(Entry, BufList) {
    PACKET_BUF *Nbuf = ContainerOf<&PACKET_BUF::List>(Entry);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      if (Nbuf->BlockOp[Index].Size != 0) {
        Fragment[Num].Len = Nbuf->BlockOp[Index].Size;
        Fragment[Num].Data = Nbuf->BlockOp[Index].Head;
        Num++;
      }
    }
  }
  // Buffers that are all empty still join into one (empty) buffer.
  if (Num == 0) {
    Fragment[0].Len = 0;
    Fragment[0].Data = nullptr;
    Num = 1;
  }
  PACKET_BUF *Joined = PacketBufWrapFragments(Fragment, Num, HeadSpace, HeaderLen, ExtFree, Arg);
  FreePool(Fragment);
  return Joined;
}

VOID EFIAPI PacketBufReserveHead(PACKET_BUF *Nbuf, UINT32 Len) {
  Nbuf->BlockOp[0].Head += Len;
  Nbuf->BlockOp[0].Tail += Len;
}

UINT8 *EFIAPI PacketBufExtend(PACKET_BUF *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  if (Len == 0 || Len > MaxSize32 - Nbuf->TotalSize) {
    return nullptr;
  }
  // With data, the op at its front (or back) is the first (or last) op that
  // is not empty; its room may also be the empty op beside it.
  PACKET_BLOCK_OP *FirstOp = Nbuf->BlockOp;
  PACKET_BLOCK_OP *LastOp = FirstOp + Nbuf->BlockOpNum - 1;
  if (FromHead) {
    PACKET_BLOCK_OP *Op = FirstOp;
    if (Nbuf->TotalSize != 0) {
      while (Op->Size == 0) {
        Op++;
      }
      if (HeadRoom(*Op) < Len && Op != FirstOp) {
        Op--;
      }
    }
    if (HeadRoom(*Op) < Len) {
      return nullptr;
    }
    Op->Head -= Len;
    Op->Size += Len;
    Nbuf->TotalSize += Len;
    return Op->Head;
  }
  PACKET_BLOCK_OP *Op = FirstOp;
  if (Nbuf->TotalSize != 0) {
    Op = LastOp;
    while (Op->Size == 0) {
      Op--;
    }
    if (TailRoom(*Op) < Len && Op != LastOp) {
      Op++;
    }
  }
  if (TailRoom(*Op) < Len) {
    return nullptr;
  }
  UINT8 *Start = Op->Tail;
  Op->Tail += Len;
  Op->Size += Len;
  Nbuf->TotalSize += Len;
  return Start;
}

VOID EFIAPI PacketBlockOpShrink(PACKET_BLOCK_OP *BlockOp, UINT32 Len, BOOLEAN FromHead) {
  BlockOp->Size -= Len;
  if (FromHead) {
    BlockOp->Head += Len;
  } else {
    BlockOp->Tail -= Len;
  }
}

UINT32 EFIAPI PacketBufShrink(PACKET_BUF *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  if (Len > Nbuf->TotalSize) {
    Len = Nbuf->TotalSize;
  }
  if (Len == 0) {
    return 0;
  }
  Nbuf->TotalSize -= Len;
  // The ops' sizes add up to the old TotalSize, so the walk ends inside the
  // array, at an op that is not empty; emptied ops keep their place.
  UINT32 Remaining = Len;
  if (FromHead) {
    PACKET_BLOCK_OP *Op = Nbuf->BlockOp;
    while (Remaining > Op->Size) {
      Remaining -= Op->Size;
      Op->Head += Op->Size;
      Op->Size = 0;
      Op++;
    }
    Op->Head += Remaining;
    Op->Size -= Remaining;
  } else {
    PACKET_BLOCK_OP *Op = Nbuf->BlockOp + Nbuf->BlockOpNum - 1;
    while (Remaining > Op->Size) {
      Remaining -= Op->Size;
      Op->Tail -= Op->Size;
      Op->Size = 0;
      Op--;
    }
    Op->Tail -= Remaining;
    Op->Size -= Remaining;
  }
  return Len;
}

UINT32 EFIAPI PacketBufRead(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  if (Len == 0 || Offset >= Nbuf->TotalSize) {
    return 0;
  }
  if (Len > Nbuf->TotalSize - Offset) {
    Len = Nbuf->TotalSize - Offset;
  }
  UINT32 Cur = 0;
  UINT32 Index = 0;
  for (; Index < Nbuf->BlockOpNum; Index++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) {
      continue;
    }
    if (Offset < Cur + Op.Size) {
      break;
    }
    Cur += Op.Size;
  }
  UINT32 Skip = Offset - Cur;
  UINT32 Copy = MIN(Len, Nbuf->BlockOp[Index].Size - Skip);
  CopyMem(Dest, Nbuf->BlockOp[Index].Head + Skip, Copy);
  Dest += Copy;
  UINT32 Remaining = Len - Copy;
  for (Index++; Remaining > 0 && Index < Nbuf->BlockOpNum; Index++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) {
      continue;
    }
    Copy = MIN(Remaining, Op.Size);
    CopyMem(Dest, Op.Head, Copy);
    Dest += Copy;
    Remaining -= Copy;
  }
  return Len;
}

namespace {

const UINT16 *HalfWordAt(const UINT8 *Ptr) { return static_cast<const UINT16 *>(static_cast<const VOID *>(Ptr)); }
const UINT32 *WordAt(const UINT8 *Ptr) { return static_cast<const UINT32 *>(static_cast<const VOID *>(Ptr)); }

// The sum of the last bytes of a block, fewer than 8 from a 4-byte
// boundary.
UINT64 EndSum(const UINT8 *Ptr, UINTN Left) {
  UINT64 Sum = 0;
  if (Left >= 4) {
    Sum += *WordAt(Ptr);
    Ptr += 4;
    Left -= 4;
  }
  if (Left >= 2) {
    Sum += *HalfWordAt(Ptr);
    Ptr += 2;
    Left -= 2;
  }
  if (Left != 0) {
    Sum += *Ptr;
  }
  return Sum;
}

// The sum of a short block at an even address (headers): aligned 32-bit
// words into one 64-bit sum, which cannot overflow below 2^32 words.
UINT64 ShortBlockSum(const UINT8 *Ptr, UINTN Left) {
  UINT64 Sum = 0;
  if (Left >= 2 && (reinterpret_cast<UINTN>(Ptr) & 2) != 0) {
    Sum = *HalfWordAt(Ptr);
    Ptr += 2;
    Left -= 2;
  }
  for (; Left >= 8; Ptr += 8, Left -= 8) {
    Sum += WordAt(Ptr)[0];
    Sum += WordAt(Ptr)[1];
  }
  return Sum + EndSum(Ptr, Left);
}

// A + B with the carry out of bit 63 brought round to bit 0: the sum stays
// the same modulo 0xFFFF.
UINT64 AddAround(UINT64 A, UINT64 B) {
  UINT64 Sum = A + B;
  return Sum + (Sum < B ? 1 : 0);
}

// One sum of 64-bit words with a count of its carries kept apart; the count
// stays far below 2^64.
struct SUM_CHAIN {
  UINT64 Sum;
  UINT64 Carries;
};

// Adds eight aligned words to a chain. Where the processor has an
// add-with-carry, the eight adds run as one carry chain and only its last
// carry is counted, one instruction a word; written as one block, the
// flags of one chain never wait for another's, and chains on different
// sums overlap. Elsewhere each add counts its own carry.
inline void ChainAddEight(SUM_CHAIN &Chain, const UINT64 *Word) {
#if defined(__x86_64__)
  __asm__(
      "addq 0(%[Word]), %[Sum]\n\t"
      "adcq 8(%[Word]), %[Sum]\n\t"
      "adcq 16(%[Word]), %[Sum]\n\t"
      "adcq 24(%[Word]), %[Sum]\n\t"
      "adcq 32(%[Word]), %[Sum]\n\t"
      "adcq 40(%[Word]), %[Sum]\n\t"
      "adcq 48(%[Word]), %[Sum]\n\t"
      "adcq 56(%[Word]), %[Sum]\n\t"
      "adcq $0, %[Carries]"
      : [Sum] "+r"(Chain.Sum), [Carries] "+r"(Chain.Carries)
      : [Word] "r"(Word), "m"(*static_cast<const UINT64(*)[8]>(static_cast<const VOID *>(Word)))
      : "cc");
#elif defined(__aarch64__)
  UINT64 W0 = Word[0], W1 = Word[1], W2 = Word[2], W3 = Word[3];
  UINT64 W4 = Word[4], W5 = Word[5], W6 = Word[6], W7 = Word[7];
  __asm__(
      "adds %[Sum], %[Sum], %[W0]\n\t"
      "adcs %[Sum], %[Sum], %[W1]\n\t"
      "adcs %[Sum], %[Sum], %[W2]\n\t"
      "adcs %[Sum], %[Sum], %[W3]\n\t"
      "adcs %[Sum], %[Sum], %[W4]\n\t"
      "adcs %[Sum], %[Sum], %[W5]\n\t"
      "adcs %[Sum], %[Sum], %[W6]\n\t"
      "adcs %[Sum], %[Sum], %[W7]\n\t"
      "adc %[Carries], %[Carries], xzr"
      : [Sum] "+r"(Chain.Sum), [Carries] "+r"(Chain.Carries)
      : [W0] "r"(W0), [W1] "r"(W1), [W2] "r"(W2), [W3] "r"(W3), [W4] "r"(W4), [W5] "r"(W5), [W6] "r"(W6), [W7] "r"(W7)
      : "cc");
#else
  for (UINTN Index = 0; Index < 8; Index++) {
    Chain.Sum += Word[Index];
    Chain.Carries += Chain.Sum < Word[Index] ? 1 : 0;
  }
#endif
}

// The sum of a longer block at an even address: aligned 64-bit words into
// four chains, 64 bytes to each in turn, then what is left in smaller
// steps. The chains are named, not indexed, so that they stay in
// registers.
UINT64 LongBlockSum(const UINT8 *Ptr, UINTN Left) {
  SUM_CHAIN Chain0 = {0, 0};
  SUM_CHAIN Chain1 = {0, 0};
  SUM_CHAIN Chain2 = {0, 0};
  SUM_CHAIN Chain3 = {0, 0};
  UINT64 Tail = 0;
  while ((reinterpret_cast<UINTN>(Ptr) & 7) != 0) {
    Tail += *HalfWordAt(Ptr);
    Ptr += 2;
    Left -= 2;
  }
  const auto *Word = static_cast<const UINT64 *>(static_cast<const VOID *>(Ptr));
  for (; Left >= 256; Word += 32, Left -= 256) {
    ChainAddEight(Chain0, Word);
    ChainAddEight(Chain1, Word + 8);
    ChainAddEight(Chain2, Word + 16);
    ChainAddEight(Chain3, Word + 24);
  }
  if (Left >= 128) {
    ChainAddEight(Chain0, Word);
    ChainAddEight(Chain1, Word + 8);
    Word += 16;
    Left -= 128;
  }
  if (Left >= 64) {
    ChainAddEight(Chain2, Word);
    Word += 8;
    Left -= 64;
  }
  for (; Left >= 8; Word++, Left -= 8) {
    Chain3.Sum += *Word;
    Chain3.Carries += Chain3.Sum < *Word ? 1 : 0;
  }
  Tail += EndSum(static_cast<const UINT8 *>(static_cast<const VOID *>(Word)), Left);
  UINT64 Sum = AddAround(Chain0.Sum, Chain1.Sum);
  Sum = AddAround(Sum, Chain2.Sum);
  Sum = AddAround(Sum, Chain3.Sum);
  Sum = AddAround(Sum, Chain0.Carries + Chain1.Carries + Chain2.Carries + Chain3.Carries);
  return AddAround(Sum, Tail);
}

constexpr UINTN ShortBlock = 64;

// Folds with the carry brought round: a sum that is not 0 never folds to 0,
// so 0xFFFF stays the one form of a multiple of 0xFFFF. An odd start had
// swapped the byte lanes.
UINT16 FoldSum(UINT64 Sum, bool Odd) {
  UINT32 Low = UINT32(Sum);
  UINT32 High = UINT32(Sum >> 32);
  UINT32 Sum32 = Low + High;
  Sum32 += Sum32 < High ? 1 : 0;
  Sum32 = (Sum32 & 0xFFFF) + (Sum32 >> 16);
  Sum32 = (Sum32 & 0xFFFF) + (Sum32 >> 16);
  UINT16 Result = UINT16(Sum32);
  return Odd ? UINT16((Result << 8) | (Result >> 8)) : Result;
}

// Kept out of line, so that the short sums of headers need none of the
// registers of the wide one.
__attribute__((noinline)) UINT16 LongChecksum(const UINT8 *Ptr, UINTN Left, UINT64 First, bool Odd) {
  return FoldSum(AddAround(LongBlockSum(Ptr, Left), First), Odd);
}

}  // namespace

// A block that starts at an odd address is summed as if it started one
// byte earlier with a zero byte, which swaps the two byte lanes of the
// result; the final swap puts them back. 2^64, 2^32 and 2^16 are all 1
// modulo 0xFFFF, so the sums of wider words and every fold keep the sum.
UINT16 EFIAPI InetBlockChecksum(const UINT8 *Bulk, UINT32 Len) {
  const UINT8 *Ptr = Bulk;
  UINTN Left = Len;
  UINT64 First = 0;
  bool Odd = Left > 0 && (reinterpret_cast<UINTN>(Ptr) & 1) != 0;
  if (Odd) {
    First = UINT64(*Ptr) << 8;
    Ptr++;
    Left--;
  }
  if (Left >= ShortBlock) {
    return LongChecksum(Ptr, Left, First, Odd);
  }
  return FoldSum(ShortBlockSum(Ptr, Left) + First, Odd);
}

UINT16 EFIAPI InetAddChecksum(UINT16 Checksum1, UINT16 Checksum2) {
  UINT32 Sum = UINT32(Checksum1) + Checksum2;
  if (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + 1;
  }
  return UINT16(Sum);
}

UINT16 EFIAPI PacketBufChecksum(PACKET_BUF *Nbuf) {
  UINT16 Total = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) {
      continue;
    }
    UINT16 BlockSum = InetBlockChecksum(Op.Head, Op.Size);
    // Data that starts at an odd packet offset has its byte lanes swapped.
    if ((Offset & 1) != 0) {
      BlockSum = UINT16((BlockSum << 8) | (BlockSum >> 8));
    }
    Total = InetAddChecksum(BlockSum, Total);
    Offset += Op.Size;
  }
  return Total;
}

VOID NetSpareInit(NET_SPARE_LIST *List, UINT32 Limit, EFI_TPL Tpl) {
  *List = NET_SPARE_LIST{};
  List->Limit = Limit;
  List->Tpl = Tpl;
}

BOOLEAN NetSpareGive(NET_SPARE_LIST *List, VOID *Record) {
  if (List->GivenCount >= List->Limit) {
    return FALSE;
  }
  *static_cast<VOID **>(Record) = List->Given;
  List->Given = Record;
  List->GivenCount++;
  return TRUE;
}

VOID *NetSpareTake(NET_SPARE_LIST *List) {
  if (List->Ready == nullptr) {
    if (List->Given == nullptr) {
      return nullptr;
    }
    TplGuard Guard(List->Tpl);
    List->Ready = List->Given;
    List->ReadyCount = List->GivenCount;
    List->Given = nullptr;
    List->GivenCount = 0;
  }
  VOID *Record = List->Ready;
  List->Ready = *static_cast<VOID **>(Record);
  List->ReadyCount--;
  return Record;
}

static VOID NetSpareFreeSide(VOID **Side) {
  while (*Side != nullptr) {
    VOID *Record = *Side;
    *Side = *static_cast<VOID **>(Record);
    FreePool(Record);
  }
}

VOID NetSpareFree(NET_SPARE_LIST *List) {
  NetSpareFreeSide(&List->Given);
  NetSpareFreeSide(&List->Ready);
  List->GivenCount = List->ReadyCount = 0;
}
