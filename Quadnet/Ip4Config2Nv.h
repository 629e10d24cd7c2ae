// The configuration form of a service: its varstore record, the form's own
// record inside the configuration context, and the text conversions of
// addresses.
#pragma once

#include <Protocol/HiiConfigAccess.h>
#include <Protocol/Ip4Config2.h>
#include <Uefi.h>

#define IP4_CONFIG2_FORM_SIGNATURE SIGNATURE_32('I', 'F', 'C', 'I')

#define IP4_CONFIG2_VARSTORE_NAME u"IP4_CONFIG2_IFR_NVDATA"
#define IP4_CONFIG2_VARSTORE_ID 1
#define IP4_CONFIG2_FORM_ID 1

#define IP4_STR_MAX_SIZE 16
#define IP4_DNS_STR_MAX_SIZE 255

// Question identifiers.
#define KEY_ENABLE 0x100
#define KEY_DHCP_ENABLE 0x101
#define KEY_LOCAL_IP 0x102
#define KEY_SUBNET_MASK 0x103
#define KEY_GATE_WAY 0x104
#define KEY_DNS 0x105
#define KEY_SAVE_CHANGES 0x106

// String identifiers of the form's string package.
#define STR_LANGUAGE_NAME 1
#define STR_IP4_CONFIG2_FORM_TITLE 2
#define STR_IP4_CONFIG2_FORM_HELP 3
#define STR_IP4_DEVICE_FORM_TITLE 4
#define STR_IP4_DEVICE_FORM_HELP 5
#define STR_IP4_CONFIGURE 6
#define STR_IP4_ENABLE_DHCP 7
#define STR_IP4_LOCAL_IP_ADDRESS 8
#define STR_IP4_LOCAL_IP_ADDRESS_HELP 9
#define STR_IP4_LOCAL_MASK 10
#define STR_IP4_LOCAL_MASK_HELP 11
#define STR_IP4_LOCAL_GATEWAY 12
#define STR_IP4_LOCAL_GATEWAY_HELP 13
#define STR_IP4_LOCAL_DNS 14
#define STR_IP4_LOCAL_DNS_HELP 15
#define STR_SAVE_CHANGES 16
#define STR_NULL 17

#pragma pack(push, 1)
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 Configured;
  UINT8 DhcpEnabled;
  CHAR16 StationAddress[IP4_STR_MAX_SIZE];
  CHAR16 SubnetMask[IP4_STR_MAX_SIZE];
  CHAR16 GatewayAddress[IP4_STR_MAX_SIZE];
  CHAR16 DnsServers[IP4_DNS_STR_MAX_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);

struct IP4_CONFIG2_FORM_CONTEXT {
  UINT32 Signature;
  EFI_HANDLE ChildHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL *VendorDevicePath;
  EFI_HII_HANDLE HiiHandle;
};

struct IP4_CONFIG2_FORM_VALUES {
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *ManualAddress;
  UINT32 ManualAddressCount;
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 GatewayAddressCount;
  EFI_IPv4_ADDRESS *DnsAddress;
  UINT32 DnsAddressCount;
};

struct IP4_CONFIG2_CONTEXT;

// The driver's own identifier, in the vendor node below the controller's path.
inline constexpr EFI_GUID gIp4Config2VendorGuid = {
    0x9fb1a1f3, 0x3b71, 0x4324, {0xb3, 0x9a, 0x74, 0x5c, 0xbb, 0x01, 0x5f, 0xff}};
// The form set, its package list and its varstore.
inline constexpr EFI_GUID gIp4Config2FormSetGuid = {
    0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};

[[nodiscard]] EFI_STATUS Config2FormInit(IP4_CONFIG2_CONTEXT *Instance);
VOID Config2FormUnload(IP4_CONFIG2_CONTEXT *Instance);

// Text fields are UTF-16; addresses are 4 bytes in network order.
[[nodiscard]] EFI_STATUS TextToIp4(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address);
// The caller frees *List (FreePool) when it is not none.
[[nodiscard]] EFI_STATUS TextToIp4List(const CHAR16 *Text, EFI_IPv4_ADDRESS **List, UINTN *Count);
// Text holds at least 16 characters.
VOID Ip4ToText(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text);
// Writes at most TextMax characters including the terminating zero; the
// addresses that do not fit whole are left out.
VOID Ip4ListToText(const EFI_IPv4_ADDRESS *List, UINTN Count, CHAR16 *Text, UINTN TextMax);
// The prefix length of a contiguous mask (host order), 0 for any other.
UINT32 MaskPrefixLength(UINT32 Mask);
BOOLEAN MaskIsContiguous(UINT32 Mask);
