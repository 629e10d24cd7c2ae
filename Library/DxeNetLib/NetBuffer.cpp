// Packet buffers and Internet checksums. A PACKET_BUF is a list of windows
// (block ops) into the blocks of a reference-counted PACKET_VECTOR that
// several buffers may share; only Duplicate and the header gathering of
// WrapFragments copy payload.
//
// Limits: every size is a 32-bit byte count. Sums of sizes are formed in 64
// bits and a request whose result would not fit in 32 bits is refused, so a
// huge length can never wrap round into a small one.
#include <Library/NetLib.h>

#include "NetLibInternal.h"

using namespace NetLibInternal;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "checksum byte lanes assume a little-endian machine");

namespace {

constexpr UINT64 MaxSize32 = 0xFFFFFFFFull;

constexpr UINTN PacketBufRecordSize(UINT32 BlockOpNum) {
  return offsetof(PACKET_BUF, BlockOp) + UINTN(BlockOpNum) * sizeof(PACKET_BLOCK_OP);
}

constexpr UINTN PacketVectorRecordSize(UINT32 BlockNum) {
  return offsetof(PACKET_VECTOR, Block) + UINTN(BlockNum) * sizeof(PACKET_BLOCK);
}

// Zeroes a record a word at a time: records are made for every packet, and
// pool memory is aligned for their pointers.
VOID ZeroRecord(VOID *Record, UINTN Size) {
  auto *Words = static_cast<UINT64 *>(Record);
  UINTN Count = Size / sizeof(UINT64);
  for (UINTN Index = 0; Index < Count; Index++) {
    Words[Index] = 0;
  }
  auto *Bytes = static_cast<UINT8 *>(Record);
  for (UINTN Index = Count * sizeof(UINT64); Index < Size; Index++) {
    Bytes[Index] = 0;
  }
}

VOID *AllocateRecord(UINTN Size) {
  VOID *Record = NetAllocatePool(Size);
  if (Record != nullptr) {
    ZeroRecord(Record, Size);
  }
  return Record;
}

// A slice's head room lives in the same pool block as its vector, right
// after the record; such a first block is freed with the vector. A block
// allocated on its own can never start there, as the pool keeps its own
// bookkeeping between blocks.
bool FirstBlockEmbedded(const PACKET_VECTOR *Vector) {
  return Vector->Block[0].Data == reinterpret_cast<const UINT8 *>(Vector) + PacketVectorRecordSize(Vector->BlockNum);
}

VOID FreeOwnedFirstBlock(PACKET_VECTOR *Vector) {
  if ((Vector->Flag & PACKET_VECTOR_OWN_FIRST) != 0 && Vector->Block[0].Data != nullptr &&
      !FirstBlockEmbedded(Vector)) {
    NetFreePool(Vector->Block[0].Data);
  }
}

// The Free callback of a slice's own vector: drops its reference on the
// parent's blocks.
VOID EFIAPI PacketVectorFreeParent(VOID *Arg) { PacketVectorRelease(static_cast<PACKET_VECTOR *>(Arg)); }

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
  auto *Nbuf = static_cast<PACKET_BUF *>(AllocateRecord(PacketBufRecordSize(BlockOpNum)));
  if (Nbuf == nullptr) {
    return nullptr;
  }
  Nbuf->Signature = PACKET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  Nbuf->BlockOpNum = BlockOpNum;
  InitializeListHead(&Nbuf->List);

  if (BlockNum != 0) {
    auto *Vector = static_cast<PACKET_VECTOR *>(AllocateRecord(PacketVectorRecordSize(BlockNum)));
    if (Vector == nullptr) {
      NetFreePool(Nbuf);
      return nullptr;
    }
    Vector->Signature = PACKET_VECTOR_SIGNATURE;
    Vector->RefCnt = 1;
    Vector->BlockNum = BlockNum;
    Nbuf->Vector = Vector;
  }
  return Nbuf;
}

PACKET_BUF *EFIAPI PacketBufAllocate(UINT32 Len) {
  if (Len == 0) {
    return nullptr;
  }
  PACKET_BUF *Nbuf = PacketBufCreateShell(1, 1);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  auto *Bytes = static_cast<UINT8 *>(NetAllocatePool(Len));
  if (Bytes == nullptr) {
    NetFreePool(Nbuf->Vector);
    NetFreePool(Nbuf);
    return nullptr;
  }
  Nbuf->Vector->Block[0].Len = Len;
  Nbuf->Vector->Block[0].Data = Bytes;
  Nbuf->Vector->Len = Len;

  PACKET_BLOCK_OP *Op = &Nbuf->BlockOp[0];
  Op->BlockHead = Bytes;
  Op->Head = Bytes;
  Op->Tail = Bytes;
  Op->BlockTail = Bytes + Len;
  Op->Size = 0;
  return Nbuf;
}

VOID EFIAPI PacketVectorRelease(PACKET_VECTOR *Vector) {
  Vector->RefCnt--;
  if (Vector->RefCnt > 0) {
    return;
  }
  if (Vector->Free != nullptr) {
    FreeOwnedFirstBlock(Vector);
    Vector->Free(Vector->FreeArg);
  } else {
    for (UINT32 Index = 0; Index < Vector->BlockNum; Index++) {
      if (Vector->Block[Index].Data != nullptr) {
        NetFreePool(Vector->Block[Index].Data);
      }
    }
  }
  Vector->Signature = 0;
  NetFreePool(Vector);
}

VOID EFIAPI PacketBufRelease(PACKET_BUF *Nbuf) {
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) {
    return;
  }
  if (Nbuf->Vector != nullptr) {
    PacketVectorRelease(Nbuf->Vector);
  }
  Nbuf->Signature = 0;
  NetFreePool(Nbuf);
}

VOID EFIAPI PacketBufReleaseKeepFragments(PACKET_BUF *Nbuf) {
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) {
    return;
  }
  PACKET_VECTOR *Vector = Nbuf->Vector;
  Nbuf->Signature = 0;
  NetFreePool(Nbuf);
  if (Vector == nullptr) {
    return;
  }
  Vector->RefCnt--;
  if (Vector->RefCnt > 0) {
    return;
  }
  FreeOwnedFirstBlock(Vector);
  Vector->Signature = 0;
  NetFreePool(Vector);
}

PACKET_BUF *EFIAPI PacketBufShare(PACKET_BUF *Nbuf) {
  UINTN Size = PacketBufRecordSize(Nbuf->BlockOpNum);
  auto *Clone = static_cast<PACKET_BUF *>(NetAllocatePool(Size));
  if (Clone == nullptr) {
    return nullptr;
  }
  CopyMem(Clone, Nbuf, Size);
  Clone->Signature = PACKET_BUF_SIGNATURE;
  Clone->RefCnt = 1;
  InitializeListHead(&Clone->List);
  Clone->DatagramHead = nullptr;
  Nbuf->Vector->RefCnt++;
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
  CopyMem(Target->ProtocolData, Nbuf->ProtocolData, PACKET_PROTO_DATA);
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
  UINT32 Cur = 0;
  for (UINT32 Loop = 0; Loop < Nbuf->BlockOpNum; Loop++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[Loop];
    if (Op.Size == 0) {
      continue;
    }
    if (Offset < Cur + Op.Size) {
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

PACKET_BUF *EFIAPI PacketBufSlice(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  // Compared by subtraction: Offset + Len could wrap past 2^32.
  if (Len == 0 || Offset >= Nbuf->TotalSize || Len > Nbuf->TotalSize - Offset) {
    return nullptr;
  }

  UINT32 Cur = 0;
  UINT32 First = 0;
  for (; First < Nbuf->BlockOpNum; First++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[First];
    if (Op.Size == 0) {
      continue;
    }
    if (Offset < Cur + Op.Size) {
      break;
    }
    Cur += Op.Size;
  }
  UINT32 FirstSkip = Offset - Cur;
  UINT32 FirstLen = Nbuf->BlockOp[First].Size - FirstSkip;
  UINT32 Last = First;
  UINT32 LastLen = 0;
  UINT32 End = Offset + Len;  // no wrap: Len <= TotalSize - Offset
  if (Len <= FirstLen) {
    FirstLen = Len;
  } else {
    Cur += Nbuf->BlockOp[First].Size;
    for (Last = First + 1;; Last++) {
      if (End <= Cur + Nbuf->BlockOp[Last].Size) {
        LastLen = End - Cur;
        break;
      }
      Cur += Nbuf->BlockOp[Last].Size;
    }
  }

  PACKET_BUF *Child;
  UINT32 Next;
  if (HeadSpace > 0) {
    // The vector and the head room in one pool block.
    Child = PacketBufCreateShell(0, Last - First + 2);
    if (Child == nullptr) {
      return nullptr;
    }
    auto *Vector = static_cast<PACKET_VECTOR *>(NetAllocatePool(PacketVectorRecordSize(1) + HeadSpace));
    if (Vector == nullptr) {
      PacketBufRelease(Child);
      return nullptr;
    }
    ZeroRecord(Vector, PacketVectorRecordSize(1));
    Vector->Signature = PACKET_VECTOR_SIGNATURE;
    Vector->RefCnt = 1;
    Vector->BlockNum = 1;
    Child->Vector = Vector;
    UINT8 *Room = reinterpret_cast<UINT8 *>(Vector) + PacketVectorRecordSize(1);
    Vector->Free = PacketVectorFreeParent;
    Vector->FreeArg = Nbuf->Vector;
    Vector->Flag = PACKET_VECTOR_OWN_FIRST;
    Vector->Len = HeadSpace;
    PacketBufSetBlock(Child, Room, HeadSpace, 0);
    Child->BlockOp[0].Head = Child->BlockOp[0].BlockTail;
    Child->BlockOp[0].Size = 0;
    Next = 1;
  } else {
    Child = PacketBufCreateShell(0, Last - First + 1);
    if (Child == nullptr) {
      return nullptr;
    }
    Child->Vector = Nbuf->Vector;
    Next = 0;
  }
  Nbuf->Vector->RefCnt++;
  Child->TotalSize = Len;

  SetWindow(&Child->BlockOp[Next++], Nbuf->BlockOp[First].Head + FirstSkip, FirstLen);
  for (UINT32 Index = First + 1; Index < Last; Index++) {
    SetWindow(&Child->BlockOp[Next++], Nbuf->BlockOp[Index].Head, Nbuf->BlockOp[Index].Size);
  }
  if (Last != First) {
    SetWindow(&Child->BlockOp[Next], Nbuf->BlockOp[Last].Head, LastLen);
  }
  CopyMem(Child->ProtocolData, Nbuf->ProtocolData, PACKET_PROTO_DATA);
  return Child;
}

PACKET_BUF *EFIAPI PacketBufWrapFragments(const PACKET_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                          UINT32 HeadLen, PACKET_EXT_FREE ExtFree, VOID *Arg) {
  // Without a Free callback the release would hand the caller's memory to
  // the pool.
  if (ExtNum == 0 || ExtFree == nullptr) {
    return nullptr;
  }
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

  UINT8 *FirstBlock = nullptr;
  UINT32 Copied = 0;
  UINT32 Index = 0;
  UINT32 SplitSkip = 0;  // bytes of fragment Index already gathered
  if (FirstLen > 0) {
    FirstBlock = static_cast<UINT8 *>(NetAllocatePool(UINTN(FirstLen)));
    if (FirstBlock == nullptr) {
      return nullptr;
    }
    UINT8 *Header = FirstBlock + HeadSpace;
    while (Index < ExtNum && Copied < HeadLen) {
      UINT32 Need = HeadLen - Copied;
      UINT32 FragLen = ExtFragment[Index].Len;
      if (FragLen > Need) {
        CopyMem(Header + Copied, ExtFragment[Index].Data, Need);
        Copied += Need;
        SplitSkip = Need;
        break;
      }
      if (FragLen != 0) {
        CopyMem(Header + Copied, ExtFragment[Index].Data, FragLen);
      }
      Copied += FragLen;
      Index++;
    }
  }

  UINT64 BlockNum = UINT64(ExtNum - Index) + (FirstBlock != nullptr ? 1 : 0);
  PACKET_BUF *Nbuf = BlockNum > MaxSize32 ? nullptr : PacketBufCreateShell(UINT32(BlockNum), UINT32(BlockNum));
  if (Nbuf == nullptr) {
    if (FirstBlock != nullptr) {
      NetFreePool(FirstBlock);
    }
    return nullptr;
  }
  PACKET_VECTOR *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->FreeArg = Arg;
  Vector->Flag = FirstBlock != nullptr ? PACKET_VECTOR_OWN_FIRST : 0;

  UINT32 Next = 0;
  if (FirstBlock != nullptr) {
    PacketBufSetBlock(Nbuf, FirstBlock, HeadSpace + Copied, 0);
    Nbuf->BlockOp[0].Head += HeadSpace;
    Nbuf->BlockOp[0].Size = Copied;
    Next = 1;
  }
  for (; Index < ExtNum; Index++) {
    UINT8 *Data = ExtFragment[Index].Data + SplitSkip;
    UINT32 Len = ExtFragment[Index].Len - SplitSkip;
    SplitSkip = 0;
    PacketBufSetBlock(Nbuf, Data, Len, Next++);
  }
  Nbuf->TotalSize = UINT32(Total);
  Vector->Len = UINT32(Total + HeadSpace);
  return Nbuf;
}

EFI_STATUS EFIAPI PacketBufListFragments(PACKET_BUF *Nbuf, PACKET_FRAGMENT *ExtFragment, UINT32 *ExtNum) {
  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const PACKET_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) {
      continue;
    }
    if (Current >= *ExtNum) {
      return EFI_BUFFER_TOO_SMALL;
    }
    ExtFragment[Current].Len = Op.Size;
    ExtFragment[Current].Data = Op.Head;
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
  auto *Fragment = static_cast<PACKET_FRAGMENT *>(NetAllocatePool(UINTN(Count) * sizeof(PACKET_FRAGMENT)));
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
  NetFreePool(Fragment);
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
  UINT32 Index = 0;
  if (FromHead) {
    if (Nbuf->TotalSize != 0) {
      PacketBufByteAt(Nbuf, 0, &Index);
      // The room in front of the data may be the (empty) op before it.
      if (HeadRoom(Nbuf->BlockOp[Index]) < Len && Index > 0) {
        Index--;
      }
    }
    PACKET_BLOCK_OP *Op = &Nbuf->BlockOp[Index];
    if (HeadRoom(*Op) < Len) {
      return nullptr;
    }
    Op->Head -= Len;
    Op->Size += Len;
    Nbuf->TotalSize += Len;
    return Op->Head;
  }
  if (Nbuf->TotalSize != 0) {
    PacketBufByteAt(Nbuf, Nbuf->TotalSize - 1, &Index);
    if (TailRoom(Nbuf->BlockOp[Index]) < Len && Index < Nbuf->BlockOpNum - 1) {
      Index++;
    }
  }
  PACKET_BLOCK_OP *Op = &Nbuf->BlockOp[Index];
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
  UINT32 Remaining = Len;
  for (UINT32 Step = 0; Step < Nbuf->BlockOpNum; Step++) {
    PACKET_BLOCK_OP *Op = &Nbuf->BlockOp[FromHead ? Step : Nbuf->BlockOpNum - 1 - Step];
    if (Op->Size == 0) {
      continue;
    }
    if (Remaining > Op->Size) {
      Remaining -= Op->Size;
      PacketBlockOpShrink(Op, Op->Size, FromHead);
    } else {
      PacketBlockOpShrink(Op, Remaining, FromHead);
      break;
    }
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

// The block sum adds aligned 64-bit words into 128-bit accumulators (one
// add with carry per word, four independent chains) and folds only at the
// end. A block that starts at an odd address is summed as if it started one
// byte earlier with a zero byte, which swaps the two byte lanes of the
// result; the final swap puts them back.
UINT16 EFIAPI InetBlockChecksum(const UINT8 *Bulk, UINT32 Len) {
  using U128 = unsigned __int128;
  const UINT8 *Ptr = Bulk;
  UINTN Left = Len;
  U128 Acc0 = 0;
  U128 Acc1 = 0;
  U128 Acc2 = 0;
  U128 Acc3 = 0;
  bool Odd = Left > 0 && (reinterpret_cast<UINTN>(Ptr) & 1) != 0;
  if (Odd) {
    Acc0 = UINT64(*Ptr) << 8;
    Ptr++;
    Left--;
  }
  while (Left >= 2 && (reinterpret_cast<UINTN>(Ptr) & 7) != 0) {
    Acc1 += *static_cast<const UINT16 *>(static_cast<const VOID *>(Ptr));
    Ptr += 2;
    Left -= 2;
  }
  const auto *Word = static_cast<const UINT64 *>(static_cast<const VOID *>(Ptr));
  while (Left >= 32) {
    Acc0 += Word[0];
    Acc1 += Word[1];
    Acc2 += Word[2];
    Acc3 += Word[3];
    Word += 4;
    Left -= 32;
  }
  while (Left >= 8) {
    Acc0 += *Word++;
    Left -= 8;
  }
  Ptr = static_cast<const UINT8 *>(static_cast<const VOID *>(Word));
  while (Left >= 2) {
    Acc1 += *static_cast<const UINT16 *>(static_cast<const VOID *>(Ptr));
    Ptr += 2;
    Left -= 2;
  }
  if (Left != 0) {
    Acc2 += *Ptr;
  }

  // 2^64, 2^32 and 2^16 are all 1 modulo 0xFFFF, so each fold keeps the sum.
  U128 Total = Acc0 + Acc1 + Acc2 + Acc3;
  UINT64 Low = UINT64(Total);
  UINT64 High = UINT64(Total >> 64);
  UINT64 Sum = Low + High;
  Sum += (Sum < High) ? 1 : 0;
  Sum = (Sum & 0xFFFFFFFFull) + (Sum >> 32);
  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  UINT16 Result = UINT16(Sum);
  if (Odd) {
    Result = UINT16((Result << 8) | (Result >> 8));
  }
  return Result;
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
