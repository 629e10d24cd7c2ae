// The UDP4 driver: one service per controller with an IPv4 service binding,
// one child per UDP endpoint, each on an IPv4 child of its own.
#pragma once

#include "Udp4Io.h"

#define UDP4_SERVICE_SIGNATURE SIGNATURE_32('U', 'd', 'p', 'S')
#define UDP4_INSTANCE_SIGNATURE SIGNATURE_32('U', 'd', 'p', 'I')

#define UDP4_HEADER_SIZE 8
#define UDP4_PROTOCOL 17
// The largest payload an IPv4 datagram without options can carry.
#define UDP4_MAX_DATA (0xFFFF - 20 - UDP4_HEADER_SIZE)
// Ephemeral ports are taken from this range.
#define UDP4_PORT_FIRST 0xC000u
#define UDP4_PORT_LAST 0xFFFFu

struct UDP4_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ControllerHandle;
  // The driver's own IPv4 child, opened by driver: it ties the service to
  // the IPv4 driver, so that the IPv4 driver's stop stops this one first.
  EFI_HANDLE IpChild;
  LIST_ENTRY Children;
  UINTN ChildCount;
  UINT16 NextPort;
};

struct UDP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  UDP4_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_UDP4_PROTOCOL Udp4;
  EFI_HANDLE IpHandle;
  EFI_IP4_PROTOCOL *Ip;
  BOOLEAN Configured;
  BOOLEAN InDestroy;
  EFI_UDP4_CONFIG_DATA Config;
  // The address datagrams leave from, host order (for the pseudo-header).
  UINT32 StationAddress;
  UINT32 SubnetMask;
  TOKEN_MAP RxTokens;
  TOKEN_MAP TxTokens;
  // Accepted datagrams waiting for a receive token, oldest first.
  LIST_ENTRY Queued;
  UINTN QueuedCount;
  // Delivered datagrams not yet recycled by the caller.
  LIST_ENTRY Delivered;
  EFI_IP4_COMPLETION_TOKEN IpRxToken;
  BOOLEAN IpRxPosted;
  // An ICMP error not yet reported to a receive token.
  EFI_STATUS IcmpError;
  // The last completed transmit's record, with its event, for the next;
  // recycled datagrams' records, a burst's worth, for the next datagrams.
  struct UDP4_TX_WRAP *SpareTx;
  NET_SPARE_LIST SpareRx;
};

// A datagram waiting in Queued holds its IPv4 delivery until the caller
// recycles the UDP4 view of it.
#define UDP4_MAX_QUEUED 256

inline UDP4_SERVICE *Udp4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
  return ContainerOf<&UDP4_SERVICE::ServiceBinding>(Binding);
}
inline UDP4_INSTANCE *Udp4InstanceFromProtocol(EFI_UDP4_PROTOCOL *Udp4) {
  return ContainerOf<&UDP4_INSTANCE::Udp4>(Udp4);
}

extern EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding;
extern const EFI_UDP4_PROTOCOL mUdp4ProtocolTemplate;

extern "C" EFI_STATUS EFIAPI Udp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

VOID Udp4InstanceInit(UDP4_SERVICE *Service, UDP4_INSTANCE *Instance);
// Cancels every token, gives back queued datagrams and resets the IPv4 child.
VOID Udp4InstanceReset(UDP4_INSTANCE *Instance);
// Frees the kept records, as the child goes.
VOID Udp4InstanceFreeSpare(UDP4_INSTANCE *Instance);

// The status a receive token reports for an ICMP error of Type and Code;
// EFI_SUCCESS for messages that are not reported.
EFI_STATUS Udp4IcmpStatus(UINT8 Type, UINT8 Code);
// The one's-complement sum of the pseudo-header (addresses host order).
UINT16 Udp4PseudoSum(UINT32 Src, UINT32 Dst, UINT16 Length);
