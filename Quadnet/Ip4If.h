// The link interface: one IPv4 address over the service's MNP instance,
// with its own ARP child, per-next-hop wait queues and one receive.
#pragma once

#include <Protocol/Arp.h>
#include <Protocol/ManagedNetwork.h>

#include "Ip4Common.h"

#define IP4_FRAME_TX_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'T')
#define IP4_FRAME_RX_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'R')
#define IP4_FRAME_ARP_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'A')
#define IP4_INTERFACE_SIGNATURE SIGNATURE_32('I', 'P', 'I', 'F')

#define LINK_FLAG_BROADCAST 1
#define LINK_FLAG_MULTICAST 2
#define LINK_FLAG_PROMISCUOUS 4

// Received frames keep this many leading bytes in one block, so that a
// header with options can be read in place.
#define IP4_LINK_HEADER_CONTIGUOUS 60

struct IP4_CHILD_INSTANCE;
struct IP4_LINK_INTERFACE;

typedef VOID (*LINK_FRAME_CALLBACK)(IP4_CHILD_INSTANCE *IpInstance, PACKET_BUF *Packet, EFI_STATUS IoStatus,
                                    UINT32 LinkFlag, VOID *Context);

struct LINK_TX_TOKEN {
  UINT32 Signature;
  LIST_ENTRY Link;
  IP4_LINK_INTERFACE *Interface;
  IP4_CHILD_INSTANCE *IpInstance;
  LINK_FRAME_CALLBACK Callback;
  PACKET_BUF *Packet;
  VOID *FrameContext;
  EFI_MAC_ADDRESS DstMac;
  EFI_MAC_ADDRESS SrcMac;
  UINT32 Capacity;  // entries of MnpTxData's FragmentTable
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA MnpTxData;  // its FragmentTable has Capacity entries
};

// Sent frames give their tokens (with their events) back to the interface
// up to this many, enough for the frames of a 64 KiB datagram on Ethernet,
// so that a busy link does not create and close an event per frame.
#define IP4_LINK_SPARE_TX_TOKENS 48
// Tokens have room for at least this many fragments, so that one fits the
// frames the output path makes (a header block and a slice or two).
#define IP4_LINK_TX_TOKEN_MIN_FRAGMENTS 4

struct LINK_RX_TOKEN {
  UINT32 Signature;
  IP4_LINK_INTERFACE *Interface;
  IP4_CHILD_INSTANCE *IpInstance;
  LINK_FRAME_CALLBACK Callback;
  VOID *FrameContext;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
};

struct ARP_WAIT_QUEUE {
  UINT32 Signature;
  LIST_ENTRY Link;
  LIST_ENTRY Frames;
  IP4_LINK_INTERFACE *Interface;
  EFI_EVENT OnResolved;
  UINT32 NextHop;  // network byte order
  EFI_MAC_ADDRESS Mac;
};

struct IP4_LINK_INTERFACE {
  UINT32 Signature;
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Address;
  UINT32 SubnetMask;
  UINT32 SubnetBroadcast;
  UINT32 NetBroadcast;
  BOOLEAN Configured;
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_ARP_PROTOCOL *Arp;
  EFI_HANDLE ArpChild;
  LIST_ENTRY ArpQues;
  LIST_ENTRY SentFrames;
  LINK_RX_TOKEN *RecvToken;
  LINK_RX_TOKEN *SpareRxToken;  // the last completed receive's, posted again
  LIST_ENTRY SpareTxTokens;
  UINT32 SpareTxCount;
  EFI_MAC_ADDRESS Mac;
  EFI_MAC_ADDRESS LinkBroadcast;
  UINT32 HwAddrSize;
  LIST_ENTRY IpInstances;
  BOOLEAN PromiscuousWanted;
};

typedef BOOLEAN (*LINK_FRAME_PREDICATE)(LINK_TX_TOKEN *Frame, VOID *Context);

// Completions queue their work as deferred procedures; this event makes
// sure the queue is dispatched at TPL_CALLBACK soon after, whether or not
// the link layer below dispatches it. Created at entry, closed at unload.
[[nodiscard]] EFI_STATUS LinkDispatchEventCreate();
VOID LinkDispatchEventClose();

IP4_LINK_INTERFACE *LinkInterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image);
[[nodiscard]] EFI_STATUS LinkInterfaceSetAddress(IP4_LINK_INTERFACE *Interface, UINT32 Address, UINT32 SubnetMask);
[[nodiscard]] EFI_STATUS LinkInterfaceSend(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance,
                                           PACKET_BUF *Packet, UINT32 NextHop, LINK_FRAME_CALLBACK Callback,
                                           VOID *Context);
[[nodiscard]] EFI_STATUS LinkInterfaceReceive(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance,
                                              LINK_FRAME_CALLBACK Callback, VOID *Context);
VOID LinkInterfaceCancelReceive(IP4_LINK_INTERFACE *Interface);
// Makes the token of the interface's next receive ahead of time, so that
// arming it later needs no memory.
[[nodiscard]] EFI_STATUS LinkInterfaceReserveReceive(IP4_LINK_INTERFACE *Interface);
VOID LinkInterfaceCancelFrames(IP4_LINK_INTERFACE *Interface, EFI_STATUS IoStatus, LINK_FRAME_PREDICATE FrameToCancel,
                               VOID *Context);
EFI_STATUS LinkInterfaceRelease(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance);
BOOLEAN FrameOfInstance(LINK_TX_TOKEN *Frame, VOID *Context);
