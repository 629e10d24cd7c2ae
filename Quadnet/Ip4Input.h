// The input path: header checks, cast classification, reassembly and the
// hand-over to ICMP, IGMP and the children.
#pragma once

#include "Ip4Common.h"

// Limits of reassembly, per service:
//  - An entry lives IP4_FRAGMENT_LIFE ticks (two minutes at one tick per
//    second) from its first fragment.
//  - Everything held for datagrams under reassembly is charged against
//    IP4_REASSEMBLY_MEMORY_LIMIT: each held frame as received plus its
//    media header, the link layer's and the driver's packet records
//    (IP4_REASSEMBLY_FRAGMENT_OVERHEAD), and
//    each entry record. 2 MiB holds two dozen 64 KiB datagrams on Ethernet
//    (a TFTP window of large blocks with room to spare), one whole 64 KiB
//    datagram even cut for the smallest IPv4 MTU (68 bytes: about 700 KiB
//    charged), and some 3600 open datagrams of tiny fragments; it stays a
//    small share of the boot-time pool even with one service per port on a
//    four-port machine, where a general-purpose host allows 4 MiB per
//    network namespace.
//  - The hash has two buckets for every entry the limit can hold at the
//    smallest charge per entry, so that a lookup, whose every step is a
//    cache miss once thousands of datagrams are open, seldom takes one.
#define IP4_FRAGMENT_LIFE 120
#define IP4_REASSEMBLY_MEMORY_LIMIT 0x200000u  // 2 MiB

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
  // Membership in its bucket: the next entry there, and the pointer that
  // points at this one (the bucket's head or the previous entry's Next).
  REASSEMBLY_ENTRY *Next;
  REASSEMBLY_ENTRY **Prev;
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
  LIST_ENTRY AgeLink;  // membership in the table's age list
  UINTN Size;          // bytes charged for the entry and its fragments
};

// What the link layer keeps beside each frame it hands up and the driver
// holds: a managed network's receive and buffer records (136 bytes
// in the stack's MNP) and the padding of a minimum-size Ethernet frame.
inline constexpr UINTN IP4_LINK_FRAME_OVERHEAD = 160;
// What a held fragment costs beyond its frame's data: an Ethernet header,
// the link layer's records, and the packet record, vector and share room
// of the frame's wrap.
inline constexpr UINTN IP4_REASSEMBLY_FRAGMENT_OVERHEAD =
    14 + IP4_LINK_FRAME_OVERHEAD + 2 * sizeof(PACKET_BUF) + sizeof(PACKET_VECTOR);
// The smallest fragment that is kept is a last one: a 20-byte header and
// one byte of data.
inline constexpr UINTN IP4_REASSEMBLY_MAX_ENTRIES =
    IP4_REASSEMBLY_MEMORY_LIMIT / (sizeof(REASSEMBLY_ENTRY) + IP4_MIN_HEADLEN + 1 + IP4_REASSEMBLY_FRAGMENT_OVERHEAD);

inline constexpr UINTN Ip4PowerOfTwoAtLeast(UINTN Value) {
  UINTN Power = 1;
  while (Power < Value) {
    Power <<= 1;
  }
  return Power;
}
inline constexpr UINTN IP4_REASSEMBLY_HASH_SIZE = Ip4PowerOfTwoAtLeast(2 * IP4_REASSEMBLY_MAX_ENTRIES);

struct REASSEMBLY_TABLE {
  // The first entry of each bucket, or none.
  REASSEMBLY_ENTRY *Bucket[IP4_REASSEMBLY_HASH_SIZE];
  // Entries by their last fragment's arrival, the least recently active
  // first: the order of eviction.
  LIST_ENTRY AgeList;
  // Bytes charged for all entries; at most IP4_REASSEMBLY_MEMORY_LIMIT
  // between fragments.
  UINTN Size;
  // Secret mixing key of the bucket hash, so that a peer cannot choose
  // identifications that share a bucket.
  UINT32 HashKey;
};

// Converts the 16- and 32-bit fields between wire and host order in place;
// its own inverse. The checksum field is left alone.
EFI_IP4_HEADER *HeaderSwapByteOrder(EFI_IP4_HEADER *Head);

VOID ReassemblyTableInit(REASSEMBLY_TABLE *Table);
VOID ReassemblyTableClean(REASSEMBLY_TABLE *Table);
VOID FrameAccept(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag, VOID *Context);
VOID PacketTimerTick(IP4_SERVICE_CONTEXT *Service);
[[nodiscard]] EFI_STATUS PacketPreprocess(IP4_SERVICE_CONTEXT *Service, PACKET_BUF **Packet, EFI_IP4_HEADER *Head,
                                          UINT8 *Options, UINT32 OptLen, UINT32 Flag);
INTN HostCastClassify(IP4_SERVICE_CONTEXT *Service, UINT32 Dst, UINT32 Src);
PACKET_BUF *Reassemble(REASSEMBLY_TABLE *Table, PACKET_BUF *Packet);
VOID PacketTrim(PACKET_BUF *Packet, INTN Start, INTN End);
EFI_STATUS Demultiplex(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT8 *Options,
                       UINT32 OptLen);
// The child that took a datagram last, with the cast class it took it
// under; it is given the demultiplexer's own reference at the end.
struct DEMUX_TAKER {
  IP4_CHILD_INSTANCE *Instance;
  INTN CastType;
};
INTN InterfaceEnqueue(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT8 *Options,
                      UINT32 OptLen, IP4_LINK_INTERFACE *Interface, DEMUX_TAKER *Taker);
// DataOffset is the number of header bytes in front of the payload (a raw
// child's datagram with its header put back).
BOOLEAN InstanceAcceptable(IP4_CHILD_INSTANCE *Instance, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT32 DataOffset);
EFI_STATUS InstanceEnqueue(IP4_CHILD_INSTANCE *Instance, EFI_IP4_HEADER *Head, PACKET_BUF *Packet, UINT32 DataOffset);
VOID InterfaceDeliver(IP4_SERVICE_CONTEXT *Service, IP4_LINK_INTERFACE *Interface);

// One datagram handed to the upper layer until it signals RecycleSignal,
// which may come after the child is gone.
struct RX_DATA_WRAP {
  PACKET_BUF *Packet;
  EFI_IP4_RECEIVE_DATA RxData;  // its FragmentTable has the packet's BlockOpNum entries
};

[[nodiscard]] EFI_STATUS InstanceDeliver(IP4_CHILD_INSTANCE *Instance);
// The packet's receive data for the upper layer; nullptr when there is no
// memory for it.
RX_DATA_WRAP *RxDataWrap(IP4_CHILD_INSTANCE *Instance, PACKET_BUF *Packet);
// Counts the services up (1) or down (-1). While any runs, recycled wraps
// of datagrams in one piece are kept for the next deliveries; with the last
// one they go.
VOID RxDataSpareServices(INTN Change);
// At child destroy: queued datagrams go; delivered ones outlive the child.
VOID InstanceReleaseReceived(IP4_CHILD_INSTANCE *Instance);
