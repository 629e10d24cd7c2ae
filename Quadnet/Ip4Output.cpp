// Datagrams out: routing, fragmentation to the link's size and headers.
#include "Ip4Output.h"

#include "Ip4Impl.h"
#include "Ip4Option.h"

// Takes a datagram from a host-order header template to frames queued on an interface.
// OutputDatagram settles the interface, lets the security hook replace header and data, picks the
// next hop, then cuts the payload if it exceeds the link's size. PrependIpv4Header builds the wire
// header of each piece, and LinkInterfaceSend queues it. Later fragments carry the original packet
// as their frame context, which is how CancelPacketFrames finds them all when a step fails.
// SelectInterface serves sends without a child: it prefers the destination's subnet, then the
// source address, then a configured interface.
IP4_LINK_INTERFACE *SelectInterface(IP4_SERVICE_CONTEXT *Service, UINT32 Dst, UINT32 Src) {
  IP4_LINK_INTERFACE *Interface = InterfaceFindByNet(Service, Dst);
  if (Interface != nullptr && Interface->Address != 0) {
    return Interface;
  }
  Interface = InterfaceFindByAddress(Service, Src);
  if (Interface != nullptr && Interface->Address != 0) {
    return Interface;
  }
  IP4_LINK_INTERFACE *FirstConfigured = nullptr;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Cur = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (!Cur->Configured) {
      continue;
    }
    // The first configured interface with an address ends the search. One without an address is
    // only remembered, as the answer when no configured interface has one.
    if (Cur->Address != 0) {
      return Cur;
    }
    if (FirstConfigured == nullptr) {
      FirstConfigured = Cur;
    }
  }
  return FirstConfigured;
}

// Matches both kinds of frame a datagram can have: the one that carries the packet itself, and the
// fragments, which were sent with the packet as their context.
BOOLEAN FrameOfPacket(LINK_TX_TOKEN *Frame, VOID *Context) {
  return Frame->Packet == Context || Frame->FrameContext == Context;
}

VOID CancelPacketFrames(IP4_LINK_INTERFACE *Interface, PACKET_BUF *Packet, EFI_STATUS IoStatus) {
  LinkInterfaceCancelFrames(Interface, IoStatus, FrameOfPacket, Packet);
}

// Callback of every fragment but the first: it only drops the slice. The datagram's outcome is
// reported through the callback of the frame with offset 0.
VOID ReleaseSentFragment(IP4_CHILD_INSTANCE *, PACKET_BUF *Packet, EFI_STATUS, UINT32, VOID *) {
  PacketBufRelease(Packet);
}

// Head stays in host order and is not changed, so one template serves all fragments. The options
// are sized in a first pass without a buffer and written in a second. With 8 bytes of options to
// carry, HeadLen is 28 and HeaderLength 7.
EFI_STATUS PrependIpv4Header(PACKET_BUF *Packet, const EFI_IP4_HEADER *Head, const UINT8 *Options, UINT32 OptLen) {
  BOOLEAN First = (Head->Fragmentation & IP4_HEAD_OFFSET_MASK) == 0;
  UINT32 Len = 0;
  if (OptLen != 0) {
    (VOID) OptionsCopy(Options, OptLen, First, nullptr, &Len);
  }
  UINT32 HeadLen = IP4_MIN_HEADLEN + Len;
  UINT8 *Bytes = PacketBufExtend(Packet, HeadLen, PACKET_BUF_HEAD);
  if (Bytes == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Len != 0) {
    UINT32 Size = Len;
    (VOID) OptionsCopy(Options, OptLen, First, Bytes + IP4_MIN_HEADLEN, &Size);
  }
  auto *Ip = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);
  Ip->HeaderLength = static_cast<UINT8>(HeadLen / 4);
  Ip->Version = 4;
  Ip->TypeOfService = Head->TypeOfService;
  // TotalSize already includes the header, because the packet was extended above.
  Ip->TotalLength = Ip4Htons(static_cast<UINT16>(Packet->TotalSize));
  Ip->Identification = Ip4Htons(Head->Identification);
  Ip->Fragmentation = Ip4Htons(Head->Fragmentation);
  Ip->TimeToLive = Head->TimeToLive;
  Ip->Protocol = Head->Protocol;
  // The field must be zero while the sum over the header is taken.
  Ip->Checksum = 0;
  Ip->SourceAddress = Ip4AddressFromHost(Ip4HeadAddress(Head->SourceAddress));
  Ip->DestinationAddress = Ip4AddressFromHost(Ip4HeadAddress(Head->DestinationAddress));
  // The sum is in memory order, like the field it goes into.
  Ip->Checksum = static_cast<UINT16>(~InetBlockChecksum(Bytes, HeadLen));
  Packet->Ip.Ip4 = Ip;
  return EFI_SUCCESS;
}

EFI_STATUS OutputDatagram(IP4_SERVICE_CONTEXT *Service, IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet,
                          EFI_IP4_HEADER *Head, UINT8 *Options, UINT32 OptLen, UINT32 Gateway,
                          LINK_FRAME_CALLBACK Callback, VOID *Context) {
  IP4_LINK_INTERFACE *Interface;
  UINT32 Dst = Ip4HeadAddress(Head->DestinationAddress);
  if (Instance != nullptr) {
    Interface = Instance->Interface;
    if (Interface == nullptr) {
      return EFI_NO_MAPPING;
    }
  } else {
    Interface = SelectInterface(Service, Dst, Ip4HeadAddress(Head->SourceAddress));
    if (Interface == nullptr) {
      return EFI_NO_MAPPING;
    }
    // Filled in before the security hook and the route lookup, which both use the source address.
    if (Ip4HeadAddress(Head->SourceAddress) == 0) {
      Ip4SetHeadAddress(Head->SourceAddress, Interface->Address);
    }
  }
  UINT32 HeadLen = IP4_MIN_HEADLEN + ALIGN_VALUE(OptLen, 4u);
  BOOLEAN Raw = Instance != nullptr && Instance->ConfigData.RawData;
  // A raw child supplies these header fields itself, so they are left as given.
  if (!Raw) {
    Head->HeaderLength = static_cast<UINT8>(HeadLen / 4);
    Head->Version = 4;
    Head->Identification = mIp4Id++;
  }

  EFI_STATUS Status = IpSecProcess(Service, &Head, &Packet, &Options, &OptLen, EfiIPsecOutBound, Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 Src = Ip4HeadAddress(Head->SourceAddress);
  UINT32 NextHop;
  if (Dst == IP4_ALLONE_ADDRESS || NetCastClassify(Dst, Interface) > CAST_MULTICAST) {
    NextHop = IP4_ALLONE_ADDRESS;
  } else if ((Dst & 0xF0000000u) == 0xE0000000u) {
    NextHop = Dst;
  } else if (Gateway != 0) {
    NextHop = Gateway;
  } else {
    ROUTE_CACHE_ENTRY *Route = nullptr;
    // The child's own table is asked first; the service's default table only when that gives no
    // answer.
    if (Instance != nullptr && Instance->RouteTable != nullptr) {
      Route = RouteLookup(Instance->RouteTable, Dst, Src);
    }
    if (Route == nullptr && Service->DefaultRouteTable != nullptr) {
      Route = RouteLookup(Service->DefaultRouteTable, Dst, Src);
    }
    if (Route == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Copied out before the release, which may free the cache entry.
    NextHop = Route->NextHop;
    RouteCacheEntryRelease(Route);
  }

  UINT32 Mtu = Service->MaxPacketSize + IP4_MIN_HEADLEN;
  if (HeadLen + Packet->TotalSize > Mtu) {
    if (Raw) {
      return EFI_BAD_BUFFER_SIZE;
    }
    // A link (or a security adjustment) that leaves less than 8 bytes per
    // fragment cannot carry the datagram at all.
    UINT32 FragLen = Mtu > HeadLen ? (Mtu - HeadLen) & ~7u : 0;
    if (FragLen < 8) {
      return EFI_BAD_BUFFER_SIZE;
    }
    UINT32 Total = Packet->TotalSize;
    UINT32 Num = (Total + FragLen - 1) / FragLen;
    // Fragments go out last piece first, and the packet itself becomes the first fragment at the
    // end, once all slices are taken from it. With an Mtu of 1500, a 20-byte header and 4000
    // bytes, FragLen is 1480 and Num 3: 1040 bytes at offset 2960, 1480 at 1480, then 1480 at 0.
    for (UINT32 Index = Num - 1; Index > 0; Index--) {
      UINT32 Offset = Index * FragLen;
      UINT32 Len = Index == Num - 1 ? Total - Offset : FragLen;
      PACKET_BUF *Fragment = PacketBufSlice(Packet, Offset, Len, IP4_MAX_HEADLEN_ROOM);
      if (Fragment == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        goto Error;
      }
      // The offset counts units of 8 bytes: 2960 becomes 370. All but the last piece have the
      // more-fragments bit set.
      Head->Fragmentation = static_cast<UINT16>((Offset / 8) | (Index < Num - 1 ? IP4_HEAD_MF_MASK : 0));
      Status = PrependIpv4Header(Fragment, Head, Options, OptLen);
      if (!EFI_ERROR(Status)) {
        Status = LinkInterfaceSend(Interface, Instance, Fragment, NextHop, ReleaseSentFragment, Packet);
      }
      if (EFI_ERROR(Status)) {
        PacketBufRelease(Fragment);
        goto Error;
      }
    }
    // Cuts off what the slices carry; in the example 2520 bytes go and 1480 stay.
    PacketBufShrink(Packet, Total - FragLen, PACKET_BUF_TAIL);
    Head->Fragmentation = IP4_HEAD_MF_MASK;
  }

  Status = PrependIpv4Header(Packet, Head, Options, OptLen);
  if (!EFI_ERROR(Status)) {
    Status = LinkInterfaceSend(Interface, Instance, Packet, NextHop, Callback, Context);
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
  }

Error:
  // Fragments already queued are withdrawn, since the datagram cannot be completed without the
  // rest.
  CancelPacketFrames(Interface, Packet, Status);
  return Status;
}
