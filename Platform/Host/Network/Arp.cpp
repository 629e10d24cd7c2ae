// ARP: one cache and one set of pending resolutions per controller, shared
// by the children of the ARP service binding; requests are retried and time
// out, and requests for any configured station address are answered.
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>
#include <map>

// Defaults for children configured with zero time-outs and retry count:
// cache entries live 5 minutes; a request is sent 3 times, 1 second apart.
constexpr UINT64 ARP_DEFAULT_ENTRY_TIMEOUT = 300 * NET_SECOND;
// Does not count the first transmission, so 2 means three requests in all.
constexpr UINT32 ARP_DEFAULT_RETRY_COUNT = 2;
constexpr UINT64 ARP_DEFAULT_RETRY_TIMEOUT = NET_SECOND;
// 8 bytes of fixed fields plus two pairs of a 6-byte MAC and a 4-byte IPv4 address.
constexpr size_t ARP_PACKET = 28;

// One child of the service binding. The station address and time-outs mean something only while
// Configured is true. The object is owned through ArpService::Instances and freed by FreeInstance.
struct ArpInstance {
  NetBox<EFI_ARP_PROTOCOL, ArpInstance> Box;
  NetController *Ctl;
  EFI_HANDLE Handle;
  bool Configured;
  UINT32 Station;
  UINT64 EntryTimeout;
  UINT32 RetryCount;
  UINT64 RetryTimeout;
};

// Someone waiting for an address: a child with an event and a buffer, or the IPv4 path with a
// callback. HwAddress belongs to the caller and has to stay valid until the waiter has ended.
struct ArpWaiter {
  ArpInstance *Instance;  // null for the controller's own IPv4 path
  EFI_EVENT Event;
  UINT8 *HwAddress;
  std::function<void(bool, const HostMac &)> Done;
};

// One resolution in progress. There is at most one per address, and later waiters join it, sharing
// the retry schedule and entry lifetime of whoever came first.
struct ArpPending {
  UINT32 Address;
  UINT32 RetriesLeft;
  UINT64 RetryTimeout;
  UINT64 NextTry;
  UINT64 EntryTimeout;
  UINT32 Sender;
  std::list<ArpWaiter> Waiters;
};

struct ArpEntry {
  HostMac Mac;
  UINT64 Expiry;  // 0: never
  // A denied address makes ArpRequest fail at once, and ArpResolve does not use the entry's MAC.
  bool Deny;
};

struct ArpService {
  std::list<ArpInstance *> Instances;
  std::map<UINT32, ArpEntry> Cache;
  std::list<ArpPending> Pending;
  // May hold an address more than once; ArpRemoveStation takes out one occurrence, so each
  // addition needs its own removal.
  std::vector<UINT32> Stations;
};

namespace {

constexpr UINT32 ARP_SIGNATURE = NetSignature('A', 'R', 'P', 'C');
constexpr UINT32 ARP_BINDING_SIGNATURE = NetSignature('A', 'R', 'P', 'S');

ArpInstance *InstanceOf(EFI_ARP_PROTOCOL *This) { return NetFromProtocol<ArpInstance>(This, ARP_SIGNATURE); }

// The sender MAC is the controller's own in requests and replies alike. TargetMac goes into the
// packet while Dst addresses the frame: a request carries zeros in the first and is broadcast
// through the second.
void SendArp(NetController *Ctl, UINT16 Op, const HostMac &TargetMac, UINT32 TargetIp, UINT32 SenderIp,
             const HostMac &Dst) {
  UINT8 P[ARP_PACKET];
  NetPut16(P, 1);  // Ethernet
  NetPut16(P + 2, NET_ETHERTYPE_IP4);
  P[4] = 6;
  P[5] = 4;
  NetPut16(P + 6, Op);
  std::memcpy(P + 8, Ctl->Wire->Mac().data(), 6);
  NetPut32(P + 14, SenderIp);
  std::memcpy(P + 18, TargetMac.data(), 6);
  NetPut32(P + 24, TargetIp);
  NetSendFrame(Ctl, Dst, NET_ETHERTYPE_ARP, P, sizeof(P));
}

// Ends one waiter: writes the MAC on success, signals its event or calls
// its callback. The buffer is left as the caller filled it on failure.
void Finish(ArpWaiter &W, bool Resolved, const HostMac &Mac) {
  // The buffer is filled before the event is signalled, so the notified code finds the MAC there.
  if (Resolved && W.HwAddress) std::memcpy(W.HwAddress, Mac.data(), 6);
  if (W.Event) NetBs()->SignalEvent(W.Event);
  if (W.Done) W.Done(Resolved, Mac);
}

void Resolved(NetController *Ctl, UINT32 Address, const HostMac &Mac) {
  ArpService *S = Ctl->Arp.get();
  auto It =
      std::find_if(S->Pending.begin(), S->Pending.end(), [&](const ArpPending &P) { return P.Address == Address; });
  // An address nobody is resolving is ignored, and nothing is added to the cache for it here.
  if (It == S->Pending.end()) return;
  std::list<ArpWaiter> Waiters;
  // The waiters are moved out and the pending entry erased before any callback runs, because a
  // callback may start another resolution and change the list.
  Waiters.swap(It->Waiters);
  S->Cache[Address] = {Mac, NetNow() + It->EntryTimeout, false};
  S->Pending.erase(It);
  for (ArpWaiter &W : Waiters) Finish(W, true, Mac);
}

// Covers the stations of configured children as well as those added for the controller itself.
bool IsStation(NetController *Ctl, UINT32 Address) {
  ArpService *S = Ctl->Arp.get();
  for (ArpInstance *I : S->Instances)
    if (I->Configured && I->Station == Address) return true;
  return std::find(S->Stations.begin(), S->Stations.end(), Address) != S->Stations.end();
}

// Starts (or joins) the resolution of Address; the caller has checked the
// cache.
void StartRequest(NetController *Ctl, UINT32 Address, ArpWaiter Waiter, UINT32 RetryCount, UINT64 RetryTimeout,
                  UINT64 EntryTimeout, UINT32 Sender) {
  ArpService *S = Ctl->Arp.get();
  auto It =
      std::find_if(S->Pending.begin(), S->Pending.end(), [&](const ArpPending &P) { return P.Address == Address; });
  // Only the first request for an address sends a packet; joining one neither sends again nor
  // restarts its timer.
  if (It == S->Pending.end()) {
    S->Pending.push_back({Address, RetryCount, RetryTimeout, NetNow() + RetryTimeout, EntryTimeout, Sender, {}});
    It = std::prev(S->Pending.end());
    SendArp(Ctl, 1, HostMac{}, Address, Sender, NetBroadcastMac);
  }
  // A caller with neither event nor callback is not recorded. The request still goes out, and the
  // caller can find the answer in the cache by asking again.
  if (Waiter.Event || Waiter.Done) It->Waiters.push_back(std::move(Waiter));
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData);

// Cancels the waiters of Instance that match; returns how many ended.
size_t CancelWaiters(ArpInstance *Instance, const UINT32 *Address, EFI_EVENT Event) {
  ArpService *S = Instance->Ctl->Arp.get();
  std::list<ArpWaiter> Ended;
  for (auto P = S->Pending.begin(); P != S->Pending.end();) {
    if (Address && P->Address != *Address) {
      ++P;
      continue;
    }
    for (auto W = P->Waiters.begin(); W != P->Waiters.end();) {
      if (W->Instance == Instance && (!Event || W->Event == Event)) {
        // Fetched before the splice, since afterwards W belongs to the Ended list and stepping it
        // would leave this one.
        auto Next = std::next(W);
        Ended.splice(Ended.end(), P->Waiters, W);
        W = Next;
      } else {
        ++W;
      }
    }
    // A resolution nobody waits for any more stops retrying.
    P = P->Waiters.empty() ? S->Pending.erase(P) : std::next(P);
  }
  // Waiters are ended only after the walk, because their callbacks may change the pending list.
  for (ArpWaiter &W : Ended) Finish(W, false, HostMac{});
  return Ended.size();
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData) {
  ArpInstance *I = InstanceOf(This);
  if (!I) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!ConfigData) {
    // Resetting a child fails its own requests but leaves the cache alone, as other children share
    // it.
    if (I->Configured) CancelWaiters(I, nullptr, nullptr);
    I->Configured = false;
    NetFlushNotifications();
    return EFI_SUCCESS;
  }
  if (ConfigData->SwAddressType != NET_ETHERTYPE_IP4 || ConfigData->SwAddressLength != 4 || !ConfigData->StationAddress)
    return EFI_INVALID_PARAMETER;
  UINT32 Station = NetGet32(static_cast<const UINT8 *>(ConfigData->StationAddress));
  // A station address can be changed only after a reset with null data. Configuring the same
  // address again is allowed and updates the time-outs for later requests.
  if (I->Configured && I->Station != Station) return EFI_ACCESS_DENIED;
  I->Station = Station;
  I->EntryTimeout = ConfigData->EntryTimeOut ? ConfigData->EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
  I->RetryCount = ConfigData->RetryCount ? ConfigData->RetryCount : ARP_DEFAULT_RETRY_COUNT;
  I->RetryTimeout = ConfigData->RetryTimeOut ? ConfigData->RetryTimeOut : ARP_DEFAULT_RETRY_TIMEOUT;
  I->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress,
                         UINT32 TimeoutValue, BOOLEAN Overwrite) {
  ArpInstance *I = InstanceOf(This);
  if (!I || !TargetSwAddress || (!DenyFlag && !TargetHwAddress)) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!I->Configured) return EFI_NOT_STARTED;
  UINT32 Address = NetGet32(static_cast<const UINT8 *>(TargetSwAddress));
  ArpService *S = I->Ctl->Arp.get();
  if (S->Cache.count(Address) && !Overwrite) return EFI_ACCESS_DENIED;
  ArpEntry E{};
  if (TargetHwAddress) std::memcpy(E.Mac.data(), TargetHwAddress, 6);
  // A zero time-out makes the entry permanent; ArpFlush and ArpTick both recognise such entries by
  // Expiry 0.
  E.Expiry = TimeoutValue ? NetNow() + TimeoutValue : 0;
  E.Deny = DenyFlag;
  S->Cache[Address] = E;
  if (!DenyFlag) Resolved(I->Ctl, Address, E.Mac);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength,
                          UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  ArpInstance *I = InstanceOf(This);
  if (!I || (!EntryLength && !EntryCount && !Entries)) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!I->Configured) return EFI_NOT_STARTED;
  ArpService *S = I->Ctl->Arp.get();
  // Pointers into the map stay valid because nothing is inserted or erased while they are used.
  std::vector<std::pair<UINT32, ArpEntry *>> Found;
  for (auto &[Address, E] : S->Cache) {
    // Without an address, every entry matches. A MAC can match several entries.
    if (AddressBuffer) {
      bool Match = BySwAddress ? NetGet32(static_cast<const UINT8 *>(AddressBuffer)) == Address
                               : std::memcmp(AddressBuffer, E.Mac.data(), 6) == 0;
      if (!Match) continue;
    }
    Found.push_back({Address, &E});
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  const UINT32 Size = sizeof(EFI_ARP_FIND_DATA) + 4 + 6;
  if (EntryLength) *EntryLength = Size;
  if (EntryCount) *EntryCount = static_cast<UINT32>(Found.size());
  if (Refresh)
    for (auto &F : Found)
      if (F.second->Expiry) F.second->Expiry = NetNow() + I->EntryTimeout;
  if (!Entries) return EFI_SUCCESS;
  VOID *Buffer = nullptr;
  // The caller receives one pool block holding all entries back to back and has to free it.
  if (EFI_ERROR(NetBs()->AllocatePool(EfiBootServicesData, Size * Found.size(), &Buffer))) return EFI_OUT_OF_RESOURCES;
  auto *P = static_cast<UINT8 *>(Buffer);
  for (auto &[Address, E] : Found) {
    EFI_ARP_FIND_DATA D{Size, E->Deny, static_cast<BOOLEAN>(E->Expiry == 0), 1, NET_ETHERTYPE_IP4, 6, 4};
    // Copied rather than assigned, because records are packed: with a 12-byte header each takes 22
    // bytes, so the second starts at an offset that is not a multiple of 4.
    std::memcpy(P, &D, sizeof(D));
    NetPut32(P + sizeof(D), Address);
    std::memcpy(P + sizeof(D) + 4, E->Mac.data(), 6);
    P += Size;
  }
  *Entries = static_cast<EFI_ARP_FIND_DATA *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer) {
  ArpInstance *I = InstanceOf(This);
  if (!I) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!I->Configured) return EFI_NOT_STARTED;
  ArpService *S = I->Ctl->Arp.get();
  size_t Before = S->Cache.size();
  // Without an address this clears the whole cache, permanent and denied entries included.
  std::erase_if(S->Cache, [&](const auto &Item) {
    if (!AddressBuffer) return true;
    return BySwAddress ? NetGet32(static_cast<const UINT8 *>(AddressBuffer)) == Item.first
                       : std::memcmp(AddressBuffer, Item.second.Mac.data(), 6) == 0;
  });
  return S->Cache.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  ArpInstance *I = InstanceOf(This);
  if (!I) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!I->Configured) return EFI_NOT_STARTED;
  ArpService *S = I->Ctl->Arp.get();
  bool Any = false;
  // Removes only entries that can expire, unlike ArpDelete; the result tells whether there were
  // any.
  std::erase_if(S->Cache, [&](const auto &Item) {
    bool Dynamic = Item.second.Expiry != 0;
    Any |= Dynamic;
    return Dynamic;
  });
  return Any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent,
                             VOID *TargetHwAddress) {
  ArpInstance *I = InstanceOf(This);
  if (!I || !TargetHwAddress) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!I->Configured) return EFI_NOT_STARTED;
  // No address means broadcast, which is answered at once without touching the cache.
  UINT32 Address = TargetSwAddress ? NetGet32(static_cast<const UINT8 *>(TargetSwAddress)) : 0xffffffff;
  if (Address == 0xffffffff) {
    std::memcpy(TargetHwAddress, NetBroadcastMac.data(), 6);
    return EFI_SUCCESS;
  }
  ArpService *S = I->Ctl->Arp.get();
  auto It = S->Cache.find(Address);
  if (It != S->Cache.end()) {
    if (It->second.Deny) return EFI_ACCESS_DENIED;
    std::memcpy(TargetHwAddress, It->second.Mac.data(), 6);
    return EFI_SUCCESS;
  }
  StartRequest(I->Ctl, Address, {I, ResolvedEvent, static_cast<UINT8 *>(TargetHwAddress), {}}, I->RetryCount,
               I->RetryTimeout, I->EntryTimeout, I->Station);
  // Not a failure: the buffer is filled and the event signalled later, by ArpInput or ArpAdd. When
  // retries run out or the request is cancelled, the event is signalled with the buffer unchanged.
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent) {
  ArpInstance *I = InstanceOf(This);
  if (!I) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!I->Configured) return EFI_NOT_STARTED;
  // The 0 is never matched against, since a null pointer is passed on in that case.
  UINT32 Address = TargetSwAddress ? NetGet32(static_cast<const UINT8 *>(TargetSwAddress)) : 0;
  size_t Ended = CancelWaiters(I, TargetSwAddress ? &Address : nullptr, ResolvedEvent);
  NetFlushNotifications();
  return Ended ? EFI_SUCCESS : EFI_NOT_FOUND;
}

NetController *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return NetFromProtocol<NetController>(This, ARP_BINDING_SIGNATURE);
}

EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  auto *I = new ArpInstance{};
  I->Box.Signature = ARP_SIGNATURE;
  I->Box.Self = I;
  I->Ctl = Ctl;
  EFI_ARP_PROTOCOL &P = I->Box.Protocol;
  P.Configure = ArpConfigure;
  P.Add = ArpAdd;
  P.Find = ArpFind;
  P.Delete = ArpDelete;
  P.Flush = ArpFlush;
  P.Request = ArpRequest;
  P.Cancel = ArpCancel;
  EFI_STATUS Status = NetBs()->InstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (EFI_ERROR(Status)) {
    // The instance is not in the list yet and has no waiters, so a plain delete is enough.
    delete I;
    return Status;
  }
  // Read back after the install, which creates a handle when the caller passed a null one.
  // ArpDestroyChild finds the child by it.
  I->Handle = *ChildHandle;
  NetTplGuard Guard;
  Ctl->Arp->Instances.push_back(I);
  return EFI_SUCCESS;
}

void FreeInstance(ArpInstance *I) {
  // Has to come first: waiters hold a pointer to this instance, and none may remain once it is
  // deleted. The protocol must already be uninstalled by the caller.
  CancelWaiters(I, nullptr, nullptr);
  I->Ctl->Arp->Instances.remove(I);
  I->Box.Signature = 0;
  delete I;
}

EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  auto &List = Ctl->Arp->Instances;
  auto It = std::find_if(List.begin(), List.end(), [&](ArpInstance *I) { return I->Handle == ChildHandle; });
  if (It == List.end()) return EFI_UNSUPPORTED;
  ArpInstance *I = *It;
  EFI_STATUS Status = NetBs()->UninstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, &I->Box.Protocol);
  // If the interface cannot be removed it may still be in use, so the child stays alive and
  // listed.
  if (EFI_ERROR(Status)) return Status;
  FreeInstance(I);
  NetFlushNotifications();
  return EFI_SUCCESS;
}

}  // namespace

void ArpServiceDeleter::operator()(ArpService *Service) const { delete Service; }

void ArpInstallBinding(NetController *Ctl) {
  Ctl->Arp.reset(new ArpService());
  Ctl->ArpBinding.Protocol.CreateChild = ArpCreateChild;
  Ctl->ArpBinding.Protocol.DestroyChild = ArpDestroyChild;
  Ctl->ArpBinding.Signature = ARP_BINDING_SIGNATURE;
  Ctl->ArpBinding.Self = Ctl;
}

// Learns from requests and replies alike, then answers requests for our addresses. Packets of
// another format or operation only raise the malformed counter.
void ArpInput(NetController *Ctl, const UINT8 *P, size_t Length) {
  // Only Ethernet/IPv4 ARP of the full length is looked at.
  if (Length < ARP_PACKET || NetGet16(P) != 1 || NetGet16(P + 2) != NET_ETHERTYPE_IP4 || P[4] != 6 || P[5] != 4) {
    ++Ctl->Stats.RxMalformed;
    return;
  }
  UINT16 Op = NetGet16(P + 6);
  if (Op != 1 && Op != 2) {
    ++Ctl->Stats.RxMalformed;
    return;
  }
  HostMac SenderMac;
  std::memcpy(SenderMac.data(), P + 8, 6);
  UINT32 SenderIp = NetGet32(P + 14);
  UINT32 TargetIp = NetGet32(P + 24);
  ArpService *S = Ctl->Arp.get();
  // A sender address of 0 is an address probe: there is nothing to learn from it, but it is still
  // answered below.
  if (SenderIp != 0) {
    auto It = S->Cache.find(SenderIp);
    if (It != S->Cache.end() && !It->second.Deny && It->second.Expiry != 0) {
      // Only the MAC is updated; the entry's lifetime is not extended. Permanent and denied
      // entries are not changed here.
      It->second.Mac = SenderMac;
    } else if (It == S->Cache.end() && IsStation(Ctl, TargetIp)) {
      // Someone resolving us will talk to us next: learn it now.
      S->Cache[SenderIp] = {SenderMac, NetNow() + ARP_DEFAULT_ENTRY_TIMEOUT, false};
    }
    // A request sent by the awaited address ends the wait just as a reply does.
    Resolved(Ctl, SenderIp, SenderMac);
  }
  // The reply swaps the roles: the address asked for becomes the sender, and the frame goes
  // straight to the asking station.
  if (Op == 1 && IsStation(Ctl, TargetIp)) SendArp(Ctl, 2, SenderMac, SenderIp, TargetIp, SenderMac);
}

// Expires cache entries and drives the retries. With 2 retries 1 second apart and timely ticks,
// requests go out at 0, 1 and 2 seconds, and the waiters fail at 3 seconds.
void ArpTick(NetController *Ctl) {
  ArpService *S = Ctl->Arp.get();
  UINT64 Now = NetNow();
  std::erase_if(S->Cache, [Now](const auto &Item) { return Item.second.Expiry != 0 && Item.second.Expiry <= Now; });
  for (auto P = S->Pending.begin(); P != S->Pending.end();) {
    if (P->NextTry > Now) {
      ++P;
      continue;
    }
    if (P->RetriesLeft > 0) {
      --P->RetriesLeft;
      // Counted from now, not from the missed time, so a late tick does not cause a burst. It also
      // keeps a restarted walk from sending the same request twice.
      P->NextTry = Now + P->RetryTimeout;
      SendArp(Ctl, 1, HostMac{}, P->Address, P->Sender, NetBroadcastMac);
      ++P;
      continue;
    }
    std::list<ArpWaiter> Waiters;
    // Detached and erased before the callbacks, for the same reason as in Resolved.
    Waiters.swap(P->Waiters);
    P = S->Pending.erase(P);
    for (ArpWaiter &W : Waiters) Finish(W, false, HostMac{});
    // The list may have changed under the callbacks; start over.
    P = S->Pending.begin();
  }
}

void ArpDestroyAll(NetController *Ctl) {
  while (!Ctl->Arp->Instances.empty()) {
    ArpInstance *I = Ctl->Arp->Instances.front();
    (void)NetBs()->UninstallProtocolInterface(I->Handle, &gEfiArpProtocolGuid, &I->Box.Protocol);
    // Takes the instance off the list, which is what ends this loop.
    FreeInstance(I);
  }
  // What is left belongs to the IPv4 path and is dropped without calling its callbacks.
  Ctl->Arp->Pending.clear();
}

void ArpAddStation(NetController *Ctl, UINT32 Address) { Ctl->Arp->Stations.push_back(Address); }

void ArpRemoveStation(NetController *Ctl, UINT32 Address) {
  auto &V = Ctl->Arp->Stations;
  auto It = std::find(V.begin(), V.end(), Address);
  if (It != V.end()) V.erase(It);
}

// Returns true with Mac filled from the cache, in which case Done is not called. Otherwise it
// returns false and Done runs later with the outcome, unless ArpDestroyAll drops the request
// first.
bool ArpResolve(NetController *Ctl, UINT32 Address, UINT32 Sender, HostMac *Mac,
                std::function<void(bool, const HostMac &)> Done) {
  ArpService *S = Ctl->Arp.get();
  auto It = S->Cache.find(Address);
  if (It != S->Cache.end() && !It->second.Deny) {
    *Mac = It->second.Mac;
    return true;
  }
  // The null instance keeps a child's cancel or reset from ending this waiter.
  StartRequest(Ctl, Address, {nullptr, nullptr, nullptr, std::move(Done)}, ARP_DEFAULT_RETRY_COUNT,
               ARP_DEFAULT_RETRY_TIMEOUT, ARP_DEFAULT_ENTRY_TIMEOUT, Sender);
  return false;
}
