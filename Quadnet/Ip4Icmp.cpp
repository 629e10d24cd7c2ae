// ICMP messages from the network: echo requests are answered here,
// redirects change the route caches of the children that sent the traffic,
// and every other query or error goes up to the children. Nothing here ever
// sends an ICMP error.
#include "Ip4Icmp.h"

#include "Ip4Impl.h"
#include "Ip4Output.h"

// A datagram the driver sends itself: fixed TTL, no options.
#define ICMP_DEFAULT_TTL 64

static EFI_STATUS IcmpDrop(PACKET_BUF *Packet) {
  PacketBufRelease(Packet);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS IcmpInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet) {
  if (Packet->TotalSize < ICMP_HEADER_LEN) {
    return IcmpDrop(Packet);
  }
  UINT8 Bytes[ICMP_HEADER_LEN];
  (VOID) PacketBufRead(Packet, 0, sizeof(Bytes), Bytes);
  UINT8 Type = Bytes[0];
  if (Type > ICMP_TYPE_MAX) {
    return IcmpDrop(Packet);
  }
  // A zero checksum field means the sender did not compute one.
  if ((Bytes[2] != 0 || Bytes[3] != 0) && PacketBufChecksum(Packet) != 0xFFFF) {
    return IcmpDrop(Packet);
  }
  switch (IcmpClassOf(Type)) {
    case IcmpClass::Error:
      return IcmpErrorInput(Service, Head, Packet);
    case IcmpClass::Query:
      return IcmpQueryInput(Service, Head, Packet);
    default:
      return IcmpDrop(Packet);
  }
}

EFI_STATUS IcmpErrorInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet) {
  if (Packet->TotalSize < ICMP_ERROR_LEN) {
    return IcmpDrop(Packet);
  }
  ICMP_ERROR_MESSAGE Message;
  (VOID) PacketBufRead(Packet, 0, sizeof(Message), reinterpret_cast<UINT8 *>(&Message));
  // The children read the embedded header to find the datagram the error is
  // about: it must be an IPv4 header held whole by the message.
  UINT32 InnerLen = Message.IpHead.HeaderLength * 4u;
  if (Message.IpHead.Version != 4 || InnerLen < IP4_MIN_HEADLEN ||
      Packet->TotalSize < ICMP_ERROR_LEN - IP4_MIN_HEADLEN + InnerLen) {
    return IcmpDrop(Packet);
  }
  if (Message.Head.Type == ICMP_REDIRECT) {
    return IcmpRedirectInput(Service, Head, Packet, &Message);
  }
  Ip4GetClip(Packet)->Status = EFI_ICMP_ERROR;
  return Demultiplex(Service, Head, Packet, nullptr, 0);
}

EFI_STATUS IcmpRedirectInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet,
                             const ICMP_ERROR_MESSAGE *Message) {
  // The redirected datagram must have been sent from one of this host's
  // addresses, and the better hop must be an ordinary neighbour on that
  // address's subnet (neither the station itself nor a broadcast address).
  UINT32 Src = Ip4AddressToHost(Message->IpHead.SourceAddress);
  UINT32 Dst = Ip4AddressToHost(Message->IpHead.DestinationAddress);
  UINT32 Gateway = Ip4Ntohl(Message->Fourth);
  IP4_LINK_INTERFACE *Interface = InterfaceFindByAddress(Service, Src);
  if (Interface == nullptr || ((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0 ||
      NetCastClassify(Gateway, Interface) != CAST_NONE || Gateway == 0) {
    return IcmpDrop(Packet);
  }
  UINT32 Router = Ip4HeadAddress(Head->SourceAddress);
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Interface->IpInstances) {
    auto *Instance = ContainerOf<&IP4_CHILD_INSTANCE::InterfaceLink>(Node);
    if (Instance->RouteTable == nullptr) {
      continue;
    }
    ROUTE_CACHE_ENTRY *Entry = RouteCacheFind(Instance->RouteTable, Dst, Src);
    if (Entry == nullptr) {
      continue;
    }
    // Only the gateway that carried the traffic may move it elsewhere: a
    // destination reached directly has no gateway, and its next hop is
    // the destination itself, which must not be taken for one.
    if (Entry->NextHop == Router && Router != Dst) {
      Entry->NextHop = Gateway;
    }
    RouteCacheEntryRelease(Entry);
  }
  PacketBufRelease(Packet);
  return EFI_SUCCESS;
}

EFI_STATUS IcmpQueryInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet) {
  if (Packet->TotalSize < ICMP_QUERY_LEN) {
    return IcmpDrop(Packet);
  }
  UINT8 Type = 0;
  (VOID) PacketBufRead(Packet, 0, 1, &Type);
  if (Type == ICMP_ECHO_REQUEST) {
    return IcmpEchoReply(Service, Head, Packet);
  }
  return Demultiplex(Service, Head, Packet, nullptr, 0);
}

// Whether a reply to Address reaches one host: not 0, not a broadcast of
// any kind, not a multicast or experimental address.
static BOOLEAN IcmpSourceIsUnicast(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  if (Address == 0 || Address == IP4_ALLONE_ADDRESS || Ip4AddressClass(Address) > IP4_ADDR_CLASSC) {
    return FALSE;
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (Interface->Configured && NetCastClassify(Address, Interface) > CAST_MULTICAST) {
      return FALSE;
    }
  }
  return TRUE;
}

// The service's own datagrams are routed by the default route table. An
// address that a child configured for itself has its routes in the tables of
// the children on its interface instead: the first of those that knows the
// requester gives the next hop (and, through its cache, the one a redirect
// can change).
static UINT32 IcmpReplyNextHop(IP4_SERVICE_CONTEXT *Service, IP4_LINK_INTERFACE *Interface, UINT32 Dst, UINT32 Src) {
  ROUTE_ENTRY *Known =
      Service->DefaultRouteTable != nullptr ? RouteFindLongest(Service->DefaultRouteTable, Dst) : nullptr;
  if (Known != nullptr) {
    RouteEntryRelease(Known);
    return 0;
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Interface->IpInstances) {
    auto *Instance = ContainerOf<&IP4_CHILD_INSTANCE::InterfaceLink>(Node);
    if (Instance->RouteTable == nullptr) {
      continue;
    }
    ROUTE_CACHE_ENTRY *Route = RouteLookup(Instance->RouteTable, Dst, Src != 0 ? Src : Interface->Address);
    if (Route != nullptr) {
      UINT32 NextHop = Route->NextHop;
      RouteCacheEntryRelease(Route);
      return NextHop;
    }
  }
  return 0;
}

EFI_STATUS IcmpEchoReply(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet) {
  UINT32 Requester = Ip4HeadAddress(Head->SourceAddress);
  if (!IcmpSourceIsUnicast(Service, Requester)) {
    return IcmpDrop(Packet);
  }
  PACKET_BUF *Reply = PacketBufDuplicate(Packet, nullptr, IP4_MAX_HEADLEN_ROOM);
  if (Reply == nullptr) {
    PacketBufRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  // A duplicate is one block: the message can be changed and summed in place.
  UINT8 *Message = Reply->BlockOp[0].Head;
  Message[0] = ICMP_ECHO_REPLY;
  Message[2] = 0;
  Message[3] = 0;
  // The sum is in memory order, like the field it goes into.
  UINT16 Sum = static_cast<UINT16>(~InetBlockChecksum(Message, Reply->TotalSize));
  CopyMem(Message + 2, &Sum, sizeof(Sum));

  // The reply leaves from the address that was pinged; for a request to a
  // broadcast or multicast address the output path picks the interface's.
  UINT32 Pinged = Ip4HeadAddress(Head->DestinationAddress);
  IP4_LINK_INTERFACE *Interface = InterfaceFindByAddress(Service, Pinged);
  UINT32 Source = Interface != nullptr ? Pinged : 0;
  if (Interface == nullptr) {
    Interface = SelectInterface(Service, Requester, 0);
  }
  PacketBufRelease(Packet);

  EFI_IP4_HEADER Template;
  ZeroMem(&Template, sizeof(Template));
  Template.TimeToLive = ICMP_DEFAULT_TTL;
  Template.Protocol = IP4_PROTO_ICMP;
  Ip4SetHeadAddress(Template.SourceAddress, Source);
  Ip4SetHeadAddress(Template.DestinationAddress, Requester);
  UINT32 Gateway = Interface != nullptr ? IcmpReplyNextHop(Service, Interface, Requester, Source) : 0;
  EFI_STATUS Status =
      OutputDatagram(Service, nullptr, Reply, &Template, nullptr, 0, Gateway, ReleaseSentFragment, nullptr);
  if (EFI_ERROR(Status)) {
    PacketBufRelease(Reply);
  }
  return Status;
}
