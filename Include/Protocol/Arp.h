// The ARP protocol: resolution of protocol addresses to hardware addresses
// on one network interface, with a cache shared by the service's children.
#pragma once

#include <Protocol/ServiceBinding.h>

// The two GUIDs name a pair: the service binding creates and destroys child handles, and each
// child carries its own EFI_ARP_PROTOCOL instance, which must be configured before it can resolve.
#define EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID                                      \
  {                                                                                \
    0xf44c00ee, 0x1f2c, 0x4a00, { 0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3 } \
  }
#define EFI_ARP_PROTOCOL_GUID                                                      \
  {                                                                                \
    0xf4b427bb, 0xba21, 0x4f16, { 0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c } \
  }
inline constexpr EFI_GUID gEfiArpServiceBindingProtocolGuid = EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiArpProtocolGuid = EFI_ARP_PROTOCOL_GUID;

struct EFI_ARP_PROTOCOL;

// Fixed 12-byte head of a cache record; the protocol and hardware addresses follow it, with the
// lengths given here. Step through Find's result by its EntryLength, not by sizeof.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;
  UINT8 SwAddressLength;
  VOID *StationAddress;
  // Both time-outs count in units of 100 ns, so one second is 10000000; zero leaves the choice to
  // the ARP driver.
  UINT32 EntryTimeOut;
  UINT32 RetryCount;
  UINT32 RetryTimeOut;
};

// A null ConfigData resets the instance instead of configuring it.
typedef EFI_STATUS(EFIAPI *EFI_ARP_CONFIGURE)(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData);
typedef EFI_STATUS(EFIAPI *EFI_ARP_ADD)(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress,
                                        VOID *TargetHwAddress, UINT32 TimeoutValue, BOOLEAN Overwrite);
// A null AddressBuffer matches every entry. The caller frees the returned Entries buffer.
typedef EFI_STATUS(EFIAPI *EFI_ARP_FIND)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer,
                                         UINT32 *EntryLength, UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries,
                                         BOOLEAN Refresh);
typedef EFI_STATUS(EFIAPI *EFI_ARP_DELETE)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer);
typedef EFI_STATUS(EFIAPI *EFI_ARP_FLUSH)(EFI_ARP_PROTOCOL *This);
// EFI_NOT_READY means that resolution has started: TargetHwAddress must stay valid until
// ResolvedEvent is signalled, because the answer is written there later.
typedef EFI_STATUS(EFIAPI *EFI_ARP_REQUEST)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent,
                                            VOID *TargetHwAddress);
typedef EFI_STATUS(EFIAPI *EFI_ARP_CANCEL)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent);

struct EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};
