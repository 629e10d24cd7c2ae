// The ICMP tables shared by the input filter and the mode data, and the
// ICMP input entry.
#pragma once

#include "Ip4Common.h"

struct IP4_SERVICE_CONTEXT;

enum class IcmpClass : UINT8 { Invalid = 0, Error = 1, Query = 2 };

#define ICMP_TYPE_MAX 16

// Indexed by type 0 to 16; types above 16 have no class.
inline constexpr IcmpClass mIcmpClass[ICMP_TYPE_MAX + 1] = {
    IcmpClass::Query,    // 0 echo reply
    IcmpClass::Invalid,  // 1
    IcmpClass::Invalid,  // 2
    IcmpClass::Error,    // 3 destination unreachable
    IcmpClass::Error,    // 4 source quench
    IcmpClass::Error,    // 5 redirect
    IcmpClass::Invalid,  // 6
    IcmpClass::Invalid,  // 7
    IcmpClass::Query,    // 8 echo request
    IcmpClass::Invalid,  // 9
    IcmpClass::Invalid,  // 10
    IcmpClass::Error,    // 11 time exceeded
    IcmpClass::Error,    // 12 parameter problem
    IcmpClass::Query,    // 13 timestamp
    IcmpClass::Invalid,  // 14
    IcmpClass::Query,    // 15 information request
    IcmpClass::Query,    // 16 information reply
};

inline IcmpClass IcmpClassOf(UINT8 Type) { return Type > ICMP_TYPE_MAX ? IcmpClass::Invalid : mIcmpClass[Type]; }

#define IP4_ICMP_TYPE_COUNT 23
extern EFI_IP4_ICMP_TYPE mIp4SupportedIcmp[IP4_ICMP_TYPE_COUNT];

// Consumes the packet on every path.
EFI_STATUS IcmpInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
