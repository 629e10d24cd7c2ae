// The Managed Network Protocol: shared, filtered frame access to one network
// interface for several clients, each a child of the MNP service binding.
#pragma once

#include <Protocol/ServiceBinding.h>
#include <Protocol/SimpleNetwork.h>

// Describes shared access to raw frames on one network interface. A client creates a child through
// the service binding, sets its receive filters with Configure, and then queues tokens with
// Transmit and Receive. The completion event of a token says that its record is ready or no longer
// needed. Received frames stay in driver memory until their recycle event is signaled, so a client
// that never does so holds buffers back.
#define EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID                          \
  {                                                                                \
    0xf36ff770, 0xa7e1, 0x42cf, { 0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c } \
  }
#define EFI_MANAGED_NETWORK_PROTOCOL_GUID                                          \
  {                                                                                \
    0x7ab33a91, 0xace5, 0x4326, { 0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16 } \
  }
// Used to find the service binding on the controller; the GUID after it opens the protocol on a
// created child.
inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid =
    EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = EFI_MANAGED_NETWORK_PROTOCOL_GUID;

struct EFI_MANAGED_NETWORK_PROTOCOL;

struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  // An EtherType such as 0x0800 for IPv4; zero lets frames of all types through.
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  // When set, the client has to call Poll itself to keep frames moving.
  BOOLEAN DisableBackgroundPolling;
};

// Describes a received frame in place. The pointers lead into one driver buffer, so none of them
// may be freed or kept past the recycle event.
struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;
  // Equals HeaderLength plus DataLength: an Ethernet frame with a 14-byte header and 1500 bytes of
  // data gives 1514.
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;
  // Zero asks the driver to build the media header from the addresses and ProtocolType above.
  // Otherwise the first fragment already begins with a header of this length.
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  // The first of FragmentCount entries; the allocation has to grow by one entry for each fragment
  // beyond the first.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};

struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // The member in use depends on the call the token is given to; reading the other one misreads
  // the record.
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};

typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                              EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null MnpConfigData resets the child to its unconfigured state.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                          EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
// Ipv6Flag selects which form of the IpAddress union is read, so it must agree with what the
// caller stored.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                                                EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress);
// With JoinFlag false, a null MacAddress leaves all joined groups.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                                                       EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                         EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Queues the token and returns, so the token must outlive the call and must not be queued again
// while pending.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                        EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// A null Token cancels all pending ones; a cancelled token still completes, with EFI_ABORTED in
// its Status.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL *This);

// Functions are reached by offset, so the order here has to match the driver that fills the table.
struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
