// Longest-prefix route lookup across chained tables, with the route cache.
#include "Ip4Route.h"

#include "Ip4Impl.h"

// Answers which next hop leads to a destination, from routes kept in one list per prefix length
// and a cache hashed by destination and source. RouteLookup tries the cache first; on a miss
// RouteFindLongest searches the table and those chained behind it, and the answer is cached in the
// table that was asked. Routes, cache entries and tables are reference counted, so a result stays
// valid for its holder after it leaves its list. A cached answer carries its route's address as a
// tag, by which RouteDelete finds the answers to drop.
static ROUTE_ENTRY *RouteEntryCreate(UINT32 Destination, UINT32 Netmask, UINT32 Gateway) {
  auto *Entry = static_cast<ROUTE_ENTRY *>(AllocatePool(sizeof(ROUTE_ENTRY)));
  if (Entry == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Destination = Destination;
  Entry->Netmask = Netmask;
  Entry->NextHop = Gateway;
  // A zero gateway marks a subnet reached directly; RouteLookup then uses the destination itself
  // as next hop.
  Entry->Flags = Gateway == 0 ? IP4_DIRECT_ROUTE : 0;
  return Entry;
}

// Does not unlink the entry: whoever drops the list's reference must take it off the list first.
VOID RouteEntryRelease(ROUTE_ENTRY *Entry) {
  if (--Entry->RefCnt == 0) {
    FreePool(Entry);
  }
}

// The new entry has one reference, which passes to the cache bucket when RouteLookup inserts it.
// Tag serves only for comparison and is never turned back into a pointer.
static ROUTE_CACHE_ENTRY *RouteCacheEntryCreate(UINT32 Destination, UINT32 Source, UINT32 NextHop, UINTN Tag) {
  auto *Entry = static_cast<ROUTE_CACHE_ENTRY *>(AllocatePool(sizeof(ROUTE_CACHE_ENTRY)));
  if (Entry == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Destination = Destination;
  Entry->Source = Source;
  Entry->NextHop = NextHop;
  Entry->Tag = Tag;
  return Entry;
}

// Every successful RouteCacheFind or RouteLookup must be paired with one call of this. An entry
// evicted or purged meanwhile is freed only here, by its last holder.
VOID RouteCacheEntryRelease(ROUTE_CACHE_ENTRY *Entry) {
  if (--Entry->RefCnt == 0) {
    FreePool(Entry);
  }
}

// The caller gets the single reference. The table starts empty and unchained.
ROUTE_TABLE *RouteTableCreate() {
  auto *Table = static_cast<ROUTE_TABLE *>(AllocatePool(sizeof(ROUTE_TABLE)));
  if (Table == nullptr) {
    return nullptr;
  }
  Table->RefCnt = 1;
  Table->RouteCount = 0;
  for (LIST_ENTRY &List : Table->PrefixLists) {
    InitializeListHead(&List);
  }
  Table->Next = nullptr;
  for (LIST_ENTRY &Bucket : Table->Cache) {
    InitializeListHead(&Bucket);
  }
  return Table;
}

// Only the last reference takes the table apart. Its lists give up their references, so a cache
// entry still held by a caller outlives the table.
VOID RouteTableRelease(ROUTE_TABLE *Table) {
  if (--Table->RefCnt > 0) {
    return;
  }
  for (LIST_ENTRY &List : Table->PrefixLists) {
    while (!IsListEmpty(&List)) {
      auto *Entry = ContainerOf<&ROUTE_ENTRY::Link>(GetFirstNode(&List));
      RemoveEntryList(&Entry->Link);
      RouteEntryRelease(Entry);
    }
  }
  for (LIST_ENTRY &Bucket : Table->Cache) {
    while (!IsListEmpty(&Bucket)) {
      auto *Entry = ContainerOf<&ROUTE_CACHE_ENTRY::Link>(GetFirstNode(&Bucket));
      RemoveEntryList(&Entry->Link);
      RouteCacheEntryRelease(Entry);
    }
  }
  FreePool(Table);
}

static ROUTE_ENTRY *RouteFindSame(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Netmask, UINT32 Gateway) {
  LIST_ENTRY *Head = &Table->PrefixLists[Ip4MaskLength(Netmask)];
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, Head) {
    auto *Entry = ContainerOf<&ROUTE_ENTRY::Link>(Node);
    if (((Destination ^ Entry->Destination) & Netmask) == 0 && Entry->NextHop == Gateway) {
      return Entry;
    }
  }
  return nullptr;
}

// A second gateway for the same subnet is accepted as a separate route. As new routes go to the
// head of their list, the one added last is found first.
EFI_STATUS RouteAdd(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Netmask, UINT32 Gateway) {
  if (RouteFindSame(Table, Destination, Netmask, Gateway) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  ROUTE_ENTRY *Entry = RouteEntryCreate(Destination, Netmask, Gateway);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InsertHeadList(&Table->PrefixLists[Ip4MaskLength(Netmask)], &Entry->Link);
  Table->RouteCount++;
  return EFI_SUCCESS;
}

// Needs the safe form of the loop, because the current node may be unlinked and freed in the body.
VOID RouteCachePurgeTag(ROUTE_TABLE *Table, UINTN Tag) {
  for (LIST_ENTRY &Bucket : Table->Cache) {
    LIST_ENTRY *Node;
    LIST_ENTRY *Next;
    BASE_LIST_FOR_EACH_SAFE(Node, Next, &Bucket) {
      auto *Entry = ContainerOf<&ROUTE_CACHE_ENTRY::Link>(Node);
      if (Entry->Tag == Tag) {
        RemoveEntryList(&Entry->Link);
        RouteCacheEntryRelease(Entry);
      }
    }
  }
}

EFI_STATUS RouteDelete(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Netmask, UINT32 Gateway) {
  ROUTE_ENTRY *Entry = RouteFindSame(Table, Destination, Netmask, Gateway);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Must come before the route is released: once its memory is free, a new route could get the
  // same address, and old answers would then carry that route's tag.
  RouteCachePurgeTag(Table, reinterpret_cast<UINTN>(Entry));
  RemoveEntryList(&Entry->Link);
  RouteEntryRelease(Entry);
  Table->RouteCount--;
  return EFI_SUCCESS;
}

ROUTE_ENTRY *RouteFindLongest(ROUTE_TABLE *Table, UINT32 Destination) {
  for (INTN Length = IP4_MASK_MAX; Length >= 0; Length--) {
    for (ROUTE_TABLE *Cur = Table; Cur != nullptr; Cur = Cur->Next) {
      LIST_ENTRY *Node;
      BASE_LIST_FOR_EACH(Node, &Cur->PrefixLists[Length]) {
        auto *Entry = ContainerOf<&ROUTE_ENTRY::Link>(Node);
        if (((Destination ^ Entry->Destination) & Entry->Netmask) == 0) {
          Entry->RefCnt++;
          return Entry;
        }
      }
    }
  }
  return nullptr;
}

// Both addresses must match exactly. The entry comes back with a reference for the caller, and its
// place in the bucket is unchanged.
ROUTE_CACHE_ENTRY *RouteCacheFind(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Table->Cache[RouteCacheHash(Destination, Source)]) {
    auto *Entry = ContainerOf<&ROUTE_CACHE_ENTRY::Link>(Node);
    if (Entry->Destination == Destination && Entry->Source == Source) {
      Entry->RefCnt++;
      return Entry;
    }
  }
  return nullptr;
}

// Returns an entry the caller must release, or nullptr both when no route matches and when there
// is no memory for the cache entry.
ROUTE_CACHE_ENTRY *RouteLookup(ROUTE_TABLE *Table, UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Bucket = &Table->Cache[RouteCacheHash(Destination, Source)];
  ROUTE_CACHE_ENTRY *Cached = RouteCacheFind(Table, Destination, Source);
  if (Cached != nullptr) {
    // A hit moves to the head, which keeps the bucket in order of use for the eviction below.
    RemoveEntryList(&Cached->Link);
    InsertHeadList(Bucket, &Cached->Link);
    return Cached;
  }

  ROUTE_ENTRY *Route = RouteFindLongest(Table, Destination);
  if (Route == nullptr) {
    return nullptr;
  }
  UINT32 NextHop = (Route->Flags & IP4_DIRECT_ROUTE) != 0 ? Destination : Route->NextHop;
  auto Tag = reinterpret_cast<UINTN>(Route);
  // Only the next hop and the tag are needed from here on, so the search's reference is given back
  // at once.
  RouteEntryRelease(Route);

  ROUTE_CACHE_ENTRY *Entry = RouteCacheEntryCreate(Destination, Source, NextHop, Tag);
  if (Entry == nullptr) {
    return nullptr;
  }
  InsertHeadList(Bucket, &Entry->Link);
  // The entry now has two references: the bucket's, from its creation, and the caller's.
  Entry->RefCnt++;

  // The least recently used answers fall off the tail of a full bucket.
  UINTN Count = 0;
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, Bucket) {
    // The walk starts at the newest entry and drops those beyond the limit. If a caller still
    // holds one, it leaves the bucket but is not freed yet.
    if (++Count > IP4_ROUTE_CACHE_MAX) {
      auto *Old = ContainerOf<&ROUTE_CACHE_ENTRY::Link>(Node);
      RemoveEntryList(&Old->Link);
      RouteCacheEntryRelease(Old);
    }
  }
  return Entry;
}

// Counts the table and at most one chained behind it. It must cover the same tables as
// RouteTableExportInto, whose buffer is sized by it.
UINT32 RouteTableExportCount(const ROUTE_TABLE *Table) {
  UINT32 Count = Table->RouteCount;
  if (Table->Next != nullptr) {
    Count += Table->Next->RouteCount;
  }
  return Count;
}

// Routes must have room for RouteTableExportCount entries; nothing is checked here. The result is
// ordered by falling prefix length, and within one length the table's own routes precede those of
// the next table.
UINT32 RouteTableExportInto(const ROUTE_TABLE *Table, EFI_IP4_ROUTE_TABLE *Routes) {
  UINT32 Count = 0;
  for (INTN Length = IP4_MASK_MAX; Length >= 0; Length--) {
    for (const ROUTE_TABLE *Cur = Table; Cur != nullptr; Cur = Cur->Next) {
      const LIST_ENTRY *Head = &Cur->PrefixLists[Length];
      for (const LIST_ENTRY *Node = Head->ForwardLink; Node != Head; Node = Node->ForwardLink) {
        const auto *Entry = ContainerOf<&ROUTE_ENTRY::Link>(const_cast<LIST_ENTRY *>(Node));
        Routes[Count].SubnetAddress = Ip4AddressFromHost(Entry->Destination & Entry->Netmask);
        Routes[Count].SubnetMask = Ip4AddressFromHost(Entry->Netmask);
        Routes[Count].GatewayAddress = Ip4AddressFromHost(Entry->NextHop);
        Count++;
      }
      // Only one table of the chain is exported beyond the child's own.
      if (Cur != Table) {
        break;
      }
    }
  }
  return Count;
}

// Replaces the child's exported copy with a fresh one. The old array is freed first, so pointers
// into it end with this call. Without a table, without routes or without memory, the child is left
// with no array and a count of 0; only the last case is an error.
EFI_STATUS RouteTableExport(IP4_CHILD_INSTANCE *Instance) {
  if (Instance->ExportedRoutes != nullptr) {
    FreePool(Instance->ExportedRoutes);
    Instance->ExportedRoutes = nullptr;
  }
  Instance->ExportedRouteCount = 0;
  ROUTE_TABLE *Table = Instance->RouteTable;
  if (Table == nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Count = RouteTableExportCount(Table);
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  auto *Routes = static_cast<EFI_IP4_ROUTE_TABLE *>(AllocatePool(Count * sizeof(EFI_IP4_ROUTE_TABLE)));
  if (Routes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->ExportedRoutes = Routes;
  Instance->ExportedRouteCount = RouteTableExportInto(Table, Routes);
  return EFI_SUCCESS;
}
