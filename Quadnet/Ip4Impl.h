// The records of the IPv4 driver: the per-controller service and its
// children, and the routines that tie them together.
#pragma once

#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/ManagedNetwork.h>

#include "Ip4Common.h"
#include "Ip4Config2Impl.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"
#include "Ip4Input.h"
#include "Ip4Route.h"

#define IP4_SERVICE_SIGNATURE SIGNATURE_32('I', 'P', '4', 'S')
#define IP4_PROTOCOL_SIGNATURE SIGNATURE_32('I', 'P', '4', 'P')

#define IP4_DRIVER_VERSION 0x0A

// Service states.
#define IP4_SERVICE_UNSTARTED 0
#define IP4_SERVICE_STARTED 1
#define IP4_SERVICE_CONFIGED 2
#define IP4_SERVICE_DESTROY 3

// Child states.
#define IP4_STATE_UNCONFIGED 0
#define IP4_STATE_CONFIGED 1
#define IP4_STATE_DESTROY 2

// The service timer's period: one second in 100 ns units.
#define IP4_TIMER_INTERVAL_IN_MS 1000
#define IP4_TIMER_PERIOD 10000000

// What IPsec processing takes from every datagram when it is active.
#define IP4_IPSEC_OVERHEAD 54
#define IP4_VLAN_TAG_SIZE 4

struct IP4_SERVICE_CONTEXT {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  INTN State;
  UINTN ChildCount;
  LIST_ENTRY Children;
  LIST_ENTRY Interfaces;
  IP4_LINK_INTERFACE *DefaultInterface;
  ROUTE_TABLE *DefaultRouteTable;
  REASSEMBLY_TABLE ReassemblyTable;
  IGMP_STATE IgmpData;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigureEvent;
  BOOLEAN ReconfigurePending;
  BOOLEAN MediaPresent;
  IP4_CONFIG2_CONTEXT Config2;
  CHAR16 *MacText;
  UINT32 MaxPacketSize;
  UINT32 BaseMaxPacketSize;
};

struct IP4_CHILD_INSTANCE {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4Protocol;
  EFI_HANDLE Handle;
  INTN State;
  IP4_SERVICE_CONTEXT *Service;
  LIST_ENTRY ChildLink;
  TOKEN_MAP RxTokens;
  TOKEN_MAP TxTokens;
  LIST_ENTRY Received;
  // The last completed transmit's wrap, for the next transmit.
  struct TX_TOKEN_WRAP *SpareTxWrap;
  IP4_LINK_INTERFACE *Interface;
  LIST_ENTRY InterfaceLink;
  ROUTE_TABLE *RouteTable;
  EFI_IP4_ROUTE_TABLE *ExportedRoutes;
  UINT32 ExportedRouteCount;
  EFI_IPv4_ADDRESS *Groups;
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

inline IP4_SERVICE_CONTEXT *Ip4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding) {
  return ContainerOf<&IP4_SERVICE_CONTEXT::ServiceBinding>(ServiceBinding);
}

inline IP4_SERVICE_CONTEXT *Ip4ServiceFromConfig2(IP4_CONFIG2_CONTEXT *Config2) {
  return ContainerOf<&IP4_SERVICE_CONTEXT::Config2>(Config2);
}

inline IP4_CHILD_INSTANCE *Ip4InstanceFromProtocol(EFI_IP4_PROTOCOL *Ip4) {
  return ContainerOf<&IP4_CHILD_INSTANCE::Ip4Protocol>(Ip4);
}

extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;
extern BOOLEAN mIpSecHookArmed;
extern UINT16 mIp4Id;

extern "C" EFI_STATUS EFIAPI Ip4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

[[nodiscard]] EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE ImageHandle, IP4_SERVICE_CONTEXT **Service);
[[nodiscard]] EFI_STATUS ServiceClean(IP4_SERVICE_CONTEXT *Service);
[[nodiscard]] EFI_STATUS ServiceMnpConfigure(IP4_SERVICE_CONTEXT *Service, BOOLEAN Force);
VOID EFIAPI ServiceTimerTick(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ServiceReconfigureEvent(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ServiceReconfigure(VOID *Context);
// The datagram identifier seed from a random value; 0xFFFFFFFF after the
// multiply-add step becomes 0.
UINT16 Ip4IdSeed(UINT32 Seed);

IP4_LINK_INTERFACE *InterfaceFindByAddress(IP4_SERVICE_CONTEXT *Service, UINT32 Address);
IP4_LINK_INTERFACE *InterfaceFindByNet(IP4_SERVICE_CONTEXT *Service, UINT32 Address);
IP4_LINK_INTERFACE *InterfaceFindStation(IP4_SERVICE_CONTEXT *Service, UINT32 Address, UINT32 Mask);
INTN NetCastClassify(UINT32 Address, const IP4_LINK_INTERFACE *Interface);

VOID InstanceInit(IP4_SERVICE_CONTEXT *Service, IP4_CHILD_INSTANCE *Instance);
[[nodiscard]] EFI_STATUS InstanceClean(IP4_CHILD_INSTANCE *Instance);
BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask);
// Join adds Group (network order); leave removes Group, or all with none.
[[nodiscard]] EFI_STATUS GroupsUpdate(IP4_CHILD_INSTANCE *Instance, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *Group);
EFI_IPv4_ADDRESS *GroupArrayAppend(const EFI_IPv4_ADDRESS *Source, UINT32 Count, EFI_IPv4_ADDRESS Group);
INTN GroupArrayRemove(EFI_IPv4_ADDRESS *Groups, UINT32 Count, EFI_IPv4_ADDRESS Group);
// Cancels one token, or every token of the child with none.
[[nodiscard]] EFI_STATUS InstanceCancel(IP4_CHILD_INSTANCE *Instance, EFI_IP4_COMPLETION_TOKEN *Token);
// A transmit in progress: ties the caller's token to the packet built over
// its fragments.
struct TX_TOKEN_WRAP {
  IP4_CHILD_INSTANCE *Instance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT IpSecRecycleSignal;
  PACKET_BUF *Packet;
  BOOLEAN Sent;
  INTN Life;
  // Marked for cancellation by a walk of TxTokens; the frames are
  // withdrawn after the walk, when completions may change the map.
  BOOLEAN CancelPending;
};

// Frees the child's kept transmit wrap (at clean-up, and before the child's
// record goes).
VOID InstanceFreeSpare(IP4_CHILD_INSTANCE *Instance);

// The free callback of a transmitted packet's data: completes the token.
VOID EFIAPI TxWrapFree(VOID *Context);
[[nodiscard]] EFI_STATUS TxTokenValidate(EFI_IP4_COMPLETION_TOKEN *Token, IP4_LINK_INTERFACE *Interface,
                                         BOOLEAN RawData);
// The per-second transmit time-outs of one child.
VOID InstanceTxTick(IP4_CHILD_INSTANCE *Instance);
[[nodiscard]] EFI_STATUS StartAutoConfig(IP4_SERVICE_CONTEXT *Service);

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress);
EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This);
