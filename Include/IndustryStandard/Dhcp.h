// DHCP option codes (RFC 2132) that the configuration and the loader use.
#pragma once

#define DHCP4_TAG_PAD 0
#define DHCP4_TAG_NETMASK 1
#define DHCP4_TAG_ROUTER 3
#define DHCP4_TAG_DNS_SERVER 6
#define DHCP4_TAG_HOSTNAME 12
#define DHCP4_TAG_BOOTFILE_LEN 13
#define DHCP4_TAG_LEASE 51
#define DHCP4_TAG_MSG_TYPE 53
#define DHCP4_TAG_SERVER_ID 54
#define DHCP4_TAG_PARA_LIST 55
#define DHCP4_TAG_T1 58
#define DHCP4_TAG_T2 59
#define DHCP4_TAG_VENDOR_CLASS_ID 60
#define DHCP4_TAG_TFTP 66
#define DHCP4_TAG_BOOTFILE 67
#define DHCP4_TAG_EOP 255
