// The members of EFI_UDP4_PROTOCOL: configuration with the port rules,
// transmit with the header and checksum, receive with the checks and the
// filters of the child, ICMP errors, cancel and poll.
#include "Udp4Impl.h"

// Implements the UDP4 protocol calls on top of one IPv4 child per UDP child. Received datagrams
// pass from IpRxDone through DatagramInput, which checks and filters them, to the Queued list, and
// Deliver pairs them with tokens waiting in RxTokens. A send is checked, wrapped with a UDP header
// and handed to IPv4 without copying the caller's data; TxDone later completes the caller's token.
// Udp4Configure has to succeed before sending, receiving or cancelling, and Udp4InstanceReset
// undoes it, aborting tokens and returning held datagrams to IPv4. Finished records are kept as
// spares for reuse.
struct UDP4_TX_WRAP {
  UDP4_INSTANCE *Instance;
  EFI_UDP4_COMPLETION_TOKEN *Token;
  UINT32 Capacity;  // entries of IpTxData's FragmentTable
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  UINT8 Header[UDP4_HEADER_SIZE];
  EFI_IP4_TRANSMIT_DATA IpTxData;  // Capacity entries follow
};

// One datagram taken from the IPv4 child, as the caller sees it.
struct UDP4_RX_WRAP {
  // Links the record into Queued until a token takes it, then into Delivered until the caller
  // recycles it or a reset detaches it.
  LIST_ENTRY Link;
  // Not to be followed once Detached is set, because the record can then outlive the child.
  UDP4_INSTANCE *Instance;
  // Owned by the record until RecycleIp is called on it, which has to happen once: on recycle, on
  // reset, or when delivery fails.
  EFI_IP4_RECEIVE_DATA *IpRxData;
  // Set by a reset that has already returned IpRxData to IPv4 while the caller still held the
  // datagram. RxWrapRecycle then frees the record alone.
  BOOLEAN Detached;
  UINT32 Capacity;               // fragment entries after RxData's own
  EFI_UDP4_RECEIVE_DATA RxData;  // Capacity entries follow
};

namespace {

// Fragment entries a new record gets at least: the header and the caller's
// few fragments, or a datagram's few pieces, so that the spare serves the
// usual datagram.
constexpr UINT32 UDP4_MIN_FRAGMENTS = 4;
// Recycled datagram records kept on each side of a child's spare list: a
// burst's worth.
constexpr UINT32 UDP4_SPARE_RX_WRAPS = 32;

// The event goes first because its notification has this record as context; closing it also drops
// a notification still waiting to run.
VOID TxWrapDestroy(UDP4_TX_WRAP *Wrap) {
  gBS->CloseEvent(Wrap->IpToken.Event);
  FreePool(Wrap);
}

BOOLEAN IsBroadcast(UINT32 Address, UINT32 Station, UINT32 Mask) {
  if (Address == 0xFFFFFFFFu) {
    return TRUE;
  }
  return Mask != 0 && Mask != 0xFFFFFFFFu && (Address & ~Mask) == ~Mask && ((Address ^ Station) & Mask) == 0;
}

BOOLEAN IsMulticast(UINT32 Address) { return (Address & 0xF0000000u) == 0xE0000000u; }

// A unicast address a datagram may be sent to or bound to.
BOOLEAN ValidUnicast(UINT32 Address) {
  return Address != 0 && Address != 0xFFFFFFFFu && Ip4AddressClass(Address) <= IP4_ADDR_CLASSC &&
         (Address >> 24) != 127;
}

// Gives the datagram's buffers back to IPv4. Fragment pointers taken from it must not be used
// afterwards.
VOID RecycleIp(EFI_IP4_RECEIVE_DATA *IpRxData) { gBS->SignalEvent(IpRxData->RecycleSignal); }

// The record of a recycled datagram is kept for the next one while its
// child lives, when it has the usual room.
VOID EFIAPI RxWrapRecycle(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<UDP4_RX_WRAP *>(Context);
  // The event was made for this one delivery, so it is closed here, before the record is kept or
  // freed.
  gBS->CloseEvent(Event);
  // A detached record is on no list and its IPv4 data has gone back already, so neither the list
  // nor the instance may be touched.
  if (!Wrap->Detached) {
    RemoveEntryList(&Wrap->Link);
    RecycleIp(Wrap->IpRxData);
    // Only records of exactly the minimum size are kept, since RxWrapTake clears and reuses a
    // spare on the assumption that it has that size.
    if (Wrap->Capacity == UDP4_MIN_FRAGMENTS && NetSpareGive(&Wrap->Instance->SpareRx, Wrap)) {
      return;
    }
  }
  FreePool(Wrap);
}

// A record with room for Count fragments, a kept one when that is enough.
UDP4_RX_WRAP *RxWrapTake(UDP4_INSTANCE *Instance, UINT32 Count) {
  // A datagram in five or more pieces skips the spares, which have UDP4_MIN_FRAGMENTS entries
  // after the built-in one.
  auto *Wrap = Count <= UDP4_MIN_FRAGMENTS ? static_cast<UDP4_RX_WRAP *>(NetSpareTake(&Instance->SpareRx)) : nullptr;
  if (Wrap != nullptr) {
    // Clears the trailing fragment entries as well, so nothing of the previous datagram shows
    // through; Capacity is wiped with the rest and set again.
    ZeroMem(Wrap, sizeof(UDP4_RX_WRAP) + UDP4_MIN_FRAGMENTS * sizeof(EFI_UDP4_FRAGMENT_DATA));
    Wrap->Capacity = UDP4_MIN_FRAGMENTS;
    return Wrap;
  }
  UINT32 Capacity = MAX(Count, UDP4_MIN_FRAGMENTS);
  Wrap =
      static_cast<UDP4_RX_WRAP *>(AllocateZeroPool(sizeof(UDP4_RX_WRAP) + Capacity * sizeof(EFI_UDP4_FRAGMENT_DATA)));
  if (Wrap != nullptr) {
    Wrap->Capacity = Capacity;
  }
  return Wrap;
}

VOID IpRxPost(UDP4_INSTANCE *Instance);

// Takes the first UDP header, gathering it across fragments.
BOOLEAN ReadFront(const EFI_IP4_RECEIVE_DATA *RxData, UINT32 Length, UINT8 *Out) {
  UINT32 Done = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Done < Length; Index++) {
    UINT32 Take = MIN(RxData->FragmentTable[Index].FragmentLength, Length - Done);
    CopyMem(Out + Done, RxData->FragmentTable[Index].FragmentBuffer, Take);
    Done += Take;
  }
  return Done == Length;
}

// The sum of the first Length bytes of the fragments, started at offset 0.
UINT16 FragmentSum(const EFI_IP4_FRAGMENT_DATA *Table, UINT32 Count, UINT32 Length) {
  UINT16 Sum = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Count && Offset < Length; Index++) {
    UINT32 Take = MIN(Table[Index].FragmentLength, Length - Offset);
    UINT16 Block = InetBlockChecksum(static_cast<const UINT8 *>(Table[Index].FragmentBuffer), Take);
    // A fragment starting at an odd offset has its bytes in the opposite halves of the 16-bit
    // words. If the first fragment has 3 bytes, the second one's block sum 0x1234 has to be added
    // as 0x3412.
    if ((Offset & 1) != 0) {
      Block = static_cast<UINT16>((Block << 8) | (Block >> 8));
    }
    Sum = InetAddChecksum(Sum, Block);
    Offset += Take;
  }
  return Sum;
}

// The station a datagram to Dst came to: whether the child takes it.
BOOLEAN Accepts(const UDP4_INSTANCE *Instance, UINT32 Src, UINT16 SrcPort, UINT32 Dst, UINT16 DstPort) {
  const EFI_UDP4_CONFIG_DATA &C = Instance->Config;
  if (C.AcceptPromiscuous) {
    return TRUE;
  }
  if (!C.AcceptAnyPort && DstPort != C.StationPort) {
    return FALSE;
  }
  UINT32 Remote = NetAddrToHost(C.RemoteAddress);
  if ((Remote != 0 && Remote != Src) || (C.RemotePort != 0 && C.RemotePort != SrcPort)) {
    return FALSE;
  }
  if (IsBroadcast(Dst, Instance->StationAddress, Instance->SubnetMask)) {
    return C.AcceptBroadcast;
  }
  if (IsMulticast(Dst)) {
    return TRUE;  // the IPv4 child takes only the groups joined
  }
  // With no station address known yet, a unicast datagram to any address is taken, which lets a
  // client receive before it has an address.
  return Instance->StationAddress == 0 || Dst == Instance->StationAddress;
}

// Status and data are written before the signal, because the caller's notification may run at once
// and read them. The token must already be out of RxTokens, so that the caller can post it again
// from there.
VOID CompleteRx(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token, EFI_STATUS Status,
                EFI_UDP4_RECEIVE_DATA *RxData) {
  (VOID) Instance;
  Token->Status = Status;
  Token->Packet.RxData = RxData;
  gBS->SignalEvent(Token->Event);
}

// Hands queued datagrams and a pending ICMP error to waiting tokens.
VOID Deliver(UDP4_INSTANCE *Instance) {
  while (!TokenMapIsEmpty(&Instance->RxTokens)) {
    // A pending error goes ahead of queued datagrams and uses up one token. It is cleared before
    // the signal, so it is reported once.
    if (Instance->IcmpError != EFI_SUCCESS) {
      auto *Token = static_cast<EFI_UDP4_COMPLETION_TOKEN *>(TokenMapRemoveHead(&Instance->RxTokens, nullptr));
      EFI_STATUS Error = Instance->IcmpError;
      Instance->IcmpError = EFI_SUCCESS;
      CompleteRx(Instance, Token, Error, nullptr);
      continue;
    }
    if (IsListEmpty(&Instance->Queued)) {
      break;
    }
    auto *Wrap = ContainerOf<&UDP4_RX_WRAP::Link>(GetFirstNode(&Instance->Queued));
    RemoveEntryList(&Wrap->Link);
    Instance->QueuedCount--;
    // The recycle event is made for the delivery, so queued datagrams hold
    // none, and a second signal of a closed one finds nothing.
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RxWrapRecycle, Wrap, &Wrap->RxData.RecycleSignal))) {
      // Without a recycle event the caller could not return the datagram, so it is dropped. The
      // token stays in RxTokens and waits for the next one.
      RecycleIp(Wrap->IpRxData);
      FreePool(Wrap);
      continue;
    }
    // Linked before the token is signalled: the caller may recycle the datagram in its
    // notification, and RxWrapRecycle unlinks the record from this list.
    InsertTailList(&Instance->Delivered, &Wrap->Link);
    auto *Token = static_cast<EFI_UDP4_COMPLETION_TOKEN *>(TokenMapRemoveHead(&Instance->RxTokens, nullptr));
    CompleteRx(Instance, Token, EFI_SUCCESS, &Wrap->RxData);
  }
}

// An ICMP error about a datagram this child sent: the inner header's
// source port is the child's, and a connected child's peer is the target.
VOID IcmpInput(UDP4_INSTANCE *Instance, EFI_IP4_RECEIVE_DATA *IpRxData) {
  // Room for the 8-byte ICMP header, the longest inner IPv4 header (60 bytes) and the first 8
  // bytes of the datagram that caused the error. Anything longer is cut, and less than 8 + 20 + 8
  // = 36 bytes is ignored.
  UINT8 Message[8 + 60 + 8];
  UINT32 Length = MIN(IpRxData->DataLength, static_cast<UINT32>(sizeof(Message)));
  if (Length < 8 + 20 + 8 || !ReadFront(IpRxData, Length, Message)) {
    return;
  }
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, which puts
  // the inner UDP header at offset 28. The length is checked again because options can push that
  // header past the end.
  UINT32 InnerLen = (Message[8] & 0x0F) * 4u;
  if ((Message[8] >> 4) != 4 || InnerLen < 20 || 8 + InnerLen + 8 > Length || Message[8 + 9] != UDP4_PROTOCOL) {
    return;
  }
  const UINT8 *Udp = Message + 8 + InnerLen;
  UINT32 Dst = NetGet32(Message + 8 + 16);
  const EFI_UDP4_CONFIG_DATA &C = Instance->Config;
  UINT32 Remote = NetAddrToHost(C.RemoteAddress);
  // The inner datagram is one that was sent, so its source port is compared with the child's own
  // port and its destination with the configured peer.
  if (NetGet16(Udp) != C.StationPort || (Remote != 0 && Remote != Dst) ||
      (C.RemotePort != 0 && C.RemotePort != NetGet16(Udp + 2))) {
    return;
  }
  EFI_STATUS Status = Udp4IcmpStatus(Message[0], Message[1]);
  if (Status != EFI_SUCCESS) {
    // Only the latest error is held; it replaces one not yet delivered. The caller of IcmpInput
    // runs Deliver next.
    Instance->IcmpError = Status;
  }
}

// Takes over IpRxData: it ends up either in a record on Queued or back with IPv4 through Drop. The
// caller must not recycle it as well.
VOID DatagramInput(UDP4_INSTANCE *Instance, EFI_IP4_RECEIVE_DATA *IpRxData) {
  UINT8 Head[UDP4_HEADER_SIZE];
  if (IpRxData->DataLength < UDP4_HEADER_SIZE || IpRxData->Header == nullptr ||
      !ReadFront(IpRxData, UDP4_HEADER_SIZE, Head)) {
    // The locals below sit in their own braces because C++ does not let a goto jump over their
    // initialisation into the same scope.
    goto Drop;
  }
  {
    UINT16 Length = NetGet16(Head + 4);
    // The UDP length may be shorter than the IPv4 data, in which case the excess is ignored, but
    // it may not be longer or smaller than the header.
    if (Length < UDP4_HEADER_SIZE || Length > IpRxData->DataLength) {
      goto Drop;
    }
    UINT32 Src = NetAddrToHost(IpRxData->Header->SourceAddress);
    UINT32 Dst = NetAddrToHost(IpRxData->Header->DestinationAddress);
    UINT16 SrcPort = NetGet16(Head);
    UINT16 DstPort = NetGet16(Head + 2);
    // Every UDP child sees every datagram: the ones for other ports are
    // dropped before their data is summed.
    if (!Accepts(Instance, Src, SrcPort, Dst, DstPort) || Instance->QueuedCount >= UDP4_MAX_QUEUED) {
      goto Drop;
    }
    // A checksum field of 0 means the sender made none, so the check is skipped. Otherwise the sum
    // runs over the stored checksum too and comes to 0xFFFF for an undamaged datagram.
    if (NetGet16(Head + 6) != 0) {
      UINT16 Sum = InetAddChecksum(Udp4PseudoSum(Src, Dst, Length),
                                   FragmentSum(IpRxData->FragmentTable, IpRxData->FragmentCount, Length));
      if (Sum != 0xFFFF) {
        goto Drop;
      }
    }
    UINT32 Count = IpRxData->FragmentCount;
    UDP4_RX_WRAP *Wrap = RxWrapTake(Instance, Count);
    if (Wrap == nullptr) {
      goto Drop;
    }
    Wrap->Instance = Instance;
    Wrap->IpRxData = IpRxData;
    EFI_UDP4_RECEIVE_DATA &R = Wrap->RxData;
    R.TimeStamp = IpRxData->TimeStamp;
    R.UdpSession.SourceAddress = IpRxData->Header->SourceAddress;
    R.UdpSession.SourcePort = SrcPort;
    R.UdpSession.DestinationAddress = IpRxData->Header->DestinationAddress;
    R.UdpSession.DestinationPort = DstPort;
    // May be 0 for a datagram of just a header, which is still queued, with no fragments.
    R.DataLength = Length - UDP4_HEADER_SIZE;
    // The fragments past the header, cut at the UDP length.
    UINT32 Skip = UDP4_HEADER_SIZE;
    // With UDP length 108 and fragments of 4, 60 and 50 bytes, the first is all header and leaves
    // Skip at 4. The second gives 56 bytes from offset 4, the third the remaining 44, and its last
    // 6 bytes are left out. The entries point into IPv4's buffers, so nothing is copied.
    UINT32 Left = R.DataLength;
    UINT32 Out = 0;
    for (UINT32 Index = 0; Index < Count && Left != 0; Index++) {
      UINT32 FragLen = IpRxData->FragmentTable[Index].FragmentLength;
      auto *Data = static_cast<UINT8 *>(IpRxData->FragmentTable[Index].FragmentBuffer);
      // Also passes over empty fragments once the header is behind, since 0 >= 0 holds, so the
      // caller gets no entry of length 0.
      if (Skip >= FragLen) {
        Skip -= FragLen;
        continue;
      }
      UINT32 Take = MIN(FragLen - Skip, Left);
      R.FragmentTable[Out].FragmentBuffer = Data + Skip;
      R.FragmentTable[Out].FragmentLength = Take;
      Out++;
      Left -= Take;
      Skip = 0;
    }
    R.FragmentCount = Out;
    InsertTailList(&Instance->Queued, &Wrap->Link);
    Instance->QueuedCount++;
    return;
  }
Drop:
  RecycleIp(IpRxData);
}

// Takes the completed receive token and posts it again.
static VOID IpRxTake(UDP4_INSTANCE *Instance) {
  // Cleared first, since IpRxPost does nothing while a receive counts as posted.
  Instance->IpRxPosted = FALSE;
  EFI_STATUS Status = Instance->IpRxToken.Status;
  EFI_IP4_RECEIVE_DATA *IpRxData = Instance->IpRxToken.Packet.RxData;
  // An aborted receive or a child that was reset ends the cycle here: nothing is delivered and no
  // new receive is posted.
  if (Status == EFI_ABORTED || !Instance->Configured) {
    if (IpRxData != nullptr) {
      RecycleIp(IpRxData);
    }
    return;
  }
  if (IpRxData != nullptr) {
    if (Status == EFI_ICMP_ERROR) {
      // IcmpInput copies what it needs, so the message is recycled here, while DatagramInput below
      // deals with its datagram itself.
      IcmpInput(Instance, IpRxData);
      RecycleIp(IpRxData);
    } else if (!EFI_ERROR(Status)) {
      DatagramInput(Instance, IpRxData);
    } else {
      RecycleIp(IpRxData);
    }
  }
  Deliver(Instance);
  IpRxPost(Instance);
}

VOID EFIAPI IpRxDone(EFI_EVENT, VOID *Context) {
  auto *Instance = static_cast<UDP4_INSTANCE *>(Context);
  // A token that completes as it is posted again (datagrams were waiting)
  // is taken here: some firmware (U-Boot) drops a signal given to an event
  // while its own notification runs. A notification that still follows
  // finds the token pending and leaves it.
  while (Instance->IpRxPosted && Instance->IpRxToken.Status != EFI_NOT_READY) {
    IpRxTake(Instance);
  }
}

VOID IpRxPost(UDP4_INSTANCE *Instance) {
  if (Instance->IpRxPosted || !Instance->Configured) {
    return;
  }
  // Status and IpRxPosted are set before the call because the receive may complete inside it.
  // IpRxDone's loop tells a completed token from a pending one by these two values.
  Instance->IpRxToken.Status = EFI_NOT_READY;
  Instance->IpRxToken.Packet.RxData = nullptr;
  Instance->IpRxPosted = TRUE;
  if (EFI_ERROR(Instance->Ip->Receive(Instance->Ip, &Instance->IpRxToken))) {
    Instance->IpRxPosted = FALSE;
  }
}

// Completes the caller's token. From the record's own notification the
// record is kept for the next transmit (when none is kept yet); from a
// cancel, whose notification is still to come, it goes with its event.
VOID TxComplete(UDP4_TX_WRAP *Wrap, BOOLEAN Keep) {
  UDP4_INSTANCE *Instance = Wrap->Instance;
  // The token leaves the map before it is signalled, so the caller may transmit with it again from
  // its notification.
  TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Instance->TxTokens, Wrap->Token);
  if (Item != nullptr) {
    TokenMapRemoveItem(&Instance->TxTokens, Item, nullptr);
  }
  // Held in a local because the record may be destroyed before the signal.
  EFI_UDP4_COMPLETION_TOKEN *Token = Wrap->Token;
  Token->Status = Wrap->IpToken.Status;
  // Kept before the signal: the caller's notification may transmit again,
  // or destroy the child (and the kept record with it).
  if (Keep && Instance->SpareTx == nullptr) {
    Instance->SpareTx = Wrap;
  } else {
    TxWrapDestroy(Wrap);
  }
  gBS->SignalEvent(Token->Event);
}

// Runs at TPL_CALLBACK, so no caller transmits from within it: callers
// transmit at TPL_CALLBACK at most.
VOID EFIAPI TxDone(EFI_EVENT, VOID *Context) { TxComplete(static_cast<UDP4_TX_WRAP *>(Context), TRUE); }

// A record with room for Count fragments: the kept one when it fits.
UDP4_TX_WRAP *TxWrapTake(UDP4_INSTANCE *Instance, UINT32 Count) {
  UDP4_TX_WRAP *Wrap = Instance->SpareTx;
  // A spare that is too small stays where it is and a larger record is allocated beside it.
  if (Wrap != nullptr && Wrap->Capacity >= Count) {
    Instance->SpareTx = nullptr;
    // The event survives the clearing because its context is this same record, so it can serve the
    // next send unchanged.
    EFI_EVENT Event = Wrap->IpToken.Event;
    UINT32 Capacity = Wrap->Capacity;
    ZeroMem(Wrap, sizeof(UDP4_TX_WRAP) + Capacity * sizeof(EFI_IP4_FRAGMENT_DATA));
    Wrap->IpToken.Event = Event;
    Wrap->Capacity = Capacity;
    return Wrap;
  }
  // A send with one data fragment asks for 2 entries and gets 4; one with six asks for 7 and gets
  // 7.
  UINT32 Capacity = MAX(Count, UDP4_MIN_FRAGMENTS);
  Wrap = static_cast<UDP4_TX_WRAP *>(AllocateZeroPool(sizeof(UDP4_TX_WRAP) + Capacity * sizeof(EFI_IP4_FRAGMENT_DATA)));
  if (Wrap == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxDone, Wrap, &Wrap->IpToken.Event))) {
    FreePool(Wrap);
    return nullptr;
  }
  Wrap->Capacity = Capacity;
  return Wrap;
}

// A record that carried nothing goes back to be kept.
VOID TxWrapGiveBack(UDP4_TX_WRAP *Wrap) {
  UDP4_INSTANCE *Instance = Wrap->Instance;
  if (Instance->SpareTx == nullptr) {
    Instance->SpareTx = Wrap;
  } else {
    TxWrapDestroy(Wrap);
  }
}

// Cancels one transmit: the IPv4 token completes within the cancel, and its
// notification, still to run at this level, runs now instead.
EFI_STATUS EFIAPI CancelTx(TOKEN_MAP *, TOKEN_MAP_ITEM *Item, VOID *Arg) {
  // Arg is the token to cancel, or null for all of them; entries with another key are passed over.
  if (Arg != nullptr && Item->Key != Arg) {
    return EFI_SUCCESS;
  }
  auto *Wrap = static_cast<UDP4_TX_WRAP *>(Item->Value);
  (VOID) Wrap->Instance->Ip->Cancel(Wrap->Instance->Ip, &Wrap->IpToken);
  // Keeps the caller's token from being completed with a status that still says pending.
  if (Wrap->IpToken.Status == EFI_NOT_READY) {
    Wrap->IpToken.Status = EFI_ABORTED;
  }
  // The record must not be kept: destroying it closes the event, so the waiting TxDone cannot
  // complete the same token again.
  TxComplete(Wrap, FALSE);
  return Arg != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Cancels one token, looked for among sends and receives, or all of them when Token is null.
// Cancelling all succeeds even when nothing was waiting; a single unknown token gives
// EFI_NOT_FOUND.
EFI_STATUS CancelTokens(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  BOOLEAN Found = FALSE;
  if (Token == nullptr || TokenMapFindKey(&Instance->TxTokens, Token) != nullptr) {
    Found = Token != nullptr;
    (VOID) TokenMapIterate(&Instance->TxTokens, CancelTx, Token);
  }
  TOKEN_MAP_ITEM *Item;
  // Each pass looks the token up again. A single token is gone after its first pass, and with a
  // null Token the head is taken until the map is empty.
  while ((Item = Token != nullptr
                     ? TokenMapFindKey(&Instance->RxTokens, Token)
                     : (TokenMapIsEmpty(&Instance->RxTokens)
                            ? nullptr
                            : ContainerOf<&TOKEN_MAP_ITEM::Link>(GetFirstNode(&Instance->RxTokens.Used)))) != nullptr) {
    auto *Rx = static_cast<EFI_UDP4_COMPLETION_TOKEN *>(TokenMapRemoveItem(&Instance->RxTokens, Item, nullptr));
    CompleteRx(Instance, Rx, EFI_ABORTED, nullptr);
    Found = TRUE;
  }
  return Token == nullptr || Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

UINT16 AllocatePort(UDP4_SERVICE *Service, const UDP4_INSTANCE *Self);

BOOLEAN PortInUse(UDP4_SERVICE *Service, const UDP4_INSTANCE *Self, const EFI_UDP4_CONFIG_DATA *C, UINT16 Port) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    auto *Other = ContainerOf<&UDP4_INSTANCE::Link>(Node);
    if (Other == Self || !Other->Configured || Other->Config.StationPort != Port) {
      continue;
    }
    UINT32 Mine = C->UseDefaultAddress ? 0 : NetAddrToHost(C->StationAddress);
    UINT32 Theirs = Other->Config.UseDefaultAddress ? 0 : NetAddrToHost(Other->Config.StationAddress);
    // The default address and the unspecified one take every address.
    if (Mine == 0 || Theirs == 0 || Mine == Theirs) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT16 AllocatePort(UDP4_SERVICE *Service, const UDP4_INSTANCE *Self) {
  // All zero, so its station address is 0 and a port counts as taken when any other configured
  // child has it, whatever that child's address.
  EFI_UDP4_CONFIG_DATA Any{};
  // Tries each port of the range once, starting at NextPort and going back to the first after the
  // last. NextPort stays advanced between calls, so a port just given up is not handed out again
  // right away. Returns 0 when all are taken.
  for (UINT32 Tries = 0; Tries <= UDP4_PORT_LAST - UDP4_PORT_FIRST; Tries++) {
    UINT16 Port = Service->NextPort;
    Service->NextPort = Port >= UDP4_PORT_LAST ? static_cast<UINT16>(UDP4_PORT_FIRST) : static_cast<UINT16>(Port + 1);
    if (!PortInUse(Service, Self, &Any, Port)) {
      return Port;
    }
  }
  return 0;
}

// The station address and mask are checked only when the child brings its own. A station address
// of 0 is allowed, and so is a remote address of 0, which leaves the child unconnected.
BOOLEAN ConfigValid(const EFI_UDP4_CONFIG_DATA *C) {
  if (!C->UseDefaultAddress) {
    UINT32 Station = NetAddrToHost(C->StationAddress);
    UINT32 Mask = NetAddrToHost(C->SubnetMask);
    if (Ip4MaskLength(Mask) == IP4_MASK_NUM) {
      return FALSE;
    }
    if (Station != 0 && (!Ip4IsUnicast(Station, Mask) || Ip4AddressClass(Station) > IP4_ADDR_CLASSC)) {
      return FALSE;
    }
  }
  UINT32 Remote = NetAddrToHost(C->RemoteAddress);
  return Remote == 0 || ValidUnicast(Remote);
}

// Only these may change while the child is configured.
BOOLEAN SameBinding(const EFI_UDP4_CONFIG_DATA *A, const EFI_UDP4_CONFIG_DATA *B) {
  if (A->UseDefaultAddress != B->UseDefaultAddress || A->AcceptPromiscuous != B->AcceptPromiscuous ||
      CompareMem(&A->RemoteAddress, &B->RemoteAddress, sizeof(EFI_IPv4_ADDRESS)) != 0 ||
      A->RemotePort != B->RemotePort || (B->StationPort != 0 && A->StationPort != B->StationPort)) {
    return FALSE;
  }
  return A->UseDefaultAddress || (CompareMem(&A->StationAddress, &B->StationAddress, sizeof(EFI_IPv4_ADDRESS)) == 0 &&
                                  CompareMem(&A->SubnetMask, &B->SubnetMask, sizeof(EFI_IPv4_ADDRESS)) == 0);
}

// Copies the address and mask in use from the IPv4 child for the receive filter and the checksum
// of sends. If the query fails, the old values stay.
VOID RefreshStation(UDP4_INSTANCE *Instance) {
  EFI_IP4_MODE_DATA Mode;
  if (!EFI_ERROR(Instance->Ip->GetModeData(Instance->Ip, &Mode, nullptr, nullptr))) {
    Instance->StationAddress = NetAddrToHost(Mode.ConfigData.StationAddress);
    Instance->SubnetMask = NetAddrToHost(Mode.ConfigData.SubnetMask);
  }
}

EFI_STATUS EFIAPI Udp4GetModeData(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                                  EFI_IP4_MODE_DATA *Ip4ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                  EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Holding TPL_CALLBACK keeps TxDone and IpRxDone, which run at that level, from changing the
  // instance in the middle of a call. The other members that use the lists do the same.
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Udp4ConfigData != nullptr && Instance->Configured) {
    *Udp4ConfigData = Instance->Config;
  }
  EFI_STATUS Status = Instance->Ip->GetModeData(Instance->Ip, Ip4ModeData, MnpConfigData, SnpModeData);
  // The IPv4, MNP and SNP data are still filled in for an unconfigured child; the error is
  // returned only when the UDP settings were asked for.
  if (Udp4ConfigData != nullptr && !Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return Status;
}

EFI_STATUS EFIAPI Udp4Configure(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *C) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (C == nullptr) {
    Udp4InstanceReset(Instance);
    return EFI_SUCCESS;
  }
  if (!ConfigValid(C)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Configured) {
    if (!SameBinding(&Instance->Config, C)) {
      return EFI_ALREADY_STARTED;
    }
    // The port in use is kept, since the new settings may give 0 and must not wipe a port that was
    // allocated earlier.
    UINT16 Port = Instance->Config.StationPort;
    Instance->Config = *C;
    Instance->Config.StationPort = Port;
    return EFI_SUCCESS;
  }
  UINT16 Port = C->StationPort;
  if (Port == 0) {
    Port = AllocatePort(Instance->Service, Instance);
    if (Port == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (!C->AllowDuplicatePort && PortInUse(Instance->Service, Instance, C, Port)) {
    return EFI_ACCESS_DENIED;
  }
  EFI_IP4_CONFIG_DATA Ip{};
  Ip.DefaultProtocol = UDP4_PROTOCOL;
  Ip.AcceptIcmpErrors = TRUE;
  // Broadcasts are filtered here, by the child's own setting.
  Ip.AcceptBroadcast = TRUE;
  // Has to be passed down as well: Accepts can only let through what the IPv4 child hands up.
  Ip.AcceptPromiscuous = C->AcceptPromiscuous;
  Ip.UseDefaultAddress = C->UseDefaultAddress;
  Ip.StationAddress = C->StationAddress;
  Ip.SubnetMask = C->SubnetMask;
  Ip.TypeOfService = C->TypeOfService;
  Ip.TimeToLive = C->TimeToLive;
  Ip.DoNotFragment = C->DoNotFragment;
  Ip.ReceiveTimeout = C->ReceiveTimeout;
  Ip.TransmitTimeout = C->TransmitTimeout;
  EFI_STATUS Status = Instance->Ip->Configure(Instance->Ip, &Ip);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_NO_MAPPING) {
      // The default address is not known yet; the caller tries again.
      (VOID) Instance->Ip->Configure(Instance->Ip, nullptr);
    }
    return Status;
  }
  // A reset that cancels a posted receive also closes this event, so a later configure makes a new
  // one.
  if (Instance->IpRxToken.Event == nullptr) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpRxDone, Instance, &Instance->IpRxToken.Event);
    if (EFI_ERROR(Status)) {
      Instance->IpRxToken.Event = nullptr;
      (VOID) Instance->Ip->Configure(Instance->Ip, nullptr);
      return Status;
    }
  }
  // The settings, Configured and the station address come before IpRxPost, which posts nothing for
  // an unconfigured child; a datagram completing right away is then filtered by the new settings.
  Instance->Config = *C;
  Instance->Config.StationPort = Port;
  Instance->Configured = TRUE;
  Instance->IcmpError = EFI_SUCCESS;
  RefreshStation(Instance);
  IpRxPost(Instance);
  (VOID) DispatchDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Groups(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *MulticastAddress) {
  // A null address is accepted only when leaving.
  if (This == nullptr || (JoinFlag && MulticastAddress == nullptr) ||
      (MulticastAddress != nullptr && !IsMulticast(NetAddrToHost(*MulticastAddress)))) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return Instance->Ip->Groups(Instance->Ip, JoinFlag, MulticastAddress);
}

EFI_STATUS EFIAPI Udp4Routes(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                             EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return Instance->Ip->Routes(Instance->Ip, DeleteRoute, SubnetAddress, SubnetMask, GatewayAddress);
}

EFI_STATUS TxValidate(const UDP4_INSTANCE *Instance, const EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_UDP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  // No fragments and no data is valid and sends a bare header.
  if (Tx->FragmentCount == 0 && Tx->DataLength != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // 64 bits wide so that the total cannot wrap: lengths 0x80000000, 0x80000000 and 8 would add up
  // to 8 in 32 bits and match a DataLength of 8.
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < Tx->FragmentCount; Index++) {
    if (Tx->FragmentTable[Index].FragmentBuffer == nullptr || Tx->FragmentTable[Index].FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Tx->FragmentTable[Index].FragmentLength;
  }
  if (Sum != Tx->DataLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tx->DataLength > UDP4_MAX_DATA) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Tx->GatewayAddress != nullptr && !ValidUnicast(NetAddrToHost(*Tx->GatewayAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_UDP4_CONFIG_DATA &C = Instance->Config;
  if (Tx->UdpSessionData != nullptr) {
    const EFI_UDP4_SESSION_DATA &S = *Tx->UdpSessionData;
    UINT32 Src = NetAddrToHost(S.SourceAddress);
    if (Src != 0 && !ValidUnicast(Src)) {
      return EFI_INVALID_PARAMETER;
    }
    // Destination address and port are judged separately; each may come from the session data or
    // from the configured peer. Without session data, the child needs both configured.
    if ((S.DestinationPort == 0 && C.RemotePort == 0) ||
        (NetAddrToHost(S.DestinationAddress) == 0 && NetAddrToHost(C.RemoteAddress) == 0)) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (NetAddrToHost(C.RemoteAddress) == 0 || C.RemotePort == 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Transmit(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = TxValidate(Instance, Token);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The token's address is its key in both maps, so a token still in use for a send or a receive
  // cannot be used again.
  if (TokenMapFindKey(&Instance->TxTokens, Token) != nullptr ||
      TokenMapFindKey(&Instance->RxTokens, Token) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  const EFI_UDP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  const EFI_UDP4_CONFIG_DATA &C = Instance->Config;
  // The default address may have changed since configuration, and the checksum covers the source
  // address.
  if (C.UseDefaultAddress) {
    RefreshStation(Instance);
  }
  UINT32 Src = Instance->StationAddress;
  UINT16 SrcPort = C.StationPort;
  UINT32 Dst = NetAddrToHost(C.RemoteAddress);
  UINT16 DstPort = C.RemotePort;
  // Nonzero session fields take the place of the configured values one by one, so a caller can
  // name another port and keep the configured address.
  if (Tx->UdpSessionData != nullptr) {
    const EFI_UDP4_SESSION_DATA &S = *Tx->UdpSessionData;
    if (NetAddrToHost(S.SourceAddress) != 0) {
      Src = NetAddrToHost(S.SourceAddress);
    }
    if (S.SourcePort != 0) {
      SrcPort = S.SourcePort;
    }
    if (NetAddrToHost(S.DestinationAddress) != 0) {
      Dst = NetAddrToHost(S.DestinationAddress);
    }
    if (S.DestinationPort != 0) {
      DstPort = S.DestinationPort;
    }
  }
  // One entry more than the caller's fragments, for the UDP header in front.
  UDP4_TX_WRAP *Wrap = TxWrapTake(Instance, Tx->FragmentCount + 1);
  if (Wrap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Instance = Instance;
  Wrap->Token = Token;
  // The cast relies on TxValidate having limited DataLength to UDP4_MAX_DATA.
  UINT16 Length = static_cast<UINT16>(Tx->DataLength + UDP4_HEADER_SIZE);
  NetPut16(Wrap->Header, SrcPort);
  NetPut16(Wrap->Header + 2, DstPort);
  NetPut16(Wrap->Header + 4, Length);
  EFI_IP4_TRANSMIT_DATA &Ip = Wrap->IpTxData;
  Ip.FragmentTable[0].FragmentLength = UDP4_HEADER_SIZE;
  Ip.FragmentTable[0].FragmentBuffer = Wrap->Header;
  // Only pointers are taken over, so the caller's buffers must stay in place until the token
  // completes.
  for (UINT32 Index = 0; Index < Tx->FragmentCount; Index++) {
    Ip.FragmentTable[Index + 1].FragmentLength = Tx->FragmentTable[Index].FragmentLength;
    Ip.FragmentTable[Index + 1].FragmentBuffer = Tx->FragmentTable[Index].FragmentBuffer;
  }
  Ip.FragmentCount = Tx->FragmentCount + 1;
  Ip.TotalDataLength = Length;
  // The checksum field in the header is still 0 here because TxWrapTake returns cleared records;
  // leftover bytes would spoil the sum.
  UINT16 Sum =
      InetAddChecksum(Udp4PseudoSum(Src, Dst, Length), FragmentSum(Ip.FragmentTable, Ip.FragmentCount, Length));
  Sum = static_cast<UINT16>(~Sum);
  // A computed 0 goes out as all ones: 0 means no checksum at all.
  if (Sum == 0) {
    Sum = 0xFFFF;
  }
  // Copied as it stands, not through NetPut16, because the sum already has the byte order of the
  // words in memory.
  CopyMem(Wrap->Header + 6, &Sum, sizeof(Sum));
  Ip.DestinationAddress = NetAddrFromHost(Dst);
  Wrap->Override.SourceAddress = NetAddrFromHost(Src);
  if (Tx->GatewayAddress != nullptr) {
    Wrap->Override.GatewayAddress = *Tx->GatewayAddress;
  }
  Wrap->Override.Protocol = UDP4_PROTOCOL;
  // Taken from the current settings for each send, so a second Udp4Configure that changes them
  // takes effect without configuring IPv4 again.
  Wrap->Override.TypeOfService = C.TypeOfService;
  Wrap->Override.TimeToLive = C.TimeToLive;
  Wrap->Override.DoNotFragment = C.DoNotFragment;
  Ip.OverrideData = &Wrap->Override;
  Wrap->IpToken.Packet.TxData = &Ip;
  // Entered in the map before the IPv4 transmit, so that a completion or a cancel finds the token
  // there.
  Status = TokenMapInsertTail(&Instance->TxTokens, Token, Wrap);
  if (EFI_ERROR(Status)) {
    TxWrapGiveBack(Wrap);
    return Status;
  }
  Token->Status = EFI_NOT_READY;
  Status = Instance->Ip->Transmit(Instance->Ip, &Wrap->IpToken);
  if (EFI_ERROR(Status)) {
    // A refused send leaves no trace: the token is out of the map and not signalled, and the
    // caller learns of the failure from the return value alone.
    TokenMapRemoveItem(&Instance->TxTokens, TokenMapFindKey(&Instance->TxTokens, Token), nullptr);
    TxWrapGiveBack(Wrap);
    return Status;
  }
  (VOID) DispatchDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Receive(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  if (TokenMapFindKey(&Instance->TxTokens, Token) != nullptr ||
      TokenMapFindKey(&Instance->RxTokens, Token) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  EFI_STATUS Status = TokenMapInsertTail(&Instance->RxTokens, Token, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The token may be completed here at once, from a queued datagram or a pending ICMP error.
  // IpRxPost then restarts the IPv4 receive if an earlier attempt to post it failed.
  Deliver(Instance);
  IpRxPost(Instance);
  (VOID) DispatchDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Cancel(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = CancelTokens(Instance, Token);
  (VOID) DispatchDeferred();
  return Status;
}

EFI_STATUS EFIAPI Udp4Poll(EFI_UDP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // No guard here: at TPL_CALLBACK the notifications that carry received datagrams up would be
  // held back until the poll had returned.
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  return Instance->Ip->Poll(Instance->Ip);
}

}  // namespace

// The initialisers are matched by position, so their order has to follow the members of
// EFI_UDP4_PROTOCOL.
const EFI_UDP4_PROTOCOL mUdp4ProtocolTemplate = {Udp4GetModeData, Udp4Configure, Udp4Groups, Udp4Routes,
                                                 Udp4Transmit,    Udp4Receive,   Udp4Cancel, Udp4Poll};

// Sets up the lists, maps and protocol members only. Configured, SpareTx and the receive event are
// not set here and must already be zero, since the other functions test them.
VOID Udp4InstanceInit(UDP4_SERVICE *Service, UDP4_INSTANCE *Instance) {
  Instance->Signature = UDP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Udp4 = mUdp4ProtocolTemplate;
  InitializeListHead(&Instance->Link);
  InitializeListHead(&Instance->Queued);
  InitializeListHead(&Instance->Delivered);
  TokenMapInit(&Instance->RxTokens);
  TokenMapInit(&Instance->TxTokens);
  // The spare list is given TPL_NOTIFY because RxWrapRecycle returns records to it at that level.
  NetSpareInit(&Instance->SpareRx, UDP4_SPARE_RX_WRAPS, TPL_NOTIFY);
}

// Separate from the reset, so spares survive a reset and a new configure. When a child goes away
// this belongs after Udp4InstanceReset, since until then a finished send or a recycled datagram
// can put a record back.
VOID Udp4InstanceFreeSpare(UDP4_INSTANCE *Instance) {
  if (Instance->SpareTx != nullptr) {
    TxWrapDestroy(Instance->SpareTx);
    Instance->SpareTx = nullptr;
  }
  NetSpareFree(&Instance->SpareRx);
}

VOID Udp4InstanceReset(UDP4_INSTANCE *Instance) {
  // Makes a repeated reset harmless and means an unconfigured child has nothing to undo.
  if (!Instance->Configured) {
    return;
  }
  (VOID) CancelTokens(Instance, nullptr);
  if (Instance->IpRxPosted) {
    (VOID) Instance->Ip->Cancel(Instance->Ip, &Instance->IpRxToken);
    // The notification has not run at this level; closing the event
    // drops it, and a cancelled token carries no data.
    gBS->CloseEvent(Instance->IpRxToken.Event);
    // Null tells the next Udp4Configure to create the event again.
    Instance->IpRxToken.Event = nullptr;
    Instance->IpRxPosted = FALSE;
  }
  while (!IsListEmpty(&Instance->Queued)) {
    auto *Wrap = ContainerOf<&UDP4_RX_WRAP::Link>(GetFirstNode(&Instance->Queued));
    RemoveEntryList(&Wrap->Link);
    // A queued record has no recycle event yet, so returning its data and freeing it is all it
    // needs.
    RecycleIp(Wrap->IpRxData);
    FreePool(Wrap);
  }
  Instance->QueuedCount = 0;
  // Datagrams the caller still holds go back to IPv4 now; their records
  // stay until the caller recycles them.
  while (!IsListEmpty(&Instance->Delivered)) {
    auto *Wrap = ContainerOf<&UDP4_RX_WRAP::Link>(GetFirstNode(&Instance->Delivered));
    RemoveEntryList(&Wrap->Link);
    // Tells a later RxWrapRecycle to free only the record; the data goes back on the next line and
    // the instance may be gone by then.
    Wrap->Detached = TRUE;
    RecycleIp(Wrap->IpRxData);
  }
  (VOID) Instance->Ip->Configure(Instance->Ip, nullptr);
  Instance->Configured = FALSE;
  Instance->IcmpError = EFI_SUCCESS;
  (VOID) DispatchDeferred();
}

// Turns an ICMP type and code into the status a waiting receive gets: type 3 with code 3 gives
// EFI_PORT_UNREACHABLE, and an unlisted code of type 3 gives EFI_ICMP_ERROR. EFI_SUCCESS means
// there is nothing to report, and IcmpInput then leaves a pending error as it was.
EFI_STATUS Udp4IcmpStatus(UINT8 Type, UINT8 Code) {
  constexpr UINT8 DestinationUnreachable = 3;
  constexpr UINT8 TimeExceeded = 11;
  constexpr UINT8 ParameterProblem = 12;
  if (Type == DestinationUnreachable) {
    switch (Code) {
      case 0:
      case 6:
      case 9:
      case 11:
        return EFI_NETWORK_UNREACHABLE;
      case 1:
      case 5:
      case 7:
      case 10:
      case 12:
        return EFI_HOST_UNREACHABLE;
      case 2:
        return EFI_PROTOCOL_UNREACHABLE;
      case 3:
        return EFI_PORT_UNREACHABLE;
      default:
        return EFI_ICMP_ERROR;
    }
  }
  if (Type == TimeExceeded || Type == ParameterProblem) {
    return EFI_ICMP_ERROR;
  }
  // Source quench is obsolete and ignored; redirects are IPv4's own.
  return EFI_SUCCESS;
}

// Sums the address part that the UDP checksum covers but the datagram does not carry. The 12 bytes
// are an even number, so the sum of the datagram can be added without swapping. The result is not
// inverted; Udp4Transmit does that after adding the rest.
UINT16 Udp4PseudoSum(UINT32 Src, UINT32 Dst, UINT16 Length) {
  UINT8 Pseudo[12];
  NetPut32(Pseudo, Src);
  NetPut32(Pseudo + 4, Dst);
  Pseudo[8] = 0;
  Pseudo[9] = UDP4_PROTOCOL;
  NetPut16(Pseudo + 10, Length);
  return InetBlockChecksum(Pseudo, sizeof(Pseudo));
}
