// The EFI_ARP_PROTOCOL members of a child and the service's cache and
// pending resolutions they work on.
#include "ArpImpl.h"

// Implements the calls of an ARP child on a cache and a list of pending resolutions shared by the
// children of one service. ArpRequest answers broadcast, multicast and cached targets at once; for
// others it starts or joins a pending resolution and sends a request if it is new.
// ArpPendingComplete later caches the answer and wakes the waiters, or wakes them with a zero
// address. Shared state is touched at TPL_CALLBACK, and expiry times are compared with the
// service's Now, which counts in the unit of the timeouts.
static const UINT8 ArpZeroMac[6] = {};

static BOOLEAN ArpSwEqual(const UINT8 *A, const UINT8 *B) { return CompareMem(A, B, 4) == 0; }
static BOOLEAN ArpHwEqual(const UINT8 *A, const UINT8 *B) { return CompareMem(A, B, 6) == 0; }

// Static and deny entries ignore the clock. For the rest the comparison is strict: an entry with
// Expiry 500 is live at Now 499 and expired at 500.
static BOOLEAN ArpEntryLive(const ARP_SERVICE *Service, const ARP_CACHE_ENTRY *Entry) {
  return Entry->Static || Entry->Deny || Entry->Expiry > Service->Now;
}

// One matching address is enough, so a lookup with both can return an entry that agrees on just
// one of them. Expired entries are skipped but stay in the list until they are reused, evicted or
// removed.
ARP_CACHE_ENTRY *ArpCacheFind(ARP_SERVICE *Service, const UINT8 *SwAddress, const UINT8 *HwAddress) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Cache) {
    ARP_CACHE_ENTRY *Entry = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
    if (!ArpEntryLive(Service, Entry)) {
      continue;
    }
    // A deny entry may carry just one address, so the Has flags keep the unused bytes of the other
    // from being compared.
    if ((SwAddress != nullptr && Entry->HasSw && ArpSwEqual(Entry->SwAddress, SwAddress)) ||
        (HwAddress != nullptr && Entry->HasHw && ArpHwEqual(Entry->HwAddress, HwAddress))) {
      return Entry;
    }
  }
  return nullptr;
}

VOID ArpCacheRemove(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  Service->CacheCount--;
  FreePool(Entry);
}

// Returns a zeroed entry that is already linked, so the caller must fill it in before lowering the
// TPL. Null means that the full cache holds nothing but static and deny entries, or that memory
// ran out.
static ARP_CACHE_ENTRY *ArpCacheInsert(ARP_SERVICE *Service) {
  if (Service->CacheCount >= ARP_CACHE_LIMIT) {
    ARP_CACHE_ENTRY *Oldest = nullptr;
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Service->Cache) {
      ARP_CACHE_ENTRY *Entry = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
      // The earliest expiry loses, which puts expired entries before live ones: of expiries 300,
      // 100 and 200 the entry with 100 is dropped.
      if (!Entry->Static && !Entry->Deny && (Oldest == nullptr || Entry->Expiry < Oldest->Expiry)) {
        Oldest = Entry;
      }
    }
    if (Oldest == nullptr) {
      return nullptr;
    }
    ArpCacheRemove(Service, Oldest);
  }
  auto *Entry = static_cast<ARP_CACHE_ENTRY *>(AllocateZeroPool(sizeof(ARP_CACHE_ENTRY)));
  if (Entry != nullptr) {
    InsertHeadList(&Service->Cache, &Entry->Link);
    Service->CacheCount++;
  }
  return Entry;
}

// A learned address does not replace a static or deny entry, while a dynamic one gets the new
// address and lifetime. If no entry can be had, the address is simply not cached.
VOID ArpCacheLearn(ARP_SERVICE *Service, const UINT8 *SwAddress, const UINT8 *HwAddress, UINT64 Timeout) {
  ARP_CACHE_ENTRY *Entry = ArpCacheFind(Service, SwAddress, nullptr);
  if (Entry != nullptr && (Entry->Static || Entry->Deny)) {
    return;
  }
  if (Entry == nullptr) {
    // An expired entry for the address is reused rather than left beside.
    LIST_ENTRY *Node;
    // ArpCacheFind hides expired entries, so this search leaves the liveness test out. What it
    // finds is neither static nor deny, as those are always live and were handled above, so the
    // flags need no reset.
    BASE_LIST_FOR_EACH(Node, &Service->Cache) {
      ARP_CACHE_ENTRY *Old = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
      if (Old->HasSw && ArpSwEqual(Old->SwAddress, SwAddress)) {
        Entry = Old;
        break;
      }
    }
  }
  if (Entry == nullptr && (Entry = ArpCacheInsert(Service)) == nullptr) {
    return;
  }
  Entry->HasSw = TRUE;
  Entry->HasHw = TRUE;
  CopyMem(Entry->SwAddress, SwAddress, 4);
  CopyMem(Entry->HwAddress, HwAddress, 6);
  Entry->Expiry = Service->Now + Timeout;
}

ARP_PENDING *ArpPendingFind(ARP_SERVICE *Service, const UINT8 *Target) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Pending) {
    ARP_PENDING *Pending = ContainerOf<&ARP_PENDING::Link>(Node);
    if (ArpSwEqual(Pending->Target, Target)) {
      return Pending;
    }
  }
  return nullptr;
}

// The address is written before the signal, so the woken caller finds its buffer filled. Buffer
// and event belong to the caller and must stay valid until then.
static VOID ArpWaiterFinish(ARP_WAITER *Waiter, const UINT8 *HwAddress) {
  RemoveEntryList(&Waiter->Link);
  CopyMem(Waiter->HwAddress, HwAddress != nullptr ? HwAddress : ArpZeroMac, 6);
  gBS->SignalEvent(Waiter->Event);
  FreePool(Waiter);
}

VOID ArpPendingComplete(ARP_SERVICE *Service, ARP_PENDING *Pending, const UINT8 *HwAddress) {
  RemoveEntryList(&Pending->Link);
  // Learning comes before the wake-up, so a woken caller that asks again can be answered from the
  // cache.
  if (HwAddress != nullptr) {
    ArpCacheLearn(Service, Pending->Target, HwAddress, Pending->EntryTimeout);
  }
  while (!IsListEmpty(&Pending->Waiters)) {
    ArpWaiterFinish(ContainerOf<&ARP_WAITER::Link>(GetFirstNode(&Pending->Waiters)), HwAddress);
  }
  FreePool(Pending);
}

// Ends the waits of one child that match (every one when both are null).
static UINTN ArpInstanceCancel(ARP_INSTANCE *Instance, const UINT8 *Target, EFI_EVENT Event) {
  ARP_SERVICE *Service = Instance->Service;
  UINTN Count = 0;
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Service->Pending) {
    ARP_PENDING *Pending = ContainerOf<&ARP_PENDING::Link>(Node);
    if (Target != nullptr && !ArpSwEqual(Pending->Target, Target)) {
      continue;
    }
    UINTN Removed = 0;
    LIST_ENTRY *WaiterNode;
    LIST_ENTRY *WaiterNext;
    BASE_LIST_FOR_EACH_SAFE(WaiterNode, WaiterNext, &Pending->Waiters) {
      ARP_WAITER *Waiter = ContainerOf<&ARP_WAITER::Link>(WaiterNode);
      // Waiters of other children on the same target are left alone. The count is of waiters, so
      // two requests by this child for one target count as two.
      if (Waiter->Instance == Instance && (Event == nullptr || Waiter->Event == Event)) {
        ArpWaiterFinish(Waiter, nullptr);
        Removed++;
      }
    }
    // An empty waiter list is not enough to stop a resolution: one started without an event never
    // had a waiter and has to go on, so Removed is tested as well.
    Count += Removed;
    // Nobody waits any more: the resolution stops.
    if (IsListEmpty(&Pending->Waiters) && Removed != 0) {
      ArpPendingComplete(Service, Pending, nullptr);
    }
  }
  return Count;
}

// Must be called at TPL_CALLBACK. An unconfigured child has no waiters, since ArpRequest refuses
// it. Cache entries it added and resolutions it started without an event stay with the service.
VOID ArpInstanceReset(ARP_INSTANCE *Instance) {
  if (Instance->Configured) {
    (VOID) ArpInstanceCancel(Instance, nullptr, nullptr);
  }
  Instance->Configured = FALSE;
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ConfigData != nullptr) {
    if (ConfigData->SwAddressLength == 0 || ConfigData->StationAddress == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (ConfigData->SwAddressType != ARP_PROTO_IPV4 || ConfigData->SwAddressLength != 4) {
      return EFI_UNSUPPORTED;
    }
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    if (ConfigData == nullptr) {
      ArpInstanceReset(Instance);
    } else {
      // Repeating the call with the same station address only updates the timings; a different
      // address is refused until a null configuration has reset the child.
      if (Instance->Configured && !ArpSwEqual(Instance->Station, static_cast<UINT8 *>(ConfigData->StationAddress))) {
        return EFI_ACCESS_DENIED;
      }
      CopyMem(Instance->Station, ConfigData->StationAddress, 4);
      // Zero in any of these three fields selects the default. A resolution copies the values when
      // it starts, so a change does not reach one already under way.
      Instance->EntryTimeout = ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
      Instance->RetryCount = ConfigData->RetryCount != 0 ? ConfigData->RetryCount : ARP_DEFAULT_RETRY_COUNT;
      Instance->RetryTimeout = ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : ARP_DEFAULT_RETRY_TIMEOUT;
      Instance->Configured = TRUE;
    }
  }
  NetStackCompletePending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress,
                         UINT32 TimeoutValue, BOOLEAN Overwrite) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  // A deny entry may name either address alone, while a mapping needs both. ArpRequest relies on
  // this when it uses the hardware address of an entry that is not a deny entry.
  if (Instance == nullptr || (TargetSwAddress == nullptr && TargetHwAddress == nullptr) ||
      (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  auto *Hw = static_cast<const UINT8 *>(TargetHwAddress);
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    ARP_SERVICE *Service = Instance->Service;
    // The lookup accepts either address, so an entry that shares only the hardware address also
    // blocks the call unless Overwrite is set.
    ARP_CACHE_ENTRY *Entry = ArpCacheFind(Service, Sw, Hw);
    if (Entry != nullptr && !Overwrite) {
      return EFI_ACCESS_DENIED;
    }
    if (Entry == nullptr && (Entry = ArpCacheInsert(Service)) == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Entry->Deny = DenyFlag;
    Entry->HasSw = Sw != nullptr;
    Entry->HasHw = Hw != nullptr;
    if (Sw != nullptr) {
      CopyMem(Entry->SwAddress, Sw, 4);
    }
    if (Hw != nullptr) {
      CopyMem(Entry->HwAddress, Hw, 6);
    }
    // Zero makes the entry permanent and its Expiry irrelevant. At Now 1000 a value of 500 sets
    // Static to FALSE and Expiry to 1500.
    Entry->Static = TimeoutValue == 0;
    Entry->Expiry = Service->Now + TimeoutValue;
    // Whoever waits for the address has it now.
    ARP_PENDING *Pending = Sw != nullptr && !DenyFlag ? ArpPendingFind(Service, Sw) : nullptr;
    if (Pending != nullptr) {
      ArpPendingComplete(Service, Pending, Hw);
    }
  }
  NetStackCompletePending();
  return EFI_SUCCESS;
}

// Whether the entry matches a lookup: any entry without an address, else
// by the address of the kind asked for.
static BOOLEAN ArpEntryMatches(const ARP_CACHE_ENTRY *Entry, BOOLEAN BySwAddress, const UINT8 *Address) {
  // A null address selects the whole cache, so ArpDelete without one removes static and deny
  // entries too.
  if (Address == nullptr) {
    return TRUE;
  }
  return BySwAddress ? Entry->HasSw && ArpSwEqual(Entry->SwAddress, Address)
                     : Entry->HasHw && ArpHwEqual(Entry->HwAddress, Address);
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength,
                          UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr || (Entries != nullptr && (EntryLength == nullptr || EntryCount == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Address = static_cast<const UINT8 *>(AddressBuffer);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT32 Count = 0;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Cache) {
    ARP_CACHE_ENTRY *Entry = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
    // This pass gives the count for the buffer, and the guard held until return keeps the cache
    // unchanged for the second pass. Refresh happens here, so it stands even if the allocation
    // fails.
    if (ArpEntryLive(Service, Entry) && ArpEntryMatches(Entry, BySwAddress, Address)) {
      Count++;
      if (Refresh && !Entry->Static && !Entry->Deny) {
        Entry->Expiry = Service->Now + Instance->EntryTimeout;
      }
    }
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  const UINT32 Length = sizeof(EFI_ARP_FIND_DATA) + 4 + 6;
  if (EntryLength != nullptr) {
    *EntryLength = Length;
  }
  if (EntryCount != nullptr) {
    *EntryCount = Count;
  }
  // Without Entries the call is a query for length and count. Otherwise the caller gets one pool
  // buffer with all the records and has to free it.
  if (Entries == nullptr) {
    return EFI_SUCCESS;
  }
  // Entries are packed one after the other, each its find data followed by
  // the two addresses.
  VOID *Out = AllocateZeroPool(static_cast<UINTN>(Length) * Count);
  if (Out == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *At = static_cast<UINT8 *>(Out);
  BASE_LIST_FOR_EACH(Node, &Service->Cache) {
    ARP_CACHE_ENTRY *Entry = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
    if (!ArpEntryLive(Service, Entry) || !ArpEntryMatches(Entry, BySwAddress, Address)) {
      continue;
    }
    EFI_ARP_FIND_DATA Data{};
    Data.Size = Length;
    Data.DenyFlag = Entry->Deny;
    Data.StaticFlag = Entry->Static;
    Data.HwAddressType = ARP_HW_ETHERNET;
    Data.SwAddressType = ARP_PROTO_IPV4;
    Data.HwAddressLength = 6;
    Data.SwAddressLength = 4;
    // A record is 22 bytes, 12 of find data plus 4 and 6 of addresses, so the second starts at
    // offset 22, unaligned for its 32-bit Size. The header is therefore built aside and copied.
    CopyMem(At, &Data, sizeof(Data));
    CopyMem(At + sizeof(Data), Entry->SwAddress, 4);
    CopyMem(At + sizeof(Data) + 4, Entry->HwAddress, 6);
    At += Length;
  }
  *Entries = static_cast<EFI_ARP_FIND_DATA *>(Out);
  return EFI_SUCCESS;
}

// Removes the entries of the child's service that Matches selects; Flush
// and Delete differ only in that choice.
template <class Predicate>
static EFI_STATUS ArpCacheRemoveWhere(EFI_ARP_PROTOCOL *This, Predicate Matches) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINTN Count = 0;
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Service->Cache) {
    ARP_CACHE_ENTRY *Entry = ContainerOf<&ARP_CACHE_ENTRY::Link>(Node);
    // Liveness is not tested, so expired entries that match are removed and counted as well.
    if (Matches(Entry)) {
      ArpCacheRemove(Service, Entry);
      Count++;
    }
  }
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer) {
  return ArpCacheRemoveWhere(This, [BySwAddress, AddressBuffer](const ARP_CACHE_ENTRY *Entry) {
    return ArpEntryMatches(Entry, BySwAddress, static_cast<const UINT8 *>(AddressBuffer));
  });
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  return ArpCacheRemoveWhere(This, [](const ARP_CACHE_ENTRY *Entry) { return !Entry->Static && !Entry->Deny; });
}

// Success means that TargetHwAddress is already filled. EFI_NOT_READY means that a resolution is
// under way, and with an event the buffer must stay valid until that event is signalled.
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent,
                             VOID *TargetHwAddress) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr || TargetSwAddress == nullptr || TargetHwAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Target = static_cast<const UINT8 *>(TargetSwAddress);
  auto *Hw = static_cast<UINT8 *>(TargetHwAddress);
  EFI_STATUS Status;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    ARP_SERVICE *Service = Instance->Service;
    static const UINT8 Limited[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ARP_CACHE_ENTRY *Entry = nullptr;
    // Broadcast and multicast targets have known hardware addresses, so they are settled without
    // the cache or a packet.
    if (ArpSwEqual(Target, Limited)) {
      CopyMem(Hw, Service->Broadcast.Addr, 6);
      Status = EFI_SUCCESS;
    } else if ((Target[0] & 0xF0) == 0xE0) {
      // IPv4 multicast puts the low 23 bits of the address behind 01-00-5E. Target bytes E0 81 02
      // 03 give 01-00-5E-01-02-03, because the mask drops the top bit of 81.
      const UINT8 Mac[6] = {0x01, 0x00, 0x5E, static_cast<UINT8>(Target[1] & 0x7F), Target[2], Target[3]};
      CopyMem(Hw, Mac, 6);
      Status = EFI_SUCCESS;
    } else if ((Entry = ArpCacheFind(Service, Target, nullptr)) != nullptr) {
      if (Entry->Deny) {
        return EFI_ACCESS_DENIED;
      }
      CopyMem(Hw, Entry->HwAddress, 6);
      Status = EFI_SUCCESS;
    } else {
      // A later request for the same target joins the resolution and adds at most a waiter; the
      // first requester's station address, retry settings and entry lifetime stay in force.
      ARP_PENDING *Pending = ArpPendingFind(Service, Target);
      BOOLEAN Fresh = Pending == nullptr;
      if (Fresh) {
        Pending = static_cast<ARP_PENDING *>(AllocateZeroPool(sizeof(ARP_PENDING)));
        if (Pending == nullptr) {
          return EFI_OUT_OF_RESOURCES;
        }
        // The settings are copied instead of being reached through the instance, so the resolution
        // can go on after the child is reset or destroyed.
        CopyMem(Pending->Target, Target, 4);
        CopyMem(Pending->Sender, Instance->Station, 4);
        Pending->RetriesLeft = Instance->RetryCount;
        Pending->RetryTimeout = Instance->RetryTimeout;
        // The first packet leaves below, so the first retry is due one timeout later: Now 1000 and
        // a timeout of 50 give 1050.
        Pending->NextTry = Service->Now + Instance->RetryTimeout;
        Pending->EntryTimeout = Instance->EntryTimeout;
        InitializeListHead(&Pending->Waiters);
      }
      // Without an event the caller only starts the resolution and asks
      // again later, so its buffer is not remembered.
      if (ResolvedEvent != nullptr) {
        auto *Waiter = static_cast<ARP_WAITER *>(AllocateZeroPool(sizeof(ARP_WAITER)));
        // A fresh resolution is not linked yet and can simply be freed; an existing one serves
        // earlier requests and stays.
        if (Waiter == nullptr) {
          if (Fresh) {
            FreePool(Pending);
          }
          return EFI_OUT_OF_RESOURCES;
        }
        Waiter->Instance = Instance;
        Waiter->Event = ResolvedEvent;
        Waiter->HwAddress = Hw;
        // The buffer holds zeros during the wait, the same value that a failed or cancelled wait
        // leaves behind.
        ZeroMem(Hw, 6);
        InsertTailList(&Pending->Waiters, &Waiter->Link);
      }
      if (Fresh) {
        InsertTailList(&Service->Pending, &Pending->Link);
        // A request that cannot leave now is sent again at the next retry.
        (VOID) ArpSendPacket(Service, ARP_OPCODE_REQUEST, Service->Broadcast.Addr, Pending->Sender, ArpZeroMac,
                             Pending->Target);
      }
      return EFI_NOT_READY;
    }
    // An answer from the cache is signalled too, so a caller that always
    // waits for its event is never left waiting.
    if (ResolvedEvent != nullptr) {
      gBS->SignalEvent(ResolvedEvent);
    }
  }
  NetStackCompletePending();
  return Status;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr || (TargetSwAddress == nullptr && ResolvedEvent == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    // Cancelled waits are completed rather than dropped: their events are signalled with a zero
    // address. If both target and event are given, a waiter must match both.
    Count = ArpInstanceCancel(Instance, static_cast<const UINT8 *>(TargetSwAddress), ResolvedEvent);
  }
  NetStackCompletePending();
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}
