// ARP on the wire: reading packets with every length checked, learning and
// answering, sending requests and replies through MNP, and the timer that
// retries requests and ages the cache.
#include "ArpImpl.h"

// Accepts only Ethernet and IPv4 packets whose opcode is request or reply. Packet is written after
// the last check has passed, so a FALSE leaves it as it was.
BOOLEAN ArpParsePacket(const UINT8 *Data, UINT32 Length, ARP_PACKET_VIEW *Packet) {
  // The fixed part first: it says how long the addresses are.
  if (Data == nullptr || Length < 8) {
    return FALSE;
  }
  UINT16 HwType = NetStackGet16(Data);
  UINT16 ProtoType = NetStackGet16(Data + 2);
  UINT8 HwLength = Data[4];
  UINT8 ProtoLength = Data[5];
  UINT16 Opcode = NetStackGet16(Data + 6);
  if (HwType != ARP_HW_ETHERNET || ProtoType != ARP_PROTO_IPV4 || HwLength != 6 || ProtoLength != 4) {
    return FALSE;
  }
  // With lengths 6 and 4 this asks for 8 + 2 * 10 = 28 bytes, which is as far as the fixed offsets
  // below reach. A longer buffer is accepted, since short Ethernet frames arrive padded.
  if (Length < 8u + 2u * (HwLength + ProtoLength)) {
    return FALSE;
  }
  if (Opcode != ARP_OPCODE_REQUEST && Opcode != ARP_OPCODE_REPLY) {
    return FALSE;
  }
  Packet->Opcode = Opcode;
  CopyMem(Packet->SenderHw, Data + 8, 6);
  CopyMem(Packet->SenderIp, Data + 14, 4);
  CopyMem(Packet->TargetHw, Data + 18, 6);
  CopyMem(Packet->TargetIp, Data + 24, 4);
  return TRUE;
}

// Finds the configured child that has this station address. Unconfigured children are passed over,
// and if two share an address the first in list order is returned.
static ARP_INSTANCE *ArpStationOwner(ARP_SERVICE *Service, const UINT8 *Address) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    ARP_INSTANCE *Instance = ContainerOf<&ARP_INSTANCE::Link>(Node);
    if (Instance->Configured && CompareMem(Instance->Station, Address, 4) == 0) {
      return Instance;
    }
  }
  return nullptr;
}

VOID ArpPacketInput(ARP_SERVICE *Service, const UINT8 *Data, UINT32 Length) {
  ARP_PACKET_VIEW Packet;
  if (!ArpParsePacket(Data, Length, &Packet)) {
    Service->RxMalformed++;
    return;
  }
  Service->RxPackets++;
  // Nobody owns a group or broadcast address, and a packet claiming ours
  // comes from a loop or an impostor.
  if (NetStackMacIsMulticast(Packet.SenderHw) || CompareMem(Packet.SenderHw, Service->Mac.Addr, 6) == 0) {
    return;
  }
  // The deny check comes before learning, completing and replying, so a denied sender gets no
  // answer and adds nothing to the cache.
  ARP_CACHE_ENTRY *Denied = ArpCacheFind(Service, Packet.SenderIp, Packet.SenderHw);
  if (Denied != nullptr && Denied->Deny) {
    return;
  }
  static const UINT8 Unspecified[4] = {};
  // An all-zero sender address is a probe for a free address, and a sender using one of our own
  // stations clashes with it. Neither is learnt, yet a request from either is still answered
  // below.
  BOOLEAN SenderKnown =
      CompareMem(Packet.SenderIp, Unspecified, 4) != 0 && ArpStationOwner(Service, Packet.SenderIp) == nullptr;
  ARP_INSTANCE *Target = ArpStationOwner(Service, Packet.TargetIp);
  if (SenderKnown) {
    // Entries are refreshed by any packet; new ones come only from packets
    // addressed to a station here.
    ARP_CACHE_ENTRY *Known = ArpCacheFind(Service, Packet.SenderIp, nullptr);
    if (Known != nullptr || Target != nullptr) {
      ArpCacheLearn(Service, Packet.SenderIp, Packet.SenderHw,
                    Target != nullptr ? Target->EntryTimeout : ARP_DEFAULT_ENTRY_TIMEOUT);
    }
    // A request completes a resolution as well as a reply does, because the sender fields carry
    // the mapping whichever the opcode.
    ARP_PENDING *Pending = ArpPendingFind(Service, Packet.SenderIp);
    if (Pending != nullptr) {
      ArpPendingComplete(Service, Pending, Packet.SenderHw);
    }
  }
  if (Target != nullptr && Packet.Opcode == ARP_OPCODE_REQUEST) {
    (VOID) ArpSendPacket(Service, ARP_OPCODE_REPLY, Packet.SenderHw, Target->Station, Packet.SenderHw, Packet.SenderIp);
  }
}

// One outgoing packet with its token; it frees itself when MNP completes it.
struct ARP_TX_RECORD {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  // TxData points at Destination and Packet inside the same record, so the whole record has to
  // outlive the Transmit call, until the token's event fires.
  EFI_MAC_ADDRESS Destination;
  UINT8 Packet[ARP_PACKET_LENGTH];
};

static VOID EFIAPI ArpOnFrameSent(EFI_EVENT Event, VOID *Context) {
  gBS->CloseEvent(Event);
  FreePool(Context);
}

EFI_STATUS ArpSendPacket(ARP_SERVICE *Service, UINT16 Opcode, const UINT8 *DstMac, const UINT8 *SenderIp,
                         const UINT8 *TargetHw, const UINT8 *TargetIp) {
  // Zeroed memory leaves SourceAddress null and HeaderLength 0, which makes MNP use its own
  // station address and build the Ethernet header itself.
  auto *Record = static_cast<ARP_TX_RECORD *>(AllocateZeroPool(sizeof(ARP_TX_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpOnFrameSent, Record, &Record->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return Status;
  }
  UINT8 *P = Record->Packet;
  NetStackPut16(P, ARP_HW_ETHERNET);
  NetStackPut16(P + 2, ARP_PROTO_IPV4);
  P[4] = 6;
  P[5] = 4;
  NetStackPut16(P + 6, Opcode);
  CopyMem(P + 8, Service->Mac.Addr, 6);
  CopyMem(P + 14, SenderIp, 4);
  CopyMem(P + 18, TargetHw, 6);
  CopyMem(P + 24, TargetIp, 4);
  CopyMem(Record->Destination.Addr, DstMac, 6);
  Record->TxData.DestinationAddress = &Record->Destination;
  Record->TxData.ProtocolType = ARP_ETHER_PROTO;
  Record->TxData.DataLength = ARP_PACKET_LENGTH;
  Record->TxData.FragmentCount = 1;
  Record->TxData.FragmentTable[0].FragmentLength = ARP_PACKET_LENGTH;
  Record->TxData.FragmentTable[0].FragmentBuffer = Record->Packet;
  Record->Token.Status = EFI_NOT_READY;
  Record->Token.Packet.TxData = &Record->TxData;
  Status = Service->Mnp->Transmit(Service->Mnp, &Record->Token);
  // A refused Transmit does not signal the token, so the record is released here. After a success
  // it belongs to ArpOnFrameSent and may be gone already, so nothing below touches it.
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Record->Token.Event);
    FreePool(Record);
    return Status;
  }
  Service->TxPackets++;
  return EFI_SUCCESS;
}

EFI_STATUS ArpServiceArmReceive(ARP_SERVICE *Service) {
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  // Set before Receive, because the completion handler clears the flag; set afterwards, it could
  // mark as armed a token that has already completed.
  Service->RxArmed = TRUE;
  EFI_STATUS Status = Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
  if (EFI_ERROR(Status)) {
    Service->RxArmed = FALSE;
  }
  return Status;
}

VOID EFIAPI ArpOnFrameReceived(EFI_EVENT, VOID *Context) {
  auto *Service = static_cast<ARP_SERVICE *>(Context);
  Service->RxArmed = FALSE;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Service->RxToken.Packet.RxData;
  if (!EFI_ERROR(Service->RxToken.Status) && RxData != nullptr) {
    if (!Service->Stopping) {
      ArpPacketInput(Service, static_cast<const UINT8 *>(RxData->PacketData), RxData->DataLength);
    }
    // The frame is MNP's buffer, so it is handed back only after the packet has been read. This
    // happens while stopping too, or the buffer would stay out.
    gBS->SignalEvent(RxData->RecycleEvent);
  }
  // An aborted receive is not armed again here; unless the service is stopping, the next timer
  // tick does it.
  if (Service->Stopping || Service->RxToken.Status == EFI_ABORTED) {
    return;
  }
  // A receive that cannot be armed now is armed again by the timer.
  (VOID) ArpServiceArmReceive(Service);
  NetStackCompletePending();
}

VOID EFIAPI ArpTimerTick(EFI_EVENT, VOID *Context) {
  auto *Service = static_cast<ARP_SERVICE *>(Context);
  Service->Now += ARP_TICK;
  if (!Service->RxArmed && !Service->Stopping) {
    (VOID) ArpServiceArmReceive(Service);
  }
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Service->Cache) {
    ARP_CACHE_ENTRY *Entry = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
    if (!Entry->Static && !Entry->Deny && Entry->Expiry <= Service->Now) {
      ArpCacheRemove(Service, Entry);
    }
  }
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Service->Pending) {
    ARP_PENDING *Pending = ContainerOf<&ARP_PENDING::Link>(Node);
    if (Service->Now < Pending->NextTry) {
      continue;
    }
    // With RetriesLeft 2 and RetryTimeout 1 second, the first due tick sends and leaves 1, the
    // next, a second later, sends and leaves 0, and a second after that the waiters are told it
    // failed. A send that fails uses up a retry as well.
    if (Pending->RetriesLeft == 0) {
      ArpPendingComplete(Service, Pending, nullptr);
      continue;
    }
    Pending->RetriesLeft--;
    Pending->NextTry = Service->Now + Pending->RetryTimeout;
    static const UINT8 Unknown[6] = {};
    (VOID)
        ArpSendPacket(Service, ARP_OPCODE_REQUEST, Service->Broadcast.Addr, Pending->Sender, Unknown, Pending->Target);
  }
  NetStackCompletePending();
}
