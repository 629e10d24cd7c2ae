// The ARP driver: one service per controller with a managed network, whose
// children share one cache of IPv4-to-Ethernet entries and one set of
// pending resolutions; the service answers requests for every configured
// child's station address.
#pragma once

#include <Library/NetLib.h>
#include <Protocol/Arp.h>
#include <Protocol/ManagedNetwork.h>

#include "NetStackLib.h"

#define ARP_SERVICE_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'S')
#define ARP_INSTANCE_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'I')
#define ARP_DRIVER_VERSION 0x0A

// Limits and defaults (times in 100 ns units):
// - The service timer ticks every 100 ms; retries and expiries are seen at
//   that granularity.
// - A child configured with zero time-outs and retry count gets: entries
//   learnt for it live 5 minutes; a request is sent 3 times (2 retries),
//   1 second apart, then the waiters are told it failed.
// - The cache holds at most 256 entries; learning a new one when it is full
//   replaces the dynamic entry closest to expiry.
constexpr UINT64 ARP_TICK = 1000000;
constexpr UINT64 ARP_DEFAULT_ENTRY_TIMEOUT = 3000000000ULL;
constexpr UINT32 ARP_DEFAULT_RETRY_COUNT = 2;
constexpr UINT64 ARP_DEFAULT_RETRY_TIMEOUT = 10000000;
constexpr UINT32 ARP_CACHE_LIMIT = 256;

constexpr UINT16 ARP_ETHER_PROTO = 0x0806;
constexpr UINT16 ARP_HW_ETHERNET = 1;
constexpr UINT16 ARP_PROTO_IPV4 = 0x0800;
constexpr UINT16 ARP_OPCODE_REQUEST = 1;
constexpr UINT16 ARP_OPCODE_REPLY = 2;
constexpr UINT32 ARP_PACKET_LENGTH = 28;  // Ethernet and IPv4 addresses

// An ARP packet for Ethernet and IPv4 as read off the wire.
struct ARP_PACKET_VIEW {
  UINT16 Opcode;
  UINT8 SenderHw[6];
  UINT8 SenderIp[4];
  UINT8 TargetHw[6];
  UINT8 TargetIp[4];
};

struct ARP_CACHE_ENTRY {
  LIST_ENTRY Link;
  BOOLEAN HasSw;  // a deny entry may name only one of the addresses
  BOOLEAN HasHw;
  BOOLEAN Deny;
  BOOLEAN Static;  // added with a zero time-out
  UINT64 Expiry;   // service time; meaningless for static entries
  UINT8 SwAddress[4];
  UINT8 HwAddress[6];
};

struct ARP_WAITER {
  LIST_ENTRY Link;
  struct ARP_INSTANCE *Instance;
  EFI_EVENT Event;
  UINT8 *HwAddress;
};

struct ARP_PENDING {
  LIST_ENTRY Link;
  UINT8 Target[4];
  UINT8 Sender[4];
  UINT32 RetriesLeft;
  UINT64 RetryTimeout;
  UINT64 NextTry;
  UINT64 EntryTimeout;
  LIST_ENTRY Waiters;
};

struct ARP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverBindingHandle;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_MAC_ADDRESS Mac;
  EFI_MAC_ADDRESS Broadcast;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  BOOLEAN RxArmed;
  BOOLEAN Stopping;
  EFI_EVENT Timer;
  UINT64 Now;
  LIST_ENTRY Children;
  UINTN ChildCount;
  LIST_ENTRY Cache;
  UINT32 CacheCount;
  LIST_ENTRY Pending;
  UINT64 RxPackets;
  UINT64 RxMalformed;
  UINT64 TxPackets;
};

struct ARP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  ARP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_ARP_PROTOCOL Arp;
  BOOLEAN Configured;
  BOOLEAN Destroyed;
  UINT8 Station[4];
  UINT64 EntryTimeout;
  UINT32 RetryCount;
  UINT64 RetryTimeout;
};

extern EFI_DRIVER_BINDING_PROTOCOL gArpDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gArpComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gArpComponentName2;

extern "C" EFI_STATUS EFIAPI ArpDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

ARP_SERVICE *ArpServiceOfController(EFI_HANDLE Controller);
ARP_INSTANCE *ArpInstanceFromProtocol(EFI_ARP_PROTOCOL *Arp);

// Protocol members (ArpImpl).
EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData);
EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress,
                         UINT32 TimeoutValue, BOOLEAN Overwrite);
EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength,
                          UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh);
EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer);
EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This);
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent,
                             VOID *TargetHwAddress);
EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent);

// Ends a child's configuration: its waiters are told their requests failed.
VOID ArpInstanceReset(ARP_INSTANCE *Instance);

// The cache (ArpImpl).
ARP_CACHE_ENTRY *ArpCacheFind(ARP_SERVICE *Service, const UINT8 *SwAddress, const UINT8 *HwAddress);
// Learns or refreshes a dynamic entry; static and deny entries stay.
VOID ArpCacheLearn(ARP_SERVICE *Service, const UINT8 *SwAddress, const UINT8 *HwAddress, UINT64 Timeout);
VOID ArpCacheRemove(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry);
// Completes the pending resolution of SwAddress with HwAddress, or as failed
// (HwAddress null).
VOID ArpPendingComplete(ARP_SERVICE *Service, ARP_PENDING *Pending, const UINT8 *HwAddress);
ARP_PENDING *ArpPendingFind(ARP_SERVICE *Service, const UINT8 *Target);

// The wire (ArpInput).
// Reads an Ethernet/IPv4 ARP packet, checking every length; FALSE for
// anything else.
BOOLEAN ArpParsePacket(const UINT8 *Data, UINT32 Length, ARP_PACKET_VIEW *Packet);
// Acts on one received packet: learning, completing resolutions, replying.
VOID ArpPacketInput(ARP_SERVICE *Service, const UINT8 *Data, UINT32 Length);
EFI_STATUS ArpSendPacket(ARP_SERVICE *Service, UINT16 Opcode, const UINT8 *DstMac, const UINT8 *SenderIp,
                         const UINT8 *TargetHw, const UINT8 *TargetIp);
EFI_STATUS ArpServiceArmReceive(ARP_SERVICE *Service);
VOID EFIAPI ArpOnFrameReceived(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ArpTimerTick(EFI_EVENT Event, VOID *Context);
