// ICMP: the tables shared by the input filter and the mode data, and the
// input that answers echo requests, applies redirects and passes the rest
// up to the children.
#pragma once

#include "Ip4Common.h"

struct IP4_SERVICE_CONTEXT;

enum class IcmpClass : UINT8 { Invalid = 0, Error = 1, Query = 2 };

#define ICMP_TYPE_MAX 16

#define ICMP_ECHO_REPLY 0
#define ICMP_DEST_UNREACHABLE 3
#define ICMP_REDIRECT 5
#define ICMP_ECHO_REQUEST 8

// The views read from a message, each checked against the message length
// before it is read: the type, code and checksum; a query with identifier
// and sequence number; an error with its 32-bit field and the first 20
// bytes of the header of the datagram it is about.
#define ICMP_HEADER_LEN 4
#define ICMP_QUERY_LEN 8
#define ICMP_ERROR_LEN 28

struct ICMP_HEAD {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
};

struct ICMP_ERROR_MESSAGE {
  ICMP_HEAD Head;
  UINT32 Fourth;  // the gateway of a redirect, network order
  EFI_IP4_HEADER IpHead;
};
static_assert(sizeof(ICMP_ERROR_MESSAGE) == ICMP_ERROR_LEN);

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

// Head is the host-order header of the datagram, Packet positioned at the
// ICMP message. Every path consumes the packet; drops return
// EFI_INVALID_PARAMETER.
EFI_STATUS IcmpInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
EFI_STATUS IcmpErrorInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
EFI_STATUS IcmpRedirectInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet,
                             const ICMP_ERROR_MESSAGE *Message);
EFI_STATUS IcmpQueryInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
EFI_STATUS IcmpEchoReply(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
