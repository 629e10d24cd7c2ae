// Group membership: the records of the groups joined on a service, the link
// layer's multicast filter, and the IGMP messages that tell routers about
// them. A query is answered after its whole maximum response time, a report
// heard from another member cancels ours, and the member that reported last
// sends the leave.
#include "Ip4Igmp.h"

#include "Ip4Impl.h"
#include "Ip4Output.h"

// Keeps a reference-counted record for each joined group and drives both the multicast filter and
// the report timers from that one list. IgmpInit must run first, because it sets up the list head
// that the other functions walk. Joins and leaves change the counts, IgmpInput turns queries and
// foreign reports into changes of DelayTime, and IgmpTick counts the delays down and sends what
// has fallen due. Messages leave through IgmpSendMessage, which hands them to OutputDatagram.
IGMP_GROUP_RECORD *IgmpFindGroup(IGMP_STATE *IgmpState, UINT32 Address) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &IgmpState->Groups) {
    auto *Group = ContainerOf<&IGMP_GROUP_RECORD::Link>(Node);
    if (Group->Address == Address) {
      return Group;
    }
  }
  return nullptr;
}

UINTN IgmpCountMac(IGMP_STATE *IgmpState, const EFI_MAC_ADDRESS *Mac) {
  UINTN Count = 0;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &IgmpState->Groups) {
    auto *Group = ContainerOf<&IGMP_GROUP_RECORD::Link>(Node);
    if (CompareMem(&Group->Mac, Mac, sizeof(*Mac)) == 0) {
      Count++;
    }
  }
  return Count;
}

static EFI_STATUS IgmpMapMac(IP4_SERVICE_CONTEXT *Service, IGMP_GROUP_RECORD *Group) {
  EFI_IP_ADDRESS Ip;
  // The union is larger than an IPv4 address, so the rest of it is cleared before the call.
  ZeroMem(&Ip, sizeof(Ip));
  Ip.v4 = Ip4AddressFromHost(Group->Address);
  return Service->Mnp->McastIpToMac(Service->Mnp, FALSE, &Ip, &Group->Mac);
}

// A filter the link already has is as good as a new one.
static EFI_STATUS IgmpLinkJoin(IP4_SERVICE_CONTEXT *Service, IGMP_GROUP_RECORD *Group) {
  EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, TRUE, &Group->Mac);
  // EFI_ALREADY_STARTED is the normal answer when another joined group maps to the same MAC.
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}

EFI_STATUS IgmpInit(IP4_SERVICE_CONTEXT *Service) {
  IGMP_STATE &Igmp = Service->IgmpData;
  Igmp.V1RouterTimer = 0;
  // Set up before anything can fail, so that IgmpClean can walk the list even after a failed init.
  InitializeListHead(&Igmp.Groups);
  auto *Group = static_cast<IGMP_GROUP_RECORD *>(AllocateZeroPool(sizeof(IGMP_GROUP_RECORD)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Group->Address = IP4_ALLSYSTEMS_ADDRESS;
  // This reference belongs to the service, so a child's paired join and leave of the same group do
  // not bring the count to zero.
  Group->RefCnt = 1;
  EFI_STATUS Status = IgmpMapMac(Service, Group);
  if (!EFI_ERROR(Status)) {
    Status = IgmpLinkJoin(Service, Group);
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&Igmp.Groups, &Group->Link);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpSendMessage(IP4_SERVICE_CONTEXT *Service, UINT32 Dst, UINT8 Type, UINT32 Group) {
  PACKET_BUF *Packet = PacketBufAllocate(IP4_MAX_HEADLEN_ROOM + IGMP_MESSAGE_LEN);
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PacketBufReserveHead(Packet, IP4_MAX_HEADLEN_ROOM);
  UINT8 *Message = PacketBufExtend(Packet, IGMP_MESSAGE_LEN, PACKET_BUF_TAIL);
  if (Message == nullptr) {
    PacketBufRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  // The checksum field has to be zero while the sum is taken over the message.
  ZeroMem(Message, IGMP_MESSAGE_LEN);
  Message[0] = Type;
  UINT32 WireGroup = Ip4Htonl(Group);
  CopyMem(Message + 4, &WireGroup, sizeof(WireGroup));
  // The sum is in memory order, like the field it goes into.
  UINT16 Sum = static_cast<UINT16>(~InetBlockChecksum(Message, IGMP_MESSAGE_LEN));
  CopyMem(Message + 2, &Sum, sizeof(Sum));

  EFI_IP4_HEADER Head;
  ZeroMem(&Head, sizeof(Head));
  // A TTL of 1 keeps the message on the local link.
  Head.TimeToLive = 1;
  Head.Protocol = IP4_PROTO_IGMP;
  Ip4SetHeadAddress(Head.DestinationAddress, Dst);
  // Router alert: routers look at the message although it is not to them.
  UINT8 RouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
  EFI_STATUS Status = OutputDatagram(Service, nullptr, Packet, &Head, RouterAlert, sizeof(RouterAlert), 0,
                                     ReleaseSentFragment, nullptr);
  // A failed send leaves the packet with this function; after a successful one ReleaseSentFragment
  // gives it up.
  if (EFI_ERROR(Status)) {
    PacketBufRelease(Packet);
  }
  return Status;
}

EFI_STATUS IgmpSendReport(IP4_SERVICE_CONTEXT *Service, UINT32 Group) {
  UINT8 Type = Service->IgmpData.V1RouterTimer != 0 ? IGMP_V1_MEMBERSHIP_REPORT : IGMP_V2_MEMBERSHIP_REPORT;
  return IgmpSendMessage(Service, Group, Type, Group);
}

EFI_STATUS IgmpJoinGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  IGMP_GROUP_RECORD *Group = IgmpFindGroup(&Service->IgmpData, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }
  Group = static_cast<IGMP_GROUP_RECORD *>(AllocateZeroPool(sizeof(IGMP_GROUP_RECORD)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Group->Address = Address;
  Group->RefCnt = 1;
  // The first report goes out below; this delay makes IgmpTick send a second one on the tenth
  // tick.
  Group->DelayTime = IGMP_UNSOLICITED_REPORT;
  Group->ReportedLast = TRUE;
  EFI_STATUS Status = IgmpMapMac(Service, Group);
  if (!EFI_ERROR(Status)) {
    Status = IgmpSendReport(Service, Address);
  }
  if (!EFI_ERROR(Status)) {
    Status = IgmpLinkJoin(Service, Group);
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  // Linked only after every step has succeeded, so a failed join can simply free the record.
  InsertHeadList(&Service->IgmpData.Groups, &Group->Link);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpLeaveGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  IGMP_STATE &Igmp = Service->IgmpData;
  IGMP_GROUP_RECORD *Group = IgmpFindGroup(&Igmp, Address);
  if (Group == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (--Group->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  // The record is still linked here and counts itself, so 1 means that no other group needs this
  // filter.
  if (IgmpCountMac(&Igmp, &Group->Mac) == 1) {
    EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, FALSE, &Group->Mac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      // The member that asked stays one, so that its list and ours agree
      // and it can leave again.
      Group->RefCnt++;
      return Status;
    }
  }
  // Only the last reporter sends a leave, and none is sent while a version 1 router is thought to
  // be present.
  if (Group->ReportedLast && Igmp.V1RouterTimer == 0) {
    (VOID) IgmpSendMessage(Service, IP4_ALLROUTERS_ADDRESS, IGMP_LEAVE_GROUP, Address);
  }
  RemoveEntryList(&Group->Link);
  FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *, PACKET_BUF *Packet) {
  // Summing a correct message together with its own checksum field gives all ones, hence 0xFFFF.
  if (Packet->TotalSize < IGMP_MESSAGE_LEN || PacketBufChecksum(Packet) != 0xFFFF) {
    PacketBufRelease(Packet);
    return EFI_INVALID_PARAMETER;
  }
  // Copied out first, because the packet is released before the message is interpreted.
  UINT8 Message[IGMP_MESSAGE_LEN];
  (VOID) PacketBufRead(Packet, 0, sizeof(Message), Message);
  PacketBufRelease(Packet);
  UINT32 WireGroup;
  CopyMem(&WireGroup, Message + 4, sizeof(WireGroup));
  UINT32 Address = Ip4Ntohl(WireGroup);
  IGMP_STATE &Igmp = Service->IgmpData;

  switch (Message[0]) {
    case IGMP_MEMBERSHIP_QUERY: {
      INTN MaxResponse = Message[1];
      // A zero response time marks a version 1 query, and each one restarts the router-present
      // countdown.
      if (MaxResponse == 0) {
        Igmp.V1RouterTimer = IGMP_V1ROUTER_PRESENT;
        MaxResponse = IGMP_V1_MAX_RESPONSE;
      }
      // The field is in tenths of a second and the timers in ticks: 100 gives 10 ticks, 25 gives
      // 2, and 5 gives 0, which is raised to 1 below because 0 means no report pending.
      INTN Delay = MaxResponse / 10;
      if (Address == IP4_ALLSYSTEMS_ADDRESS) {
        break;
      }
      LIST_ENTRY *Node;
      BASE_LIST_FOR_EACH(Node, &Igmp.Groups) {
        auto *Group = ContainerOf<&IGMP_GROUP_RECORD::Link>(Node);
        // A general query asks about every group, the all-systems one too.
        if (Address != 0 && Address != Group->Address) {
          continue;
        }
        // A query may only bring a report forward: with a Delay of 10, a report due in 3 ticks
        // stays at 3, while an idle group gets 10.
        if (Group->DelayTime == 0 || Group->DelayTime > Delay) {
          Group->DelayTime = Delay > 0 ? Delay : 1;
        }
      }
      break;
    }
    case IGMP_V1_MEMBERSHIP_REPORT:
    case IGMP_V2_MEMBERSHIP_REPORT: {
      IGMP_GROUP_RECORD *Group = IgmpFindGroup(&Igmp, Address);
      // Only a pending report is cancelled; with none pending, ReportedLast keeps its value.
      if (Group != nullptr && Group->DelayTime > 0) {
        Group->DelayTime = 0;
        Group->ReportedLast = FALSE;
      }
      break;
    }
    default:
      // Leaves from other members and unknown types change nothing here.
      break;
  }
  return EFI_SUCCESS;
}

VOID IgmpTick(IP4_SERVICE_CONTEXT *Service) {
  IGMP_STATE &Igmp = Service->IgmpData;
  if (Igmp.V1RouterTimer > 0) {
    Igmp.V1RouterTimer--;
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Igmp.Groups) {
    auto *Group = ContainerOf<&IGMP_GROUP_RECORD::Link>(Node);
    // The first test keeps an idle group at 0; otherwise the decrement would take it below zero.
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      (VOID) IgmpSendReport(Service, Group->Address);
      Group->ReportedLast = TRUE;
    }
  }
}

// Reference counts are ignored here. Each record is counted while still linked, so a shared filter
// is removed along with the last record that uses it.
VOID IgmpClean(IP4_SERVICE_CONTEXT *Service) {
  IGMP_STATE &Igmp = Service->IgmpData;
  while (!IsListEmpty(&Igmp.Groups)) {
    auto *Group = ContainerOf<&IGMP_GROUP_RECORD::Link>(GetFirstNode(&Igmp.Groups));
    if (Service->Mnp != nullptr && IgmpCountMac(&Igmp, &Group->Mac) == 1) {
      (VOID) Service->Mnp->Groups(Service->Mnp, FALSE, &Group->Mac);
    }
    RemoveEntryList(&Group->Link);
    FreePool(Group);
  }
}
