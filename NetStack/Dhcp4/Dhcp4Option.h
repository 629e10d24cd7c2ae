// DHCP messages: the header fields, options read with every length
// checked (including the overloaded file and server-name fields), and
// messages written from a list of options.
#pragma once

#include <Protocol/Dhcp4.h>

#define DHCP4_HEADER_SIZE 236
#define DHCP4_MAGIC 0x63825363u
#define DHCP4_MIN_PACKET 300
// The space of one message's options, enough for any request of ours.
#define DHCP4_MAX_OPTIONS 576

#define DHCP4_OP_REQUEST 1
#define DHCP4_OP_REPLY 2

enum : UINT8 {
  DHCP4_TAG_PAD = 0,
  DHCP4_TAG_NETMASK = 1,
  DHCP4_TAG_ROUTER = 3,
  DHCP4_TAG_REQUEST_IP = 50,
  DHCP4_TAG_LEASE = 51,
  DHCP4_TAG_OVERLOAD = 52,
  DHCP4_TAG_TYPE = 53,
  DHCP4_TAG_SERVER_ID = 54,
  DHCP4_TAG_PARA_LIST = 55,
  DHCP4_TAG_MAXMSG = 57,
  DHCP4_TAG_T1 = 58,
  DHCP4_TAG_T2 = 59,
  DHCP4_TAG_END = 255,
};

enum : UINT8 {
  DHCP4_MSG_DISCOVER = 1,
  DHCP4_MSG_OFFER = 2,
  DHCP4_MSG_REQUEST = 3,
  DHCP4_MSG_DECLINE = 4,
  DHCP4_MSG_ACK = 5,
  DHCP4_MSG_NAK = 6,
  DHCP4_MSG_RELEASE = 7,
};

// Called for each option in order; Data points into the packet. Returning
// FALSE stops the walk.
typedef BOOLEAN (*DHCP4_OPTION_VISIT)(UINT8 Tag, UINT8 Length, const UINT8 *Data, VOID *Context);

// Walks the options of a whole message (header, magic, options) of Length
// bytes. EFI_INVALID_PARAMETER when the message is short, lacks the magic,
// or an option runs past its field.
EFI_STATUS Dhcp4WalkOptions(const UINT8 *Message, UINT32 Length, DHCP4_OPTION_VISIT Visit, VOID *Context);

// What a reply carries, each option checked for its length.
struct DHCP4_REPLY_INFO {
  UINT8 Type;
  UINT32 ServerId;
  UINT32 Lease;
  UINT32 T1;
  UINT32 T2;
  UINT32 Netmask;
  UINT32 Router;
  BOOLEAN HasLease, HasT1, HasT2, HasNetmask;
};

// Reads a reply's options; EFI_INVALID_PARAMETER when the message is
// malformed or one of the options above has the wrong length.
EFI_STATUS Dhcp4ReadReply(const UINT8 *Message, UINT32 Length, DHCP4_REPLY_INFO *Info);

// The packet's options as pointers into it, as the protocol's Parse
// returns them: Count in, the number found out.
EFI_STATUS Dhcp4ParsePacket(const EFI_DHCP4_PACKET *Packet, UINT32 *Count, EFI_DHCP4_PACKET_OPTION **List);
