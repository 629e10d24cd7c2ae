// The output path: interface and next-hop choice, fragmentation, header
// building, and withdrawal of a datagram's frames.
#pragma once

#include "Ip4If.h"
#include "Ip4IpSec.h"

struct IP4_SERVICE_CONTEXT;
struct IP4_CHILD_INSTANCE;

// Every fragment gets this much head room for its header.
#define IP4_MAX_HEADLEN_ROOM 60

// Head is a host-order template; Source 0 means the chosen interface's
// address. On success Callback runs once with the status of the frame that
// carries the datagram's first bytes.
[[nodiscard]] EFI_STATUS OutputDatagram(IP4_SERVICE_CONTEXT *Service, IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet,
                                        EFI_IP4_HEADER *Head, UINT8 *Options, UINT32 OptLen, UINT32 Gateway,
                                        LINK_FRAME_CALLBACK Callback, VOID *Context);
// Writes the header (network order) with the options this fragment carries
// in front of the packet's data and points Ip.Ip4 at it.
[[nodiscard]] EFI_STATUS PrependIpv4Header(PACKET_BUF *Packet, const EFI_IP4_HEADER *Head, const UINT8 *Options,
                                           UINT32 OptLen);
IP4_LINK_INTERFACE *SelectInterface(IP4_SERVICE_CONTEXT *Service, UINT32 Dst, UINT32 Src);
VOID CancelPacketFrames(IP4_LINK_INTERFACE *Interface, PACKET_BUF *Packet, EFI_STATUS IoStatus);
BOOLEAN FrameOfPacket(LINK_TX_TOKEN *Frame, VOID *Context);
VOID ReleaseSentFragment(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                         VOID *Context);
