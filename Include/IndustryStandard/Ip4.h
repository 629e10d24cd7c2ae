// IPv4 wire format constants (RFC 791): header flags, protocol numbers,
// option types and the limits a receiver checks against.
#pragma once

#include <Uefi/UefiBaseType.h>

#define IP4_MIN_HEADLEN 20
#define IP4_MAX_HEADLEN 60
#define IP4_MAX_OPTIONLEN 40
// The smallest link maximum every IPv4 host must be able to send over.
#define IP4_MIN_MTU 68
#define IP4_MAX_PACKET_SIZE 65535

// The 16-bit Flags and Fragment Offset field in host order.
#define IP4_HEAD_DF_MASK 0x4000
#define IP4_HEAD_MF_MASK 0x2000
#define IP4_HEAD_OFFSET_MASK 0x1FFF

#define IP4_PROTO_ICMP 1
#define IP4_PROTO_IGMP 2
#define IP4_PROTO_TCP 6
#define IP4_PROTO_UDP 17

#define IP4_OPTION_EOP 0
#define IP4_OPTION_NOP 1
#define IP4_OPTION_RR 7
#define IP4_OPTION_LSRR 131
#define IP4_OPTION_SSRR 137
// Bit 7 of an option type: the option is repeated in every fragment.
#define IP4_OPTION_COPY_MASK 0x80

#define IP4_ALLONE_ADDRESS 0xFFFFFFFFu
#define IP4_ALLSYSTEMS_ADDRESS 0xE0000001u
