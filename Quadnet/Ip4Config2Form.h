// The configuration form and its strings, described as the browser shows
// them and built into package bytes at compile time.
#pragma once

#include <Library/HiiPackageBuilder.h>
#include "Ip4Config2Nv.h"

// Describes one form set with a single form and its English texts, as calls on a package writer
// that HiiBuildPackage runs at compile time. The form refers to its texts by identifier and keeps
// its answers at fixed byte offsets in the variable store IP4_CONFIG2_IFR_NVDATA. Offsets and
// string order must therefore agree with the declarations they refer to.
inline constexpr EFI_GUID gIp4Config2PlatformSetupGuid = {
    0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
inline constexpr EFI_GUID gIp4Config2IfrExtensionGuid = {
    0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

constexpr void Ip4Config2DescribeForm(HiiPackageWriter &W) {
  constexpr UINT8 Callback = EFI_IFR_FLAG_CALLBACK;
  constexpr UINT16 Store = IP4_CONFIG2_VARSTORE_ID;
  W.BeginPackage(EFI_HII_PACKAGE_FORMS);
  W.FormSet(gIp4Config2FormSetGuid, STR_IP4_CONFIG2_FORM_TITLE, STR_IP4_CONFIG2_FORM_HELP,
            gIp4Config2PlatformSetupGuid);
  W.GuidClass(gIp4Config2IfrExtensionGuid, EFI_IFR_EXTEND_OP_CLASS, EFI_NETWORK_DEVICE_CLASS);
  W.GuidClass(gIp4Config2IfrExtensionGuid, EFI_IFR_EXTEND_OP_SUBCLASS, EFI_USER_ACCESS_THREE);
  W.DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD);
  W.DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  W.VarStore(gIp4Config2FormSetGuid, Store, sizeof(IP4_CONFIG2_IFR_NVDATA), "IP4_CONFIG2_IFR_NVDATA");

  W.Form(IP4_CONFIG2_FORM_ID, STR_IP4_DEVICE_FORM_TITLE);
  W.CheckBox(KEY_ENABLE, STR_IP4_CONFIGURE, STR_IP4_CONFIGURE, Store, 0, Callback);

  // Hides the DHCP box while the interface is not marked as configured.
  W.SuppressIf();
  W.EqIdVal(KEY_ENABLE, 0);
  W.CheckBox(KEY_DHCP_ENABLE, STR_IP4_ENABLE_DHCP, STR_IP4_ENABLE_DHCP, Store, 1, Callback);
  W.End();

  // The condition is written operands first: both comparisons, then Or. The address fields are
  // hidden when DHCP is on or when the interface is not configured.
  W.SuppressIf();
  W.EqIdVal(KEY_DHCP_ENABLE, 1);
  W.EqIdVal(KEY_ENABLE, 0);
  W.Or();
  W.String(KEY_LOCAL_IP, STR_IP4_LOCAL_IP_ADDRESS, STR_IP4_LOCAL_IP_ADDRESS_HELP, Store, 2, Callback, 7, 15);
  W.String(KEY_SUBNET_MASK, STR_IP4_LOCAL_MASK, STR_IP4_LOCAL_MASK_HELP, Store, 34, Callback, 7, 15);
  W.String(KEY_GATE_WAY, STR_IP4_LOCAL_GATEWAY, STR_IP4_LOCAL_GATEWAY_HELP, Store, 66, Callback, 7, 15);
  W.String(KEY_DNS, STR_IP4_LOCAL_DNS, STR_IP4_LOCAL_DNS_HELP, Store, 98, Callback, 7, 255);
  W.End();

  W.Subtitle(STR_NULL);
  W.Action(KEY_SAVE_CHANGES, STR_SAVE_CHANGES, STR_SAVE_CHANGES, Callback);
  W.End();  // form
  W.End();  // form set
  W.EndPackage();
}

// In identifier order from 1.
constexpr void Ip4Config2DescribeStrings(HiiPackageWriter &W) {
  // A string put in the middle moves the identifiers of all after it, and the form would show the
  // wrong texts.
  W.BeginStrings("en-US", STR_LANGUAGE_NAME);
  W.StringUcs2(u"English");
  W.StringUcs2(u"IPv4 Network Configuration");
  W.StringUcs2(u"Configure network parameters.");
  W.StringUcs2(u"");
  W.StringUcs2(u"");
  W.StringUcs2(u"Configured");
  W.StringUcs2(u"Enable DHCP");
  W.StringUcs2(u"Local IP Address");
  W.StringUcs2(u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n");
  W.StringUcs2(u"Local NetMask");
  W.StringUcs2(u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n");
  W.StringUcs2(u"Local Gateway");
  W.StringUcs2(u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n");
  W.StringUcs2(u"Local DNS Servers");
  W.StringUcs2(u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n");
  W.StringUcs2(u"Save Changes and Exit");
  W.StringUcs2(u"");
  W.EndStrings();
}

inline constexpr auto kIp4Config2FormPackage = HiiBuildPackage<Ip4Config2DescribeForm>();
inline constexpr auto kIp4Config2StringPackage = HiiBuildPackage<Ip4Config2DescribeStrings>();
