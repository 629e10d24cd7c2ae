// Route tables with per-prefix-length lists, chained to a second table, and
// a per-table cache of (destination, source) answers. Addresses, masks and
// next hops are host-order values; masks are contiguous.
#pragma once

#include "Ip4Common.h"

// Limits: 33 prefix lists (lengths 0 to 32); 31 cache buckets of at most 63
// entries each, so that a cache walk stays short whatever the traffic.
#define IP4_ROUTE_CACHE_HASH 31
#define IP4_ROUTE_CACHE_MAX 63
#define IP4_DIRECT_ROUTE 0x00000001

struct IP4_CHILD_INSTANCE;

struct ROUTE_TABLE {
  INTN RefCnt;
  UINT32 RouteCount;
  LIST_ENTRY PrefixLists[IP4_MASK_NUM];
  ROUTE_TABLE *Next;  // not a reference: the chaining code holds that
  LIST_ENTRY Cache[IP4_ROUTE_CACHE_HASH];
};

struct ROUTE_ENTRY {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Destination;  // as given, not masked
  UINT32 Netmask;
  UINT32 NextHop;  // 0 for a directly connected network
  UINT32 Flags;
};

struct ROUTE_CACHE_ENTRY {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Destination;
  UINT32 Source;
  UINT32 NextHop;
  UINTN Tag;  // identity of the ROUTE_ENTRY it came from, not a reference
};

inline UINT32 RouteCacheHash(UINT32 Destination, UINT32 Source) {
  return (Destination ^ Source) % IP4_ROUTE_CACHE_HASH;
}

ROUTE_TABLE *RouteTableCreate();
VOID RouteTableRelease(ROUTE_TABLE *Table);
[[nodiscard]] EFI_STATUS RouteAdd(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Netmask, UINT32 Gateway);
[[nodiscard]] EFI_STATUS RouteDelete(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Netmask, UINT32 Gateway);
ROUTE_ENTRY *RouteFindLongest(ROUTE_TABLE *Table, UINT32 Destination);
ROUTE_CACHE_ENTRY *RouteCacheFind(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Source);
ROUTE_CACHE_ENTRY *RouteLookup(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Source);
VOID RouteEntryRelease(ROUTE_ENTRY *Entry);
VOID RouteCacheEntryRelease(ROUTE_CACHE_ENTRY *Entry);
VOID RouteCachePurgeTag(ROUTE_TABLE *Table, UINTN Tag);
// Rebuilds the child's exported route array (network order) for GetModeData.
[[nodiscard]] EFI_STATUS RouteTableExport(IP4_CHILD_INSTANCE *Instance);
// The same walk into a caller's array of at least RouteTableExportCount
// elements; returns the number written.
UINT32 RouteTableExportCount(const ROUTE_TABLE *Table);
UINT32 RouteTableExportInto(const ROUTE_TABLE *Table, EFI_IP4_ROUTE_TABLE *Routes);
