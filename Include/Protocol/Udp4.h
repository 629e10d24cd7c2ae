// The UDPv4 protocol of a child handle and the service binding that creates
// such children, in their UEFI layouts.
#pragma once

#include <Protocol/Ip4.h>

// Describes UDP over IPv4 as asynchronous calls on a child instance. A client creates a child
// through the service binding, opens the UDP protocol on it and calls Configure before moving
// data. Transmit and Receive each take a completion token and may return before the work is done;
// the token's event then signals the end and its Status tells the result. Tokens and the buffers
// they point to therefore have to outlive the call that queued them.
#define EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID                                     \
  {                                                                                \
    0x83f01464, 0x99bd, 0x45e5, { 0xb3, 0x83, 0xaf, 0x63, 0x05, 0xd8, 0xe9, 0xe6 } \
  }
#define EFI_UDP4_PROTOCOL_GUID                                                     \
  {                                                                                \
    0x3ad9df29, 0x4501, 0x478d, { 0xb1, 0xf8, 0x7f, 0x7f, 0xe7, 0x0e, 0x50, 0xf3 } \
  }
inline constexpr EFI_GUID gEfiUdp4ServiceBindingProtocolGuid = EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiUdp4ProtocolGuid = EFI_UDP4_PROTOCOL_GUID;

// The network statuses a completion token reports for ICMP errors.
#ifndef EFI_NETWORK_UNREACHABLE
#define EFI_NETWORK_UNREACHABLE ENCODE_ERROR(100)
// The guard tests EFI_NETWORK_UNREACHABLE alone, so a header that defines that name earlier has to
// supply this whole group.
#define EFI_HOST_UNREACHABLE ENCODE_ERROR(101)
#define EFI_PROTOCOL_UNREACHABLE ENCODE_ERROR(102)
#define EFI_PORT_UNREACHABLE ENCODE_ERROR(103)
#define EFI_CONNECTION_FIN ENCODE_ERROR(104)
#define EFI_CONNECTION_RESET ENCODE_ERROR(105)
#define EFI_CONNECTION_REFUSED ENCODE_ERROR(106)
#endif

struct EFI_UDP4_PROTOCOL;

struct EFI_UDP4_SERVICE_POINT {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};

struct EFI_UDP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  EFI_UDP4_SERVICE_POINT Services[1];
};

// The address type is a byte array with alignment 1, so StationAddress starts at odd offset 17,
// right after UseDefaultAddress. Copy addresses bytewise and do not read them through a UINT32
// pointer. When UseDefaultAddress is true, StationAddress and SubnetMask are not used.
struct EFI_UDP4_CONFIG_DATA {
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};

struct EFI_UDP4_SESSION_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
};

struct EFI_UDP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

// FragmentTable is declared with one entry but holds FragmentCount of them. An allocation needs
// sizeof plus 16 bytes for each further fragment: three fragments take 40 + 2 * 16 = 72 bytes.
// DataLength is the sum of the fragment lengths.
struct EFI_UDP4_TRANSMIT_DATA {
  EFI_UDP4_SESSION_DATA *UdpSessionData;
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};

// The driver owns this record and its fragments. The receiver signals RecycleSignal when it has
// finished with them and must not touch them afterwards.
struct EFI_UDP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};

// The call that takes the token decides which union member counts: the sender sets TxData before
// Transmit, while the driver fills RxData for Receive. Read Status only after Event has been
// signalled.
struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
};

typedef EFI_STATUS(EFIAPI *EFI_UDP4_GET_MODE_DATA)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                                                   EFI_IP4_MODE_DATA *Ip4ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null configuration resets the instance, which also drops its pending tokens.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CONFIGURE)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *UdpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GROUPS)(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag,
                                            EFI_IPv4_ADDRESS *MulticastAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_ROUTES)(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                            EFI_IPv4_ADDRESS *SubnetAddress, EFI_IPv4_ADDRESS *SubnetMask,
                                            EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_TRANSMIT)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_RECEIVE)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CANCEL)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_POLL)(EFI_UDP4_PROTOCOL *This);

struct EFI_UDP4_PROTOCOL {
  EFI_UDP4_GET_MODE_DATA GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  EFI_UDP4_GROUPS Groups;
  EFI_UDP4_ROUTES Routes;
  EFI_UDP4_TRANSMIT Transmit;
  EFI_UDP4_RECEIVE Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
