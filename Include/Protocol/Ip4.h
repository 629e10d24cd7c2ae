// The IPv4 protocol of a child handle and the service binding that creates
// such children, in their UEFI layouts.
#pragma once

#include <Protocol/ManagedNetwork.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/SimpleNetwork.h>
#include <Uefi/UefiSpec.h>

// Describes IPv4 access for one child instance. A client creates a child through the service
// binding, calls Configure on its EFI_IP4_PROTOCOL, and then queues completion tokens with
// Transmit or Receive. Each token carries an event and a pointer to the transmit or receive
// record, which in turn lists the payload as fragments. Poll helps queued work along, and Cancel
// withdraws tokens still pending.
#define EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID                                      \
  {                                                                                \
    0xc51711e7, 0xb4bf, 0x404a, { 0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4 } \
  }
#define EFI_IP4_PROTOCOL_GUID                                                      \
  {                                                                                \
    0x41d94cd2, 0x35b6, 0x455a, { 0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd } \
  }
// The first GUID finds the factory on the controller, the second the protocol on a child that the
// factory made.
inline constexpr EFI_GUID gEfiIp4ServiceBindingProtocolGuid = EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiIp4ProtocolGuid = EFI_IP4_PROTOCOL_GUID;

struct EFI_IP4_PROTOCOL;

struct EFI_IP4_ADDRESS_PAIR {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS Ip4Address;
  EFI_IPv4_ADDRESS SubnetMask;
};

struct EFI_IP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 AddressCount;
  // Declared with one element but sized by AddressCount: n entries take the size of the structure
  // plus (n - 1) more pairs.
  EFI_IP4_ADDRESS_PAIR AddressList[1];
};

struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When set, the station address and mask come from the default configuration, and the two fields
  // below are not used as input.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  // Both timeouts are in microseconds, and zero means none.
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};

// A snapshot filled by GetModeData. The three tables are allocated for the caller, who frees them;
// each count gives the number of entries, not bytes.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};

// The header as it lies on the wire (multi-byte fields big-endian there);
// byte-packed so that it can be laid over received data.
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  // Counts 32-bit words, so 5 means 20 bytes. The bit fields rely on the compiler placing the
  // first one in the low bits: a first byte of 0x45 then reads as length 5, version 4.
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  // After swapping to host order, the low 13 bits are an offset in units of 8 bytes and the bits
  // above are flags. 0x20B9 has the more-fragments flag set and offset 185, which is byte 1480.
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)
// Pins the size without options; padding or a changed field would shift every later read of
// received data.
static_assert(sizeof(EFI_IP4_HEADER) == 20);

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  // The buffers belong to the driver until the client signals this event; after that the record
  // and its fragments must not be touched.
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};

// Replaces the configured values for a single datagram, reached through OverrideData in the
// transmit record.
struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};

struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  // Allocate for FragmentCount entries. With 16-byte entries on a 64-bit platform, three fragments
  // need 32 bytes beyond the structure's own size.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};

struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Nothing in the token says which pointer is live; it follows from whether the token went to
  // Transmit or Receive.
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
};

typedef EFI_STATUS(EFIAPI *EFI_IP4_GET_MODE_DATA)(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                  EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null IpConfigData resets the instance instead of configuring it.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIGURE)(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_IP4_GROUPS)(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress);
typedef EFI_STATUS(EFIAPI *EFI_IP4_ROUTES)(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                                           EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress);
// Returns once the token is queued, so the token and what it points to must stay alive until Event
// is signaled; only then is Status final.
typedef EFI_STATUS(EFIAPI *EFI_IP4_TRANSMIT)(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_RECEIVE)(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CANCEL)(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_POLL)(EFI_IP4_PROTOCOL *This);

// Slot order is binary layout and must not change.
struct EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA GetModeData;
  EFI_IP4_CONFIGURE Configure;
  EFI_IP4_GROUPS Groups;
  EFI_IP4_ROUTES Routes;
  EFI_IP4_TRANSMIT Transmit;
  EFI_IP4_RECEIVE Receive;
  EFI_IP4_CANCEL Cancel;
  EFI_IP4_POLL Poll;
};
