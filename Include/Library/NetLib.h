// The network library of the IPv4 driver: packet buffers (windows over
// shared, reference-counted memory blocks), Internet checksums, token maps
// and small network routines (address classes, service children, MAC text,
// the image's unload routine).
#pragma once

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Protocol/SimpleNetwork.h>

// The IPv4 header record; its layout belongs to the IPv4 protocol header.
struct EFI_IP4_HEADER;

// Packet buffers.

#define PACKET_BUF_SIGNATURE SIGNATURE_32('n', 'b', 'u', 'f')
#define PACKET_VECTOR_SIGNATURE SIGNATURE_32('n', 'v', 'e', 'c')

// Block 0 of the vector is the buffer code's own (allocated data, head room
// or a gathered header) and goes with the vector even when it has a Free
// callback.
#define PACKET_VECTOR_OWN_FIRST 0x01
// The vector's pool block also holds room for one shared record (the buffer
// code's own bookkeeping for wrapped frames).
#define PACKET_VECTOR_SHARE_ROOM 0x02

#define PACKET_BUF_HEAD TRUE
#define PACKET_BUF_TAIL FALSE

#define PACKET_PROTO_DATA 64

// Called once, with its argument, when the last reference to blocks that are
// not the buffer code's own goes away.
typedef VOID(EFIAPI *PACKET_EXT_FREE)(VOID *Arg);

struct PACKET_BLOCK {
  UINT32 Len;
  UINT8 *Data;
};

struct PACKET_VECTOR {
  UINT32 Signature;
  INTN RefCnt;
  PACKET_EXT_FREE Free;
  VOID *FreeArg;
  UINT32 Flag;
  UINT32 Len;
  UINT32 BlockNum;
  PACKET_BLOCK Block[1];  // BlockNum entries
};

// One window into a block: BlockHead <= Head <= Tail <= BlockTail and
// Size == Tail - Head.
struct PACKET_BLOCK_OP {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
};

struct PACKET_BUF {
  UINT32 Signature;
  INTN RefCnt;
  LIST_ENTRY List;
  union {
    UINT8 *RawData;
    EFI_IP4_HEADER *Ip4;
  } Ip;
  UINT8 *TransportHead;
  UINT8 *DatagramHead;
  UINT8 ProtocolData[PACKET_PROTO_DATA];
  PACKET_VECTOR *Vector;
  UINT32 BlockOpNum;
  UINT32 TotalSize;
  PACKET_BLOCK_OP BlockOp[1];  // BlockOpNum entries
};

// Same layout as EFI_IP4_FRAGMENT_DATA and EFI_MANAGED_NETWORK_FRAGMENT_DATA.
struct PACKET_FRAGMENT {
  UINT32 Len;
  UINT8 *Data;
};

PACKET_BUF *EFIAPI PacketBufCreateShell(UINT32 BlockNum, UINT32 BlockOpNum);
PACKET_BUF *EFIAPI PacketBufAllocate(UINT32 Len);
VOID EFIAPI PacketBufRelease(PACKET_BUF *Nbuf);
VOID EFIAPI PacketVectorRelease(PACKET_VECTOR *Vector);
// Releases a buffer wrapped over fragments that are still owned elsewhere:
// the vector's Free callback never runs and only an own block 0 is freed.
VOID EFIAPI PacketBufReleaseKeepFragments(PACKET_BUF *Nbuf);
PACKET_BUF *EFIAPI PacketBufShare(PACKET_BUF *Nbuf);
PACKET_BUF *EFIAPI PacketBufDuplicate(PACKET_BUF *Nbuf, PACKET_BUF *Duplicate, UINT32 HeadSpace);
UINT8 *EFIAPI PacketBufByteAt(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 *Index);
VOID EFIAPI PacketBufSetBlock(PACKET_BUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index);
VOID EFIAPI PacketBufSetBlockOp(PACKET_BUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index);
PACKET_BUF *EFIAPI PacketBufSlice(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);
// ExtFragment is not changed; HeadLen bytes are gathered into one block only
// when the first fragment is shorter and there is more than one.
PACKET_BUF *EFIAPI PacketBufWrapFragments(const PACKET_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                          UINT32 HeadLen, PACKET_EXT_FREE ExtFree, VOID *Arg);
EFI_STATUS EFIAPI PacketBufListFragments(PACKET_BUF *Nbuf, PACKET_FRAGMENT *ExtFragment, UINT32 *ExtNum);
// Buffers on BufList are linked through their List member and keep their
// references; ExtFree is where the caller releases them.
PACKET_BUF *EFIAPI PacketBufJoin(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeaderLen, PACKET_EXT_FREE ExtFree,
                                 VOID *Arg);
VOID EFIAPI PacketBufReserveHead(PACKET_BUF *Nbuf, UINT32 Len);
UINT8 *EFIAPI PacketBufExtend(PACKET_BUF *Nbuf, UINT32 Len, BOOLEAN FromHead);
UINT32 EFIAPI PacketBufShrink(PACKET_BUF *Nbuf, UINT32 Len, BOOLEAN FromHead);
VOID EFIAPI PacketBlockOpShrink(PACKET_BLOCK_OP *BlockOp, UINT32 Len, BOOLEAN FromHead);
UINT32 EFIAPI PacketBufRead(PACKET_BUF *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest);

// Internet checksums: 16-bit one's-complement sums, never complemented here.
// A checksum field holds the complement; intact data sums to 0xFFFF.

UINT16 EFIAPI InetBlockChecksum(const UINT8 *Bulk, UINT32 Len);
UINT16 EFIAPI InetAddChecksum(UINT16 Checksum1, UINT16 Checksum2);
UINT16 EFIAPI PacketBufChecksum(PACKET_BUF *Nbuf);

// Token map: key/value pairs in arrival order, with a pool of spare items.

struct TOKEN_MAP {
  LIST_ENTRY Used;
  LIST_ENTRY Recycled;
  UINTN Count;
};

struct TOKEN_MAP_ITEM {
  LIST_ENTRY Link;
  VOID *Key;
  VOID *Value;
};

// Spare items are allocated in batches of up to this many.
#define TOKEN_MAP_ITEM_BATCH 64

typedef EFI_STATUS(EFIAPI *TOKEN_MAP_CALLBACK)(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Arg);

VOID EFIAPI TokenMapInit(TOKEN_MAP *Map);
VOID EFIAPI TokenMapClean(TOKEN_MAP *Map);
BOOLEAN EFIAPI TokenMapIsEmpty(const TOKEN_MAP *Map);
EFI_STATUS EFIAPI TokenMapInsertTail(TOKEN_MAP *Map, VOID *Key, VOID *Value);
TOKEN_MAP_ITEM *EFIAPI TokenMapFindKey(TOKEN_MAP *Map, const VOID *Key);
BOOLEAN EFIAPI NetItemInMap(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item);
VOID *EFIAPI TokenMapRemoveItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID **Value);
VOID *EFIAPI TokenMapRemoveHead(TOKEN_MAP *Map, VOID **Value);
// The callback may remove the item it is given, and only that one.
EFI_STATUS EFIAPI TokenMapIterate(TOKEN_MAP *Map, TOKEN_MAP_CALLBACK CallBack, VOID *Arg);

// Records of one size kept for reuse between a producer that gives them
// back at Tpl (a recycle notification) and a consumer below it that takes
// them: each side has its own list, and the consumer takes the other's in
// one exchange under Tpl when its own runs dry. A kept record's first
// pointer-sized bytes link it. At most Limit records wait on each side.
struct NET_SPARE_LIST {
  VOID *Given;  // the producer's side
  VOID *Ready;  // the consumer's side
  UINT32 GivenCount;
  UINT32 ReadyCount;
  UINT32 Limit;
  EFI_TPL Tpl;
};

VOID NetSpareInit(NET_SPARE_LIST *List, UINT32 Limit, EFI_TPL Tpl);
// At Tpl: keeps the record; FALSE when the list is full (the caller frees it).
BOOLEAN NetSpareGive(NET_SPARE_LIST *List, VOID *Record);
// Below Tpl: a kept record, or nullptr.
VOID *NetSpareTake(NET_SPARE_LIST *List);
// Frees every kept record to the pool.
VOID NetSpareFree(NET_SPARE_LIST *List);

// Network routines. IPv4 addresses are in host byte order.

#define IP4_MASK_MAX 32
// What Ip4MaskLength returns for a mask that is not contiguous.
#define IP4_MASK_NUM (IP4_MASK_MAX + 1)

#define IP4_ADDR_CLASSA 1
#define IP4_ADDR_CLASSB 2
#define IP4_ADDR_CLASSC 3
#define IP4_ADDR_CLASSD 4
#define IP4_ADDR_CLASSE 5

// Entry n has the top n bits set.
extern const UINT32 Ip4PrefixMasks[IP4_MASK_NUM];

UINT32 EFIAPI Ip4MaskLength(UINT32 NetMask);
UINT32 EFIAPI Ip4AddressClass(UINT32 Address);
// NetMask 0 means the class's own mask.
BOOLEAN EFIAPI Ip4IsUnicast(UINT32 Ip, UINT32 NetMask);
UINT32 EFIAPI RandomSeed();

LIST_ENTRY *EFIAPI ListRemoveFirst(LIST_ENTRY *Head);
VOID EFIAPI ListInsertBefore(LIST_ENTRY *PostEntry, LIST_ENTRY *NewEntry);

typedef EFI_STATUS(EFIAPI *DESTROY_LINK_LIST_CALLBACK)(LIST_ENTRY *Entry, VOID *Context);
// Calls CallBack on every entry, in passes, until a pass leaves as many
// entries as the one before; the callback may remove any entries.
EFI_STATUS EFIAPI DestroyLinkList(LIST_ENTRY *List, DESTROY_LINK_LIST_CALLBACK CallBack, VOID *Context,
                                  UINTN *ListLength);
BOOLEAN EFIAPI HandleInBuffer(EFI_HANDLE Handle, UINTN NumberOfChildren, const EFI_HANDLE *ChildHandleBuffer);

EFI_STATUS EFIAPI CreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                                     EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI DestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                                      EFI_HANDLE ChildHandle);

EFI_HANDLE EFIAPI FindSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp);
UINT16 EFIAPI GetVlanId(EFI_HANDLE ServiceHandle);
EFI_STATUS EFIAPI GetMacAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize);
// The text that names a controller's stored data: upper-case hexadecimal
// address bytes, then "\VVVV" on a VLAN. The caller frees it (FreePool).
EFI_STATUS EFIAPI GetMacString(EFI_HANDLE ServiceHandle, EFI_HANDLE ImageHandle, CHAR16 **MacString);
EFI_HANDLE EFIAPI GetNicHandle(EFI_HANDLE Handle, const EFI_GUID *ProtocolGuid);
// The same, with the reason when no handle is found: EFI_NOT_FOUND when no
// driver has the protocol open, or the failure of reading the open records
// (EFI_OUT_OF_RESOURCES when the pool ran short).
EFI_STATUS EFIAPI NicHandleLookup(EFI_HANDLE Handle, const EFI_GUID *ProtocolGuid, EFI_HANDLE *NicHandle);

EFI_STATUS EFIAPI DefaultUnload(EFI_HANDLE ImageHandle);

// Whether Tag is one of the semicolon-separated language tags of List,
// compared whole (component names' supported languages).
BOOLEAN NetLanguageInList(const CHAR8 *Tag, const CHAR8 *List);
