// The input path: every frame from the default interface is checked,
// classified, reassembled and handed to ICMP, IGMP or the children. Every
// length and offset read from a frame is checked against what was received
// before it is used.
#include "Ip4Input.h"

#include <Library/DpcLib.h>

#include "Ip4Icmp.h"
#include "Ip4Impl.h"
#include "Ip4Option.h"
#include "Ip4Output.h"

// Reverses the four bytes of an address in place.
static VOID AddressSwapByteOrder(EFI_IPv4_ADDRESS &Field) { Ip4SetHeadAddress(Field, Ip4Ntohl(Ip4HeadAddress(Field))); }

EFI_IP4_HEADER *HeaderSwapByteOrder(EFI_IP4_HEADER *Head) {
  Head->TotalLength = Ip4Ntohs(Head->TotalLength);
  Head->Identification = Ip4Ntohs(Head->Identification);
  Head->Fragmentation = Ip4Ntohs(Head->Fragmentation);
  AddressSwapByteOrder(Head->SourceAddress);
  AddressSwapByteOrder(Head->DestinationAddress);
  return Head;
}

// The key's fields, each mixed in with a multiply-xorshift finaliser after
// the secret key: identifications in sequence, or chosen by a peer, spread
// over all buckets.
static UINT32 ReassemblyMix(UINT32 Hash, UINT32 Value) {
  Hash ^= Value;
  Hash ^= Hash >> 16;
  Hash *= 0x85EBCA6Bu;
  Hash ^= Hash >> 13;
  Hash *= 0xC2B2AE35u;
  return Hash ^ (Hash >> 16);
}

static REASSEMBLY_ENTRY **ReassemblyBucket(REASSEMBLY_TABLE *Table, UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  UINT32 Hash = ReassemblyMix(Table->HashKey, Dst);
  Hash = ReassemblyMix(Hash, Src);
  Hash = ReassemblyMix(Hash, (static_cast<UINT32>(Id) << 8) | Protocol);
  return &Table->Bucket[Hash & (IP4_REASSEMBLY_HASH_SIZE - 1)];
}

VOID ReassemblyTableInit(REASSEMBLY_TABLE *Table) {
  for (REASSEMBLY_ENTRY *&Bucket : Table->Bucket) {
    Bucket = nullptr;
  }
  InitializeListHead(&Table->AgeList);
  Table->Size = 0;
  Table->HashKey = RandomSeed();
}

static VOID ReassemblyEntryFree(REASSEMBLY_ENTRY *Entry) {
  while (!IsListEmpty(&Entry->Fragments)) {
    auto *Fragment = ContainerOf<&PACKET_BUF::List>(GetFirstNode(&Entry->Fragments));
    RemoveEntryList(&Fragment->List);
    PacketBufRelease(Fragment);
  }
  FreePool(Entry);
}

static VOID EFIAPI ReassembledFree(VOID *Arg) { ReassemblyEntryFree(static_cast<REASSEMBLY_ENTRY *>(Arg)); }

// Takes the entry out of the table and its charge off the table's size.
static VOID ReassemblyEntryUnlink(REASSEMBLY_TABLE *Table, REASSEMBLY_ENTRY *Entry) {
  *Entry->Prev = Entry->Next;
  if (Entry->Next != nullptr) {
    Entry->Next->Prev = Entry->Prev;
  }
  RemoveEntryList(&Entry->AgeLink);
  Table->Size -= Entry->Size;
}

// Entries are taken from the head of the age list one at a time, so
// whatever releasing the fragments sets off cannot leave a walk holding a
// freed entry.
VOID ReassemblyTableClean(REASSEMBLY_TABLE *Table) {
  while (!IsListEmpty(&Table->AgeList)) {
    auto *Entry = ContainerOf<&REASSEMBLY_ENTRY::AgeLink>(GetFirstNode(&Table->AgeList));
    ReassemblyEntryUnlink(Table, Entry);
    ReassemblyEntryFree(Entry);
  }
}

// What holding the fragment costs: its whole frame stays, however little
// of it trimming left.
static UINTN ReassemblyFragmentCost(PACKET_BUF *Fragment) {
  return Fragment->Vector->Len + IP4_REASSEMBLY_FRAGMENT_OVERHEAD;
}

static VOID ReassemblyFragmentDrop(REASSEMBLY_TABLE *Table, REASSEMBLY_ENTRY *Entry, PACKET_BUF *Fragment) {
  UINTN Cost = ReassemblyFragmentCost(Fragment);
  RemoveEntryList(&Fragment->List);
  Entry->ReceivedLength -= Ip4GetClip(Fragment)->Length;
  Entry->Size -= Cost;
  Table->Size -= Cost;
  PacketBufRelease(Fragment);
}

// Charges a fragment that the entry keeps, evicting the least recently
// active entries until the table fits its limit again. Eviction goes by
// the last fragment's arrival, not by creation: a flood of new datagrams
// then pushes out the stalled ones first, and to push out a datagram that
// is still arriving the flood must bring a whole limit's worth of frames
// (a thousand full-sized ones, or thousands of tiny ones) between two of
// its fragments, far more than a sender's pause between back-to-back
// fragments lets through at any link speed.
// FALSE when the entry, the most recent, is all that is left and alone
// exceeds the limit: its datagram cannot be held.
static BOOLEAN ReassemblyCharge(REASSEMBLY_TABLE *Table, REASSEMBLY_ENTRY *Entry, UINTN Cost) {
  Entry->Size += Cost;
  Table->Size += Cost;
  while (Table->Size > IP4_REASSEMBLY_MEMORY_LIMIT) {
    auto *Oldest = ContainerOf<&REASSEMBLY_ENTRY::AgeLink>(GetFirstNode(&Table->AgeList));
    if (Oldest == Entry) {
      return FALSE;
    }
    ReassemblyEntryUnlink(Table, Oldest);
    ReassemblyEntryFree(Oldest);
  }
  return TRUE;
}

VOID PacketTrim(PACKET_BUF *Packet, INTN Start, INTN End) {
  RX_CLIP_INFO *Info = Ip4GetClip(Packet);
  if (Start > Info->Start) {
    PacketBufShrink(Packet, static_cast<UINT32>(Start - Info->Start), PACKET_BUF_HEAD);
    Info->Length -= Start - Info->Start;
    Info->Start = Start;
  }
  if (End < Info->End) {
    PacketBufShrink(Packet, static_cast<UINT32>(Info->End - End), PACKET_BUF_TAIL);
    Info->Length -= Info->End - End;
    Info->End = End;
  }
}

PACKET_BUF *Reassemble(REASSEMBLY_TABLE *Table, PACKET_BUF *Packet) {
  EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
  RX_CLIP_INFO *This = Ip4GetClip(Packet);
  UINT32 Dst = Ip4HeadAddress(Head->DestinationAddress);
  UINT32 Src = Ip4HeadAddress(Head->SourceAddress);
  REASSEMBLY_ENTRY **Bucket = ReassemblyBucket(Table, Dst, Src, Head->Identification, Head->Protocol);

  REASSEMBLY_ENTRY *Entry = *Bucket;
  while (Entry != nullptr && (Entry->Destination != Dst || Entry->Source != Src ||
                              Entry->Identification != Head->Identification || Entry->Protocol != Head->Protocol)) {
    Entry = Entry->Next;
  }
  if (Entry == nullptr) {
    Entry = static_cast<REASSEMBLY_ENTRY *>(AllocateZeroPool(sizeof(REASSEMBLY_ENTRY)));
    if (Entry == nullptr) {
      PacketBufRelease(Packet);
      return nullptr;
    }
    Entry->Destination = Dst;
    Entry->Source = Src;
    Entry->Identification = Head->Identification;
    Entry->Protocol = Head->Protocol;
    Entry->Life = IP4_FRAGMENT_LIFE;
    InitializeListHead(&Entry->Fragments);
    Entry->Next = *Bucket;
    if (Entry->Next != nullptr) {
      Entry->Next->Prev = &Entry->Next;
    }
    Entry->Prev = Bucket;
    *Bucket = Entry;
    // Charged without eviction: the entry gets its first fragment below,
    // whose charge makes the room for both.
    Entry->Size = sizeof(REASSEMBLY_ENTRY);
    Table->Size += Entry->Size;
  } else {
    RemoveEntryList(&Entry->AgeLink);
  }
  InsertTailList(&Table->AgeList, &Entry->AgeLink);

  // The first held fragment that starts after this one.
  LIST_ENTRY *Next = Entry->Fragments.ForwardLink;
  while (Next != &Entry->Fragments && Ip4GetClip(ContainerOf<&PACKET_BUF::List>(Next))->Start <= This->Start) {
    Next = Next->ForwardLink;
  }
  if (Next->BackLink != &Entry->Fragments) {
    RX_CLIP_INFO *Prev = Ip4GetClip(ContainerOf<&PACKET_BUF::List>(Next->BackLink));
    if (Prev->End > This->Start) {
      if (Prev->End >= This->End) {
        PacketBufRelease(Packet);
        return nullptr;
      }
      PacketTrim(Packet, Prev->End, This->End);
    }
  }
  ListInsertBefore(Next, &Packet->List);

  while (Next != &Entry->Fragments) {
    auto *Fragment = ContainerOf<&PACKET_BUF::List>(Next);
    RX_CLIP_INFO *Info = Ip4GetClip(Fragment);
    if (Info->End <= This->End) {
      // Wholly inside the new fragment.
      Next = Next->ForwardLink;
      ReassemblyFragmentDrop(Table, Entry, Fragment);
      continue;
    }
    if (Info->Start < This->End) {
      if (Info->Start == This->Start) {
        RemoveEntryList(&Packet->List);
        PacketBufRelease(Packet);
        return nullptr;
      }
      PacketTrim(Packet, This->Start, Info->Start);
    }
    break;
  }

  Entry->ReceivedLength += This->Length;
  if (This->Start == 0) {
    Entry->Head = Head;
    Entry->Info = This;
  }
  if ((Head->Fragmentation & IP4_HEAD_MF_MASK) == 0 && Entry->TotalLength == 0) {
    Entry->TotalLength = This->End;
  }
  if (Entry->TotalLength == 0 || Entry->TotalLength > Entry->ReceivedLength) {
    if (!ReassemblyCharge(Table, Entry, ReassemblyFragmentCost(Packet))) {
      ReassemblyEntryUnlink(Table, Entry);
      ReassemblyEntryFree(Entry);
    }
    return nullptr;
  }

  // Whole: from here on the datagram's memory is its receivers'.
  ReassemblyEntryUnlink(Table, Entry);
  auto *Last = ContainerOf<&PACKET_BUF::List>(Entry->Fragments.BackLink);
  if (Ip4GetClip(Last)->End != Entry->TotalLength || Entry->Head == nullptr) {
    ReassemblyEntryFree(Entry);
    return nullptr;
  }
  PACKET_BUF *Whole = PacketBufJoin(&Entry->Fragments, 0, 0, ReassembledFree, Entry);
  if (Whole == nullptr) {
    ReassemblyEntryFree(Entry);
    return nullptr;
  }
  Whole->Ip.Ip4 = Entry->Head;
  CopyMem(Ip4GetClip(Whole), Entry->Info, sizeof(RX_CLIP_INFO));
  return Whole;
}

INTN HostCastClassify(IP4_SERVICE_CONTEXT *Service, UINT32 Dst, UINT32 Src) {
  INTN Type = Service->MnpConfig.EnablePromiscuousReceive ? CAST_PROMISCUOUS : CAST_NONE;
  // No host sends from the limited broadcast or a group address: such a
  // datagram is for promiscuous listeners only, never answered.
  if (Src == IP4_ALLONE_ADDRESS || (Src & 0xF0000000u) == 0xE0000000u) {
    return Type;
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (!Interface->Configured || NetCastClassify(Src, Interface) > CAST_MULTICAST) {
      continue;
    }
    INTN Class = NetCastClassify(Dst, Interface);
    if (Class > Type) {
      return Class;
    }
  }
  if (Dst == IP4_ALLONE_ADDRESS) {
    IP4_LINK_INTERFACE *Interface = InterfaceFindByNet(Service, Src);
    if (Interface != nullptr && NetCastClassify(Src, Interface) <= CAST_MULTICAST) {
      return CAST_LOCAL_BROADCAST;
    }
    return Type;
  }
  if ((Dst & 0xF0000000u) == 0xE0000000u && IgmpFindGroup(&Service->IgmpData, Dst) != nullptr) {
    return CAST_MULTICAST;
  }
  return Type;
}

EFI_STATUS PacketPreprocess(IP4_SERVICE_CONTEXT *Service, PACKET_BUF **Packet, EFI_IP4_HEADER *Head, UINT8 *Options,
                            UINT32 OptLen, UINT32 Flag) {
  PACKET_BUF *Nbuf = *Packet;
  if (Nbuf->TotalSize < IP4_MIN_HEADLEN) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HeadLen = Head->HeaderLength * 4u;
  UINT32 TotalLen = Ip4Ntohs(Head->TotalLength);
  if (TotalLen < Nbuf->TotalSize) {
    PacketBufShrink(Nbuf, Nbuf->TotalSize - TotalLen, PACKET_BUF_TAIL);
  }
  if (Head->Version != 4 || HeadLen < IP4_MIN_HEADLEN || HeadLen > TotalLen || TotalLen != Nbuf->TotalSize) {
    return EFI_INVALID_PARAMETER;
  }
  // A checksum field of 0 means the sender did not compute one.
  if (Head->Checksum != 0 && InetBlockChecksum(reinterpret_cast<UINT8 *>(Head), HeadLen) != 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  Nbuf->Ip.Ip4 = HeaderSwapByteOrder(Head);

  RX_CLIP_INFO *Info = Ip4GetClip(Nbuf);
  Info->LinkFlag = Flag;
  Info->CastType =
      HostCastClassify(Service, Ip4HeadAddress(Head->DestinationAddress), Ip4HeadAddress(Head->SourceAddress));
  Info->Start = static_cast<INTN>(Head->Fragmentation & IP4_HEAD_OFFSET_MASK) * 8;
  Info->Length = static_cast<INTN>(TotalLen - HeadLen);
  Info->End = Info->Start + Info->Length;
  Info->Life = 0;
  Info->Status = EFI_SUCCESS;
  if (Info->CastType == CAST_NONE || Info->End > IP4_MAX_PACKET_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  if (OptLen != 0 && !OptionsValidate(Options, OptLen, TRUE)) {
    return EFI_INVALID_PARAMETER;
  }
  PacketBufShrink(Nbuf, HeadLen, PACKET_BUF_HEAD);

  if ((Head->Fragmentation & IP4_HEAD_MF_MASK) == 0 && Info->Start == 0) {
    return EFI_SUCCESS;
  }
  // Fragments with Don't Fragment set contradict themselves; an empty one
  // adds nothing.
  if ((Head->Fragmentation & IP4_HEAD_DF_MASK) != 0 || Info->Length == 0 ||
      ((Head->Fragmentation & IP4_HEAD_MF_MASK) != 0 && Info->Length % 8 != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  *Packet = Reassemble(&Service->ReassemblyTable, Nbuf);
  return *Packet != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

BOOLEAN InstanceAcceptable(IP4_CHILD_INSTANCE *Instance, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT32 DataOffset) {
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  if (Config.ReceiveTimeout == 0xFFFFFFFFu) {
    return FALSE;
  }
  if (Config.AcceptPromiscuous) {
    return TRUE;
  }
  UINT8 Protocol = Head->Protocol;
  if (Protocol == IP4_PROTO_ICMP && !Config.AcceptAnyProtocol && Config.DefaultProtocol != IP4_PROTO_ICMP) {
    UINT8 Icmp[28];
    if (PacketBufRead(Packet, DataOffset, 4, Icmp) < 4) {
      return FALSE;
    }
    if (IcmpClassOf(Icmp[0]) == IcmpClass::Error) {
      if (!Config.AcceptIcmpErrors) {
        return FALSE;
      }
      // The protocol of the datagram the error is about.
      if (PacketBufRead(Packet, DataOffset, sizeof(Icmp), Icmp) < sizeof(Icmp)) {
        return FALSE;
      }
      Protocol = Icmp[8 + 9];
    }
  }
  if (!Config.AcceptAnyProtocol && Protocol != Config.DefaultProtocol) {
    return FALSE;
  }
  INTN Cast = Ip4GetClip(Packet)->CastType;
  if (Cast > CAST_MULTICAST) {
    return Config.AcceptBroadcast;
  }
  if (Cast == CAST_MULTICAST) {
    if (Config.UseDefaultAddress || Instance->Interface->Address != 0) {
      EFI_IPv4_ADDRESS Group = Ip4AddressFromHost(Ip4HeadAddress(Head->DestinationAddress));
      for (UINT32 Index = 0; Index < Instance->GroupCount; Index++) {
        if (CompareMem(&Instance->Groups[Index], &Group, sizeof(Group)) == 0) {
          return TRUE;
        }
      }
      return FALSE;
    }
    return TRUE;
  }
  return TRUE;
}

static EFI_STATUS InstanceCheck(IP4_CHILD_INSTANCE *Instance, EFI_IP4_HEADER *Head, PACKET_BUF *Packet,
                                UINT32 DataOffset) {
  if (Instance->State != IP4_STATE_CONFIGED) {
    return EFI_NOT_STARTED;
  }
  if (!InstanceAcceptable(Instance, Head, Packet, DataOffset)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Puts a reference of the caller's own on the child's received queue.
static VOID InstanceQueue(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet) {
  Ip4GetClip(Packet)->Life = (Instance->ConfigData.ReceiveTimeout + 999999u) / 1000000u;
  InsertTailList(&Instance->Received, &Packet->List);
}

// A child queues a share of the datagram under the cast class it was
// accepted with.
static EFI_STATUS InstanceQueueShare(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet, INTN CastType) {
  PACKET_BUF *Clone = PacketBufShare(Packet);
  if (Clone == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4GetClip(Clone)->CastType = CastType;
  InstanceQueue(Instance, Clone);
  return EFI_SUCCESS;
}

EFI_STATUS InstanceEnqueue(IP4_CHILD_INSTANCE *Instance, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT32 DataOffset) {
  EFI_STATUS Status = InstanceCheck(Instance, Head, Packet, DataOffset);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return InstanceQueueShare(Instance, Packet, Ip4GetClip(Packet)->CastType);
}

// The child that took the datagram last queues the demultiplexer's own
// reference rather than a share of it, so a datagram with one receiver
// goes up as it came. Every earlier taker gets its share when the next
// one turns up. Returns FALSE when that share could not be made.
static BOOLEAN DemuxTake(DEMUX_TAKER *Taker, IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet, INTN CastType) {
  BOOLEAN Queued = TRUE;
  if (Taker->Instance != nullptr) {
    Queued = !EFI_ERROR(InstanceQueueShare(Taker->Instance, Packet, Taker->CastType));
  }
  Taker->Instance = Instance;
  Taker->CastType = CastType;
  return Queued;
}

INTN InterfaceEnqueue(IP4_SERVICE_CONTEXT *, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT8 *Options, UINT32 OptLen,
                      IP4_LINK_INTERFACE *Interface, DEMUX_TAKER *Taker) {
  RX_CLIP_INFO *Info = Ip4GetClip(Packet);
  INTN SavedType = Info->CastType;
  INTN LocalType;
  if (SavedType == CAST_MULTICAST || SavedType == CAST_LOCAL_BROADCAST) {
    LocalType = SavedType;
  } else if (Interface->Address == 0) {
    LocalType = CAST_LOCAL_HOST;
  } else {
    LocalType = NetCastClassify(Ip4HeadAddress(Head->DestinationAddress), Interface);
    if (LocalType == CAST_NONE) {
      if (!Interface->PromiscuousWanted) {
        return 0;
      }
      LocalType = CAST_PROMISCUOUS;
    }
  }
  Info->CastType = LocalType;

  INTN Count = 0;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Interface->IpInstances) {
    auto *Instance = ContainerOf<&IP4_CHILD_INSTANCE::InterfaceLink>(Node);
    if (Instance->ConfigData.RawData && Options != nullptr && OptLen != 0) {
      // The raw child gets the header with its options back in front.
      PACKET_BUF *Raw = PacketBufDuplicate(Packet, nullptr, IP4_MAX_HEADLEN_ROOM);
      if (Raw == nullptr) {
        continue;
      }
      EFI_IP4_HEADER Template;
      CopyMem(&Template, Head, sizeof(Template));
      Template.Fragmentation &= IP4_HEAD_DF_MASK;
      if (!EFI_ERROR(PrependIpv4Header(Raw, &Template, Options, OptLen))) {
        UINT32 HeadLen = Raw->TotalSize - Packet->TotalSize;
        if (InstanceEnqueue(Instance, Head, Raw, HeadLen) == EFI_SUCCESS) {
          Count++;
        }
      }
      PacketBufRelease(Raw);
      continue;
    }
    if (InstanceCheck(Instance, Head, Packet, 0) == EFI_SUCCESS) {
      Count++;
      if (!DemuxTake(Taker, Instance, Packet, LocalType)) {
        Count--;
      }
    }
  }
  Info->CastType = SavedType;
  return Count;
}

VOID InterfaceDeliver(IP4_SERVICE_CONTEXT *, IP4_LINK_INTERFACE *Interface) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Interface->IpInstances) {
    (VOID) InstanceDeliver(ContainerOf<&IP4_CHILD_INSTANCE::InterfaceLink>(Node));
  }
}

EFI_STATUS Demultiplex(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT8 *Options,
                       UINT32 OptLen) {
  INTN Count = 0;
  DEMUX_TAKER Taker = {nullptr, CAST_NONE};
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (Interface->Configured) {
      Count += InterfaceEnqueue(Service, Head, Packet, Options, OptLen, Interface, &Taker);
    }
  }
  if (Taker.Instance != nullptr) {
    Ip4GetClip(Packet)->CastType = Taker.CastType;
    InstanceQueue(Taker.Instance, Packet);
  } else {
    PacketBufRelease(Packet);
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (Interface->Configured) {
      InterfaceDeliver(Service, Interface);
    }
  }
  return EFI_SUCCESS;
}

// The header at the start of the packet's data, read in place: the length
// is checked before the header is read, and the header with its options
// must lie in the first op that holds data (a packet over a fragment list
// may begin with an empty head-room op).
static BOOLEAN FrameHeader(PACKET_BUF *Packet, EFI_IP4_HEADER **Head, UINT8 **Options, UINT32 *OptLen) {
  if (Packet->TotalSize < IP4_MIN_HEADLEN) {
    return FALSE;
  }
  const PACKET_BLOCK_OP *Op = Packet->BlockOp;
  const PACKET_BLOCK_OP *End = Op + Packet->BlockOpNum;
  while (Op != End && Op->Size == 0) {
    Op++;
  }
  if (Op == End || Op->Size < MIN(Packet->TotalSize, static_cast<UINT32>(IP4_MAX_HEADLEN))) {
    return FALSE;
  }
  *Head = reinterpret_cast<EFI_IP4_HEADER *>(Op->Head);
  *Options = nullptr;
  *OptLen = 0;
  UINT32 HeadLen = (*Head)->HeaderLength * 4u;
  if (HeadLen > IP4_MIN_HEADLEN && HeadLen <= Packet->TotalSize) {
    *OptLen = HeadLen - IP4_MIN_HEADLEN;
    *Options = reinterpret_cast<UINT8 *>(*Head) + IP4_MIN_HEADLEN;
  }
  return TRUE;
}

VOID FrameAccept(IP4_CHILD_INSTANCE *, PACKET_BUF *Packet, EFI_STATUS IoStatus, UINT32 Flag, VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  if (EFI_ERROR(IoStatus) || Service->State == IP4_SERVICE_DESTROY) {
    if (Packet != nullptr) {
      PacketBufRelease(Packet);
    }
    return;
  }
  // A completion without data is no frame: nothing to drop, receive again.
  if (Packet != nullptr) {
    EFI_IP4_HEADER *Head = nullptr;
    UINT8 *Options = nullptr;
    UINT32 OptLen = 0;
    EFI_STATUS Status = EFI_INVALID_PARAMETER;
    if (FrameHeader(Packet, &Head, &Options, &OptLen)) {
      Status = PacketPreprocess(Service, &Packet, Head, Options, OptLen, Flag);
    }
    if (!EFI_ERROR(Status)) {
      Status = IpSecProcess(Service, &Head, &Packet, &Options, &OptLen, EfiIPsecInBound, nullptr);
    }
    // An all-zero header: the security processing removed an outer header
    // and the data starts with the inner datagram, whose own header (and
    // options) is checked like a frame's.
    if (!EFI_ERROR(Status) && IpSecHeaderIsZero(Head)) {
      Status = EFI_INVALID_PARAMETER;
      if (FrameHeader(Packet, &Head, &Options, &OptLen)) {
        Status = PacketPreprocess(Service, &Packet, Head, Options, OptLen, Flag);
      }
    }
    if (!EFI_ERROR(Status)) {
      // The options that go up are those of the datagram's first fragment.
      Head = Packet->Ip.Ip4;
      OptLen = Head->HeaderLength * 4u - IP4_MIN_HEADLEN;
      Options = OptLen != 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
      Ip4GetClip(Packet)->Status = EFI_SUCCESS;
      switch (Head->Protocol) {
        case IP4_PROTO_ICMP:
          (VOID) IcmpInput(Service, Head, Packet);
          break;
        case IP4_PROTO_IGMP:
          (VOID) IgmpInput(Service, Head, Packet);
          break;
        default:
          (VOID) Demultiplex(Service, Head, Packet, Options, OptLen);
          break;
      }
      Packet = nullptr;
      (VOID) DispatchDeferred();
    }
    if (Packet != nullptr) {
      PacketBufRelease(Packet);
    }
  }
  // The frame's handling may have replaced the default interface (armed on
  // creation) or, short of memory, left none.
  if (Service->DefaultInterface != nullptr) {
    (VOID) LinkInterfaceReceive(Service->DefaultInterface, nullptr, FrameAccept, Service);
  }
}

VOID PacketTimerTick(IP4_SERVICE_CONTEXT *Service) {
  // Expired entries are taken out first and freed after the walk, so the
  // walk never meets what freeing them sets off.
  REASSEMBLY_TABLE *Table = &Service->ReassemblyTable;
  LIST_ENTRY Expired;
  InitializeListHead(&Expired);
  LIST_ENTRY *Age;
  LIST_ENTRY *AgeNext;
  BASE_LIST_FOR_EACH_SAFE(Age, AgeNext, &Table->AgeList) {
    auto *Entry = ContainerOf<&REASSEMBLY_ENTRY::AgeLink>(Age);
    if (Entry->Life > 0 && --Entry->Life == 0) {
      ReassemblyEntryUnlink(Table, Entry);
      InsertTailList(&Expired, &Entry->AgeLink);
    }
  }
  while (!IsListEmpty(&Expired)) {
    auto *Entry = ContainerOf<&REASSEMBLY_ENTRY::AgeLink>(GetFirstNode(&Expired));
    RemoveEntryList(&Entry->AgeLink);
    ReassemblyEntryFree(Entry);
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    auto *Instance = ContainerOf<&IP4_CHILD_INSTANCE::ChildLink>(Node);
    LIST_ENTRY *Cur;
    LIST_ENTRY *Next;
    BASE_LIST_FOR_EACH_SAFE(Cur, Next, &Instance->Received) {
      auto *Packet = ContainerOf<&PACKET_BUF::List>(Cur);
      RX_CLIP_INFO *Info = Ip4GetClip(Packet);
      if (Info->Life != 0 && --Info->Life == 0) {
        RemoveEntryList(&Packet->List);
        PacketBufRelease(Packet);
      }
    }
    InstanceTxTick(Instance);
  }
}

// Each delivery has a wrap and a recycle event of its own, both freed by
// the recycle: a second signal of the closed event finds no event, so it
// cannot release a later datagram. The wrap holds only the packet, so it
// outlives its child without being listed there.
// Limits: while any service runs, up to IP4_SPARE_RX_WRAPS recycled wraps
// of one-piece datagrams wait on each side of the spare list, a burst's
// worth, so that a delivery takes no pool block for its wrap.
constexpr UINT32 IP4_SPARE_RX_WRAPS = 32;
static NET_SPARE_LIST mSpareRxWraps;
static UINTN mSpareServices = 0;

VOID RxDataSpareServices(INTN Change) {
  if (mSpareServices == 0) {
    NetSpareInit(&mSpareRxWraps, IP4_SPARE_RX_WRAPS, TPL_NOTIFY);
  }
  mSpareServices += static_cast<UINTN>(Change);
  if (mSpareServices == 0) {
    NetSpareFree(&mSpareRxWraps);
  }
}

static VOID EFIAPI RxDataRecycle(EFI_EVENT, VOID *Context) {
  auto *Wrap = static_cast<RX_DATA_WRAP *>(Context);
  PacketBufRelease(Wrap->Packet);
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  // Every wrap has room for one fragment: any that carried at most one
  // serves the next datagram in one piece.
  if (mSpareServices != 0 && Wrap->RxData.FragmentCount <= 1 && NetSpareGive(&mSpareRxWraps, Wrap)) {
    return;
  }
  FreePool(Wrap);
}

RX_DATA_WRAP *RxDataWrap(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet) {
  UINT32 Count = Packet->BlockOpNum;
  UINTN Size = sizeof(RX_DATA_WRAP) + (Count > 0 ? Count - 1 : 0) * sizeof(EFI_IP4_FRAGMENT_DATA);
  auto *Wrap = Count <= 1 ? static_cast<RX_DATA_WRAP *>(NetSpareTake(&mSpareRxWraps)) : nullptr;
  if (Wrap == nullptr) {
    Wrap = static_cast<RX_DATA_WRAP *>(AllocatePool(Size));
    if (Wrap == nullptr) {
      return nullptr;
    }
  }
  // Every field is set below (the fragment table by the listing): a
  // clearing pass first would cost as much again.
  EFI_IP4_RECEIVE_DATA &RxData = Wrap->RxData;
  if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RxDataRecycle, Wrap, &RxData.RecycleSignal) != EFI_SUCCESS) {
    FreePool(Wrap);
    return nullptr;
  }
  Wrap->Packet = Packet;
  RxData.TimeStamp = EFI_TIME{};
  if (!Instance->ConfigData.RawData) {
    EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
    RxData.HeaderLength = Head->HeaderLength * 4u;
    RxData.Header = HeaderSwapByteOrder(Head);
    RxData.OptionsLength = RxData.HeaderLength - IP4_MIN_HEADLEN;
    RxData.Options = RxData.OptionsLength != 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
  } else {
    // Raw data carries its header inside the fragments.
    RxData.HeaderLength = 0;
    RxData.Header = nullptr;
    RxData.OptionsLength = 0;
    RxData.Options = nullptr;
  }
  RxData.DataLength = Packet->TotalSize;
  (VOID) PacketBufListFragments(Packet, reinterpret_cast<PACKET_FRAGMENT *>(RxData.FragmentTable), &Count);
  RxData.FragmentCount = Count;
  if (Count == 0) {
    RxData.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{};
  }
  return Wrap;
}

EFI_STATUS InstanceDeliver(IP4_CHILD_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Received) && !TokenMapIsEmpty(&Instance->RxTokens)) {
    auto *Packet = ContainerOf<&PACKET_BUF::List>(GetFirstNode(&Instance->Received));
    RX_DATA_WRAP *Wrap;
    if (Packet->RefCnt <= 1 && Packet->Vector->RefCnt <= 1) {
      Wrap = RxDataWrap(Instance, Packet);
      if (Wrap == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->List);
    } else {
      // Handing over converts the header in place: others must not see it.
      BOOLEAN Raw = Instance->ConfigData.RawData;
      PACKET_BUF *Dup = PacketBufDuplicate(Packet, nullptr, Raw ? 0 : IP4_MAX_HEADLEN_ROOM);
      if (Dup == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      if (!Raw) {
        UINT8 *Head = PacketBufExtend(Dup, IP4_MAX_HEADLEN_ROOM, PACKET_BUF_HEAD);
        Dup->Ip.Ip4 = reinterpret_cast<EFI_IP4_HEADER *>(Head);
        CopyMem(Head, Packet->Ip.Ip4, Packet->Ip.Ip4->HeaderLength * UINTN(4));
        PacketBufShrink(Dup, IP4_MAX_HEADLEN_ROOM, PACKET_BUF_HEAD);
      }
      Wrap = RxDataWrap(Instance, Dup);
      if (Wrap == nullptr) {
        PacketBufRelease(Dup);
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->List);
      PacketBufRelease(Packet);
      Packet = Dup;
    }

    auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(TokenMapRemoveHead(&Instance->RxTokens, nullptr));
    Token->Status = Ip4GetClip(Packet)->Status;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

VOID InstanceReleaseReceived(IP4_CHILD_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Received)) {
    auto *Packet = ContainerOf<&PACKET_BUF::List>(GetFirstNode(&Instance->Received));
    RemoveEntryList(&Packet->List);
    PacketBufRelease(Packet);
  }
}
