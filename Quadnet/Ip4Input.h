// The input path: header checks, cast classification, reassembly and the
// hand-over to ICMP, IGMP and the children.
#pragma once

#include "Ip4Common.h"

// Limits: 31 reassembly buckets; an entry lives 120 ticks (two minutes at
// one tick per second) from its first fragment; nothing else bounds the
// fragments held but memory.
#define IP4_REASSEMBLY_HASH_SIZE 31
#define IP4_FRAGMENT_LIFE 120

struct IP4_SERVICE_CONTEXT;
struct IP4_CHILD_INSTANCE;
struct IP4_LINK_INTERFACE;

struct RX_CLIP_INFO {
  UINTN LinkFlag;
  INTN CastType;
  INTN Start;
  INTN End;
  INTN Length;
  UINT32 Life;
  EFI_STATUS Status;
};
static_assert(sizeof(RX_CLIP_INFO) <= PACKET_PROTO_DATA);

// The protocol-data area sits at an 8-byte offset of an 8-byte aligned record.
static_assert(offsetof(PACKET_BUF, ProtocolData) % alignof(RX_CLIP_INFO) == 0);
inline RX_CLIP_INFO *Ip4GetClip(PACKET_BUF *Packet) {
  return static_cast<RX_CLIP_INFO *>(static_cast<VOID *>(Packet->ProtocolData));
}

struct REASSEMBLY_ENTRY {
  LIST_ENTRY Link;
  UINT32 Destination;
  UINT32 Source;
  UINT16 Identification;
  UINT8 Protocol;
  INTN TotalLength;
  INTN ReceivedLength;
  LIST_ENTRY Fragments;
  EFI_IP4_HEADER *Head;
  RX_CLIP_INFO *Info;
  INTN Life;
};

struct REASSEMBLY_TABLE {
  LIST_ENTRY Bucket[IP4_REASSEMBLY_HASH_SIZE];
};

VOID ReassemblyTableInit(REASSEMBLY_TABLE *Table);
VOID ReassemblyTableClean(REASSEMBLY_TABLE *Table);
VOID FrameAccept(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                 VOID *Context);
VOID PacketTimerTick(IP4_SERVICE_CONTEXT *Service);
