// The VLAN configuration protocol: VLAN devices created over one network
// interface, each child carrying a VLAN device-path node.
#pragma once

#include <Uefi/UefiSpec.h>

// Lets a client add, list and remove VLANs on a network interface. The calls identify a VLAN by
// its VlanId, and Set also takes its priority.
#define EFI_VLAN_CONFIG_PROTOCOL_GUID                                              \
  {                                                                                \
    0x9e23d768, 0xd2f3, 0x4366, { 0x9f, 0xc3, 0x3a, 0x7a, 0xba, 0x86, 0x43, 0x74 } \
  }
inline constexpr EFI_GUID gEfiVlanConfigProtocolGuid = EFI_VLAN_CONFIG_PROTOCOL_GUID;

struct EFI_VLAN_CONFIG_PROTOCOL;

// Two bytes, one byte and one of padding make each array entry 4 bytes.
struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};

typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority);
// Firmware allocates the Entries array and the caller frees it; NumberOfVlan gives its length.
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                                                 EFI_VLAN_FIND_DATA **Entries);
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);

struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};
