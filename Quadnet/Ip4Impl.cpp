// The service timer and lookups, and the children's configuration members.
#include "Ip4Impl.h"

#include <Library/DpcLib.h>

#include "Ip4Icmp.h"
#include "Ip4Option.h"
#include "Ip4Output.h"

// Implements the EFI_IP4_PROTOCOL members of a child on top of the service it shares with other
// children. Ip4Configure binds the child to a link interface and a route table; transmit, cancel,
// group and route calls are refused until then, and also while a default-address child still waits
// for its address. Ip4Transmit wraps the caller's data in a packet whose release callback
// completes the token, and Ip4Receive queues its token for InstanceDeliver. Explicit cancels and
// transmit timeouts both mark wraps first and withdraw their frames in a second pass.
EFI_IP4_ICMP_TYPE mIp4SupportedIcmp[IP4_ICMP_TYPE_COUNT] = {
    {0, 0},  {3, 0},  {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7},  {3, 8},  {3, 9},  {3, 10},
    {3, 11}, {3, 12}, {4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0},
};

// The interface's own address is tested first, so it wins over a broadcast match. Any other
// address, a multicast group included, comes back as CAST_NONE; callers that care about multicast
// must check the address class themselves.
INTN NetCastClassify(UINT32 Address, const IP4_LINK_INTERFACE *Interface) {
  if (Address == Interface->Address) {
    return CAST_LOCAL_HOST;
  }
  if (Address == Interface->SubnetBroadcast) {
    return CAST_SUBNET_BROADCAST;
  }
  if (Address == Interface->NetBroadcast) {
    return CAST_NET_BROADCAST;
  }
  return CAST_NONE;
}

IP4_LINK_INTERFACE *InterfaceFindByAddress(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (Interface->Configured && Interface->Address == Address) {
      return Interface;
    }
  }
  return nullptr;
}

IP4_LINK_INTERFACE *InterfaceFindByNet(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (Interface->Configured && ((Address ^ Interface->Address) & Interface->SubnetMask) == 0) {
      return Interface;
    }
  }
  return nullptr;
}

// Both address and mask must match, because children share an interface only when their whole
// station setting is the same.
IP4_LINK_INTERFACE *InterfaceFindStation(IP4_SERVICE_CONTEXT *Service, UINT32 Address, UINT32 Mask) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
    auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
    if (Interface->Configured && Interface->Address == Address && Interface->SubnetMask == Mask) {
      return Interface;
    }
  }
  return nullptr;
}

VOID EFIAPI ServiceTimerTick(EFI_EVENT, VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  // Kept before the refresh below, so that a change from no media to media can be seen.
  BOOLEAN OldMedia = Service->MediaPresent;
  PacketTimerTick(Service);
  IgmpTick(Service);

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &SnpMode);
  // Other failures may leave SnpMode unfilled, so the last known media state is kept then.
  if (Status == EFI_SUCCESS || Status == EFI_NOT_STARTED) {
    Service->MediaPresent = SnpMode.MediaPresent;
    // Only the arrival of media starts a reconfiguration; losing it just updates the flag. The
    // event exists only once a child has asked for the default address.
    if (!OldMedia && Service->MediaPresent && Service->ReconfigureEvent != nullptr) {
      gBS->SignalEvent(Service->ReconfigureEvent);
      (VOID) DispatchDeferred();
    }
  }
}

VOID EFIAPI ServiceReconfigure(VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  // Only states above unstarted are moved back; a lower one is left as it is.
  if (Service->State > IP4_SERVICE_UNSTARTED) {
    Service->State = IP4_SERVICE_UNSTARTED;
  }
  // Set before StartAutoConfig runs, so that the flag is already visible to it.
  Service->ReconfigurePending = TRUE;
  (VOID) StartAutoConfig(Service);
}

// The event notifies at TPL_NOTIFY, so the work is queued to run at TPL_CALLBACK, the level at
// which the protocol members guard the same state.
VOID EFIAPI ServiceReconfigureEvent(EFI_EVENT, VOID *Context) {
  (VOID) QueueDeferred(TPL_CALLBACK, ServiceReconfigure, Context);
}

static EFI_STATUS EFIAPI Ip4GetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                        EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                        EFI_SIMPLE_NETWORK_MODE *SnpModeData);
static EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData);
static EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                                   EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress);

static const EFI_IP4_PROTOCOL mIp4ProtocolTemplate = {Ip4GetModeData, Ip4Configure, Ip4Groups, Ip4Routes,
                                                      Ip4Transmit,    Ip4Receive,   Ip4Cancel, Ip4Poll};

// Zeroing leaves the pointers null, which is what InstanceClean tests before releasing anything.
// The list heads must be initialised afterwards, since a zeroed head is not a valid empty list.
VOID InstanceInit(IP4_SERVICE_CONTEXT *Service, IP4_CHILD_INSTANCE *Instance) {
  ZeroMem(Instance, sizeof(*Instance));
  Instance->Signature = IP4_PROTOCOL_SIGNATURE;
  Instance->Ip4Protocol = mIp4ProtocolTemplate;
  Instance->State = IP4_STATE_UNCONFIGED;
  Instance->Service = Service;
  InitializeListHead(&Instance->ChildLink);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->InterfaceLink);
  TokenMapInit(&Instance->RxTokens);
  TokenMapInit(&Instance->TxTokens);
}

// Undoes a configuration in dependency order: tokens first, since their frames use the interface,
// then groups, the interface, and the routes. An error in the first two steps returns with the
// interface and route tables still attached.
EFI_STATUS InstanceClean(IP4_CHILD_INSTANCE *Instance) {
  if (EFI_ERROR(InstanceCancel(Instance, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(GroupsUpdate(Instance, FALSE, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Interface != nullptr) {
    RemoveEntryList(&Instance->InterfaceLink);
    InitializeListHead(&Instance->InterfaceLink);
    // The open made by InstanceConfigure is closed while this child still holds its interface
    // reference; the release below may be the last one.
    if (Interface->Arp != nullptr) {
      gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, gIp4DriverBinding.DriverBindingHandle,
                         Instance->Handle);
    }
    (VOID) LinkInterfaceRelease(Interface, Instance);
    Instance->Interface = nullptr;
  }
  if (Instance->RouteTable != nullptr) {
    // The child holds a separate reference on the chained default table, and Next has to be read
    // before its own table is released.
    if (Instance->RouteTable->Next != nullptr) {
      RouteTableRelease(Instance->RouteTable->Next);
    }
    RouteTableRelease(Instance->RouteTable);
    Instance->RouteTable = nullptr;
  }
  if (Instance->ExportedRoutes != nullptr) {
    FreePool(Instance->ExportedRoutes);
    Instance->ExportedRoutes = nullptr;
  }
  Instance->ExportedRouteCount = 0;
  if (Instance->Groups != nullptr) {
    FreePool(Instance->Groups);
    Instance->Groups = nullptr;
  }
  Instance->GroupCount = 0;
  TokenMapClean(&Instance->RxTokens);
  TokenMapClean(&Instance->TxTokens);
  // Comes after the cancel, because completing transmits through TxWrapFree can park a wrap as the
  // spare.
  InstanceFreeSpare(Instance);
  return EFI_SUCCESS;
}

VOID InstanceFreeSpare(IP4_CHILD_INSTANCE *Instance) {
  if (Instance->SpareTxWrap != nullptr) {
    FreePool(Instance->SpareTxWrap);
    Instance->SpareTxWrap = nullptr;
  }
}

BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) {
    return Address == 0;
  }
  // Ip4MaskLength returns IP4_MASK_NUM for a mask whose one bits are not contiguous.
  if (Ip4MaskLength(Mask) == IP4_MASK_NUM || Ip4AddressClass(Address) > IP4_ADDR_CLASSC) {
    return FALSE;
  }
  if ((Address & ~Mask) == 0 || (Address | ~Mask) == Address) {
    return FALSE;
  }
  return TRUE;
}

// Whether a configured child waits for the default address.
static BOOLEAN InstanceNoMapping(const IP4_CHILD_INSTANCE *Instance) {
  return Instance->ConfigData.UseDefaultAddress && Instance->Interface != nullptr && !Instance->Interface->Configured;
}

static EFI_STATUS EFIAPI Ip4GetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                        EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                        EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(const_cast<EFI_IP4_PROTOCOL *>(This));
  IP4_SERVICE_CONTEXT *Service = Instance->Service;
  if (Ip4ModeData != nullptr) {
    ZeroMem(Ip4ModeData, sizeof(*Ip4ModeData));
    // Started and configured differ for a child that waits for the default address: it is started,
    // but IsConfigured stays false until the interface has an address.
    Ip4ModeData->IsStarted = Instance->State == IP4_STATE_CONFIGED;
    Ip4ModeData->MaxPacketSize = Service->MaxPacketSize;
    Ip4ModeData->ConfigData = Instance->ConfigData;
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = Instance->GroupCount;
    // This is the instance's own array, not a copy: the next join replaces and frees it, and
    // leaving the last group frees it too.
    Ip4ModeData->GroupTable = Instance->Groups;
    Ip4ModeData->IcmpTypeCount = IP4_ICMP_TYPE_COUNT;
    Ip4ModeData->IcmpTypeList = mIp4SupportedIcmp;
    if (Ip4ModeData->IsStarted) {
      // The interface's values replace the ones in ConfigData, because a default-address child did
      // not supply them itself.
      Ip4ModeData->ConfigData.StationAddress = Ip4AddressFromHost(Instance->Interface->Address);
      Ip4ModeData->ConfigData.SubnetMask = Ip4AddressFromHost(Instance->Interface->SubnetMask);
      Ip4ModeData->IsConfigured = Instance->Interface->Configured;
      EFI_STATUS Status = RouteTableExport(Instance);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Ip4ModeData->RouteTable = Instance->ExportedRoutes;
      Ip4ModeData->RouteCount = Instance->ExportedRouteCount;
    }
  }
  return Service->Mnp->GetModeData(Service->Mnp, MnpConfigData, SnpModeData);
}

// Gives back what InstanceConfigure took before a later step failed.
static VOID InstanceConfigureUndo(IP4_CHILD_INSTANCE *Instance, IP4_LINK_INTERFACE *Interface, BOOLEAN Chained) {
  // Interface is null when the failure came before the child took a reference on one.
  if (Interface != nullptr) {
    (VOID) LinkInterfaceRelease(Interface, Instance);
  }
  // Chained is set only after the default table's reference was taken, so Next is valid here and
  // must be released before the table that points to it is gone.
  if (Chained) {
    RouteTableRelease(Instance->RouteTable->Next);
  }
  RouteTableRelease(Instance->RouteTable);
  Instance->RouteTable = nullptr;
}

static EFI_STATUS InstanceConfigure(IP4_CHILD_INSTANCE *Instance, const EFI_IP4_CONFIG_DATA *Config) {
  IP4_SERVICE_CONTEXT *Service = Instance->Service;
  // A configured child keeps its interface and routes. Outstanding tokens are cancelled first, as
  // they were issued under the old settings, and then the parameters are replaced. Ip4Configure
  // has already made sure that the address choice is unchanged.
  if (Instance->State == IP4_STATE_CONFIGED) {
    if (EFI_ERROR(InstanceCancel(Instance, nullptr))) {
      return EFI_DEVICE_ERROR;
    }
    Instance->ConfigData = *Config;
    return EFI_SUCCESS;
  }

  Instance->RouteTable = RouteTableCreate();
  if (Instance->RouteTable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Address = Ip4AddressToHost(Config->StationAddress);
  UINT32 Mask = Ip4AddressToHost(Config->SubnetMask);
  IP4_LINK_INTERFACE *Interface = nullptr;
  BOOLEAN Chained = FALSE;
  EFI_STATUS Status;

  if (!Config->UseDefaultAddress) {
    Interface = InterfaceFindStation(Service, Address, Mask);
    if (Interface != nullptr) {
      // Each child sharing the interface holds one reference, which LinkInterfaceRelease gives
      // back.
      Interface->RefCnt++;
    } else {
      Interface = LinkInterfaceCreate(Service->Mnp, Service->ControllerHandle, Service->ImageHandle);
      if (Interface == nullptr) {
        InstanceConfigureUndo(Instance, nullptr, FALSE);
        return EFI_OUT_OF_RESOURCES;
      }
      // A new interface enters the service's list only after this succeeds, so lookups do not find
      // one without its address.
      if (EFI_ERROR(LinkInterfaceSetAddress(Interface, Address, Mask))) {
        InstanceConfigureUndo(Instance, Interface, FALSE);
        return EFI_DEVICE_ERROR;
      }
      InsertTailList(&Service->Interfaces, &Interface->Link);
    }
    (VOID) RouteAdd(Instance->RouteTable, Address, Mask, 0);
  } else {
    // Only an event this call creates is closed again on its failure: other
    // children may already rely on one made earlier.
    BOOLEAN CreatedEvent = FALSE;
    // The default interface and route table are used without a null check further down, so they
    // must exist before going on.
    if (!DefaultInterfaceEnsure(Service)) {
      InstanceConfigureUndo(Instance, nullptr, FALSE);
      return EFI_OUT_OF_RESOURCES;
    }
    // Only the first default-address child starts the configuration; later ones join whatever is
    // already running or finished.
    if (Service->State == IP4_SERVICE_UNSTARTED) {
      if (Service->ReconfigureEvent == nullptr) {
        Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ServiceReconfigureEvent, Service,
                                  &Service->ReconfigureEvent);
        if (EFI_ERROR(Status)) {
          Service->ReconfigureEvent = nullptr;
          InstanceConfigureUndo(Instance, nullptr, FALSE);
          return Status;
        }
        CreatedEvent = TRUE;
      }
      // Started after the event exists, so that a later return of media can trigger
      // ServiceReconfigure.
      Status = StartAutoConfig(Service);
      if (EFI_ERROR(Status)) {
        if (CreatedEvent) {
          gBS->CloseEvent(Service->ReconfigureEvent);
          Service->ReconfigureEvent = nullptr;
        }
        InstanceConfigureUndo(Instance, nullptr, FALSE);
        return Status;
      }
    }
    Interface = Service->DefaultInterface;
    Interface->RefCnt++;
    // The chained table is shared by the default-address children, so each one takes its own
    // reference and drops it through Next in InstanceClean or the undo.
    Service->DefaultRouteTable->RefCnt++;
    Instance->RouteTable->Next = Service->DefaultRouteTable;
    Chained = TRUE;
  }

  if (Interface->ArpChild != nullptr) {
    EFI_ARP_PROTOCOL *Arp = nullptr;
    // Opening BY_CHILD_CONTROLLER records in the handle database that this child uses the ARP
    // child. InstanceClean closes it with the same agent and controller handles.
    Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp),
                               gIp4DriverBinding.DriverBindingHandle, Instance->Handle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      InstanceConfigureUndo(Instance, Interface, Chained);
      return Status;
    }
  }
  // From here on nothing fails, so the instance is changed only once all resources are held.
  Instance->Interface = Interface;
  InsertTailList(&Interface->IpInstances, &Instance->InterfaceLink);
  Instance->ConfigData = *Config;
  Instance->State = IP4_STATE_CONFIGED;
  // The child is configured all the same; EFI_NO_MAPPING tells the caller that the address is
  // still to come.
  if (Config->UseDefaultAddress && !Interface->Configured) {
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  IP4_SERVICE_CONTEXT *Service = Instance->Service;
  EFI_STATUS Status;
  // A null configuration resets the child: tokens, groups, interface and routes are given up.
  if (IpConfigData == nullptr) {
    Status = InstanceClean(Instance);
    if (Instance->State == IP4_STATE_CONFIGED) {
      Instance->State = IP4_STATE_UNCONFIGED;
    }
    (VOID) ServiceMnpConfigure(Service, FALSE);
    return Status;
  }

  UINT32 Address = Ip4AddressToHost(IpConfigData->StationAddress);
  UINT32 Mask = Ip4AddressToHost(IpConfigData->SubnetMask);
  // The addresses are ignored when the default address is asked for, so they are checked only
  // otherwise.
  if (!IpConfigData->UseDefaultAddress && !StationAddressValid(Address, Mask)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->State == IP4_STATE_CONFIGED) {
    const EFI_IP4_CONFIG_DATA &Old = Instance->ConfigData;
    // Changing the station address, the mask or the use of the default address requires a reset
    // first; other parameters may change in place.
    if (Old.UseDefaultAddress != IpConfigData->UseDefaultAddress ||
        (!IpConfigData->UseDefaultAddress &&
         (Ip4AddressToHost(Old.StationAddress) != Address || Ip4AddressToHost(Old.SubnetMask) != Mask))) {
      return EFI_ALREADY_STARTED;
    }
    if (InstanceNoMapping(Instance)) {
      return EFI_NO_MAPPING;
    }
  }
  Status = InstanceConfigure(Instance, IpConfigData);
  (VOID) ServiceMnpConfigure(Service, FALSE);
  return Status;
}

static EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                                   EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State != IP4_STATE_CONFIGED) {
    return EFI_NOT_STARTED;
  }
  if (InstanceNoMapping(Instance)) {
    return EFI_NO_MAPPING;
  }
  UINT32 Dest = Ip4AddressToHost(*SubnetAddress);
  UINT32 Netmask = Ip4AddressToHost(*SubnetMask);
  UINT32 Nexthop = Ip4AddressToHost(*GatewayAddress);
  // The mask must be contiguous, or it has no prefix length.
  if (Ip4MaskLength(Netmask) == IP4_MASK_NUM) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Nexthop != 0 && ((((Interface->Address ^ Nexthop) & Interface->SubnetMask) != 0) ||
                       NetCastClassify(Nexthop, Interface) > CAST_MULTICAST)) {
    return EFI_INVALID_PARAMETER;
  }
  return DeleteRoute ? RouteDelete(Instance->RouteTable, Dest, Netmask, Nexthop)
                     : RouteAdd(Instance->RouteTable, Dest, Netmask, Nexthop);
}

// Builds a new array and leaves the old one alone, so the caller can still back out and keep its
// list.
EFI_IPv4_ADDRESS *GroupArrayAppend(const EFI_IPv4_ADDRESS *Source, UINT32 Count, EFI_IPv4_ADDRESS Group) {
  auto *Groups = static_cast<EFI_IPv4_ADDRESS *>(AllocatePool((Count + 1) * sizeof(EFI_IPv4_ADDRESS)));
  if (Groups == nullptr) {
    return nullptr;
  }
  if (Count != 0) {
    CopyMem(Groups, Source, Count * sizeof(EFI_IPv4_ADDRESS));
  }
  Groups[Count] = Group;
  return Groups;
}

// Closes the gap by moving later entries down: removing B from A, B, C leaves A, C, C. The caller
// must lower its count to drop the stale last entry. Returns the old index, or -1 when the group
// is absent.
INTN GroupArrayRemove(EFI_IPv4_ADDRESS *Groups, UINT32 Count, EFI_IPv4_ADDRESS Group) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (CompareMem(&Groups[Index], &Group, sizeof(Group)) == 0) {
      for (UINT32 Next = Index; Next + 1 < Count; Next++) {
        Groups[Next] = Groups[Next + 1];
      }
      return static_cast<INTN>(Index);
    }
  }
  return -1;
}

// Keeps the child's group array in step with the service's IGMP records, where a group joined by
// two children has a count of two. On a leave, a null Group means all of them.
EFI_STATUS GroupsUpdate(IP4_CHILD_INSTANCE *Instance, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *Group) {
  IP4_SERVICE_CONTEXT *Service = Instance->Service;
  if (JoinFlag) {
    for (UINT32 Index = 0; Index < Instance->GroupCount; Index++) {
      if (CompareMem(&Instance->Groups[Index], Group, sizeof(*Group)) == 0) {
        return EFI_ALREADY_STARTED;
      }
    }
    // Allocated before the IGMP join, so that nothing can fail once the join has succeeded.
    EFI_IPv4_ADDRESS *Groups = GroupArrayAppend(Instance->Groups, Instance->GroupCount, *Group);
    if (Groups == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(IgmpJoinGroup(Service, Ip4AddressToHost(*Group)))) {
      FreePool(Groups);
      return EFI_DEVICE_ERROR;
    }
    if (Instance->Groups != nullptr) {
      FreePool(Instance->Groups);
    }
    Instance->Groups = Groups;
    Instance->GroupCount++;
    return EFI_SUCCESS;
  }

  // Walks from the end, so removing an entry does not move the ones still to be visited.
  for (UINT32 Index = Instance->GroupCount; Index > 0; Index--) {
    // A copy, because the array shifts or is freed while the value is still in use.
    EFI_IPv4_ADDRESS Member = Instance->Groups[Index - 1];
    if (Group != nullptr && CompareMem(&Member, Group, sizeof(Member)) != 0) {
      continue;
    }
    // Groups already left are out of the array by now, so a repeated call carries on with the
    // remaining ones.
    if (EFI_ERROR(IgmpLeaveGroup(Service, Ip4AddressToHost(Member)))) {
      return EFI_DEVICE_ERROR;
    }
    (VOID) GroupArrayRemove(Instance->Groups, Instance->GroupCount, Member);
    Instance->GroupCount--;
    if (Instance->GroupCount == 0) {
      FreePool(Instance->Groups);
      Instance->Groups = nullptr;
    }
    if (Group != nullptr) {
      return EFI_SUCCESS;
    }
  }
  return Group != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A null address passes here only for a leave, and then stands for every group.
  if (GroupAddress != nullptr && Ip4AddressClass(Ip4AddressToHost(*GroupAddress)) != IP4_ADDR_CLASSD) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State != IP4_STATE_CONFIGED) {
    return EFI_NOT_STARTED;
  }
  if (InstanceNoMapping(Instance)) {
    return EFI_NO_MAPPING;
  }
  return GroupsUpdate(Instance, JoinFlag, GroupAddress);
}

static EFI_STATUS EFIAPI TokenExists(TOKEN_MAP *, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  auto *Held = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  // A second token with the same event is refused as well, since the caller could not tell which
  // of the two had completed. The error status makes the map walk report a match.
  return Held == Token || Held->Event == Token->Event ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

// Checks everything the transmit path later relies on without testing again, notably that the
// fragment lengths add up exactly to TotalDataLength. Interface supplies the subnet for the
// override addresses.
EFI_STATUS TxTokenValidate(EFI_IP4_COMPLETION_TOKEN *Token, IP4_LINK_INTERFACE *Interface, BOOLEAN RawData) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // No fragment may be longer than the whole, so the sum cannot wrap.
  UINT32 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0 ||
        Fragment.FragmentLength > TxData->TotalDataLength) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
    if (Sum > TxData->TotalDataLength) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Sum != TxData->TotalDataLength) {
    return EFI_INVALID_PARAMETER;
  }
  // In raw mode the data carries its own header, which RawHeaderRead checks, so options and
  // override data are not looked at.
  if (RawData) {
    return EFI_SUCCESS;
  }
  if (TxData->OptionsLength != 0 &&
      (TxData->OptionsLength > IP4_MAX_OPTIONLEN || TxData->OptionsBuffer == nullptr ||
       !OptionsValidate(static_cast<UINT8 *>(TxData->OptionsBuffer), TxData->OptionsLength, FALSE))) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->OverrideData != nullptr) {
    UINT32 Src = Ip4AddressToHost(TxData->OverrideData->SourceAddress);
    UINT32 Gateway = Ip4AddressToHost(TxData->OverrideData->GatewayAddress);
    if (Ip4AddressClass(Src) > IP4_ADDR_CLASSC || Src == IP4_ALLONE_ADDRESS ||
        NetCastClassify(Src, Interface) > CAST_MULTICAST) {
      return EFI_INVALID_PARAMETER;
    }
    if (Gateway != 0 &&
        (Ip4AddressClass(Gateway) > IP4_ADDR_CLASSC || ((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0 ||
         NetCastClassify(Gateway, Interface) > CAST_MULTICAST)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Options are padded to a multiple of 4: 5 bytes count as 8 and make a 28-byte header, and 40
  // bytes make the largest one, 60.
  UINT32 HeadLen = IP4_MIN_HEADLEN + ALIGN_VALUE(TxData->OptionsLength, 4u);
  if (HeadLen > IP4_MAX_HEADLEN || HeadLen + TxData->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// When the last reference to the transmitted data goes: the token is done.
VOID EFIAPI TxWrapFree(VOID *Context) {
  auto *Wrap = static_cast<TX_TOKEN_WRAP *>(Context);
  if (Wrap->IpSecRecycleSignal != nullptr) {
    gBS->SignalEvent(Wrap->IpSecRecycleSignal);
  }
  // No item is found when the map insert in Ip4Transmit failed, as the packet is released on that
  // path too.
  TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Wrap->Instance->TxTokens, Wrap->Token);
  if (Item != nullptr) {
    TokenMapRemoveItem(&Wrap->Instance->TxTokens, Item, nullptr);
  }
  // Kept before the signal: the caller's notification may transmit again,
  // or destroy the child (and the kept wrap with it).
  IP4_CHILD_INSTANCE *Instance = Wrap->Instance;
  BOOLEAN Sent = Wrap->Sent;
  // Read now, because the wrap may be freed just below.
  EFI_EVENT Event = Wrap->Token->Event;
  if (Instance->SpareTxWrap == nullptr) {
    Instance->SpareTxWrap = Wrap;
  } else {
    FreePool(Wrap);
  }
  // Sent is false when Ip4Transmit itself returns the error; the caller then learns of it from the
  // return value and gets no signal.
  if (Sent) {
    gBS->SignalEvent(Event);
    (VOID) DispatchDeferred();
  }
}

static VOID PacketSentNotify(IP4_CHILD_INSTANCE *, PACKET_BUF *, EFI_STATUS IoStatus, UINT32, VOID *Context) {
  auto *Wrap = static_cast<TX_TOKEN_WRAP *>(Context);
  // The status must be written before the release: dropping the last reference runs TxWrapFree,
  // which signals the event and may free the wrap.
  Wrap->Token->Status = IoStatus;
  PacketBufRelease(Wrap->Packet);
}

// Copies Len bytes from the front of a transmit's fragments.
static VOID TxDataRead(const EFI_IP4_TRANSMIT_DATA *TxData, UINT32 Len, UINT8 *Out) {
  // There is no check against FragmentCount. Callers must keep Len within TotalDataLength, which
  // TxTokenValidate has matched to the sum of the fragments.
  for (UINT32 Index = 0; Len != 0; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    UINT32 Take = MIN(Len, Fragment.FragmentLength);
    CopyMem(Out, Fragment.FragmentBuffer, Take);
    Out += Take;
    Len -= Take;
  }
}

// The caller's own header at the front of a raw transmit, in whatever
// fragments it lies: the header in host order, its options, and its length,
// which leaves at least one byte of payload.
static EFI_STATUS RawHeaderRead(const EFI_IP4_TRANSMIT_DATA *TxData, EFI_IP4_HEADER *Head, UINT8 *Options,
                                UINT32 *HeadLen) {
  // The smallest header plus one byte of payload is the least that can be sent.
  if (TxData->TotalDataLength <= IP4_MIN_HEADLEN) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Raw[IP4_MAX_HEADLEN];
  // The fixed part is read first, since its first byte tells how long the whole header is: 0x46
  // has a low nibble of 6, which gives 24 bytes.
  TxDataRead(TxData, IP4_MIN_HEADLEN, Raw);
  *HeadLen = (Raw[0] & 0x0F) * 4u;
  if (*HeadLen < IP4_MIN_HEADLEN || TxData->TotalDataLength <= *HeadLen) {
    return EFI_INVALID_PARAMETER;
  }
  // Reads again from the start, now with the options, so Raw holds the whole header in one piece
  // even if the fragments split it.
  TxDataRead(TxData, *HeadLen, Raw);
  CopyMem(Head, Raw, sizeof(*Head));
  HeaderSwapByteOrder(Head);
  // Raw datagrams must have the don't-fragment bit set.
  if ((Head->Fragmentation & IP4_HEAD_DF_MASK) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 OptLen = *HeadLen - IP4_MIN_HEADLEN;
  if (OptLen != 0) {
    // The options are copied out before they are checked, so the caller's own buffer is not
    // involved.
    CopyMem(Options, Raw + IP4_MIN_HEADLEN, OptLen);
    if (!OptionsValidate(Options, OptLen, FALSE)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// The header of an ordinary transmit, from the child's configuration or the
// token's override data, in host order; the override's gateway (or 0).
static EFI_STATUS ConfigHeaderFill(const IP4_CHILD_INSTANCE *Instance, const EFI_IP4_TRANSMIT_DATA *TxData,
                                   EFI_IP4_HEADER *Head, UINT32 *Gateway) {
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  Ip4SetHeadAddress(Head->DestinationAddress, Ip4AddressToHost(TxData->DestinationAddress));
  BOOLEAN DontFragment;
  if (TxData->OverrideData != nullptr) {
    const EFI_IP4_OVERRIDE_DATA &Override = *TxData->OverrideData;
    Ip4SetHeadAddress(Head->SourceAddress, Ip4AddressToHost(Override.SourceAddress));
    Head->Protocol = Override.Protocol;
    Head->TypeOfService = Override.TypeOfService;
    Head->TimeToLive = Override.TimeToLive;
    DontFragment = Override.DoNotFragment;
    *Gateway = Ip4AddressToHost(Override.GatewayAddress);
  } else {
    Ip4SetHeadAddress(Head->SourceAddress, Instance->Interface->Address);
    Head->Protocol = Config.DefaultProtocol;
    Head->TypeOfService = Config.TypeOfService;
    Head->TimeToLive = Config.TimeToLive;
    DontFragment = Config.DoNotFragment;
  }
  Head->Fragmentation = DontFragment ? IP4_HEAD_DF_MASK : 0;
  // With don't-fragment set, padded options and payload must fit in one packet: 10 bytes of
  // options count as 12 here.
  if (DontFragment &&
      ALIGN_VALUE(TxData->OptionsLength, 4u) + TxData->TotalDataLength > Instance->Service->MaxPacketSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State != IP4_STATE_CONFIGED) {
    return EFI_NOT_STARTED;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_SERVICE_CONTEXT *Service = Instance->Service;
  if (InstanceNoMapping(Instance)) {
    return EFI_NO_MAPPING;
  }
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  EFI_STATUS Status = TxTokenValidate(Token, Instance->Interface, Config.RawData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A token that is still outstanding, or one sharing its event, must not enter the map twice,
  // because completion looks items up by token.
  if (EFI_ERROR(TokenMapIterate(&Instance->TxTokens, TokenExists, Token))) {
    return EFI_ACCESS_DENIED;
  }

  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  EFI_IP4_HEADER Head;
  ZeroMem(&Head, sizeof(Head));
  UINT8 *Options = nullptr;
  UINT32 OptLen = 0;
  UINT32 Gateway = 0;
  UINT32 RawHeadLen = 0;
  UINT8 RawOptions[IP4_MAX_OPTIONLEN];
  if (Config.RawData) {
    Status = RawHeaderRead(TxData, &Head, RawOptions, &RawHeadLen);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    OptLen = RawHeadLen - IP4_MIN_HEADLEN;
    Options = OptLen != 0 ? RawOptions : nullptr;
    if (TxData->TotalDataLength > Service->MaxPacketSize) {
      return EFI_BAD_BUFFER_SIZE;
    }
  } else {
    Status = ConfigHeaderFill(Instance, TxData, &Head, &Gateway);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    OptLen = TxData->OptionsLength;
    Options = static_cast<UINT8 *>(TxData->OptionsBuffer);
  }

  TX_TOKEN_WRAP *Wrap = Instance->SpareTxWrap;
  if (Wrap != nullptr) {
    // The spare is taken out before use so it cannot be handed out twice, and zeroed to clear the
    // flags of its previous transmit.
    Instance->SpareTxWrap = nullptr;
    ZeroMem(Wrap, sizeof(TX_TOKEN_WRAP));
  } else {
    Wrap = static_cast<TX_TOKEN_WRAP *>(AllocateZeroPool(sizeof(TX_TOKEN_WRAP)));
    if (Wrap == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Wrap->Instance = Instance;
  Wrap->Token = Token;
  // Microseconds are rounded up to whole ticks: 1 gives 1 and 1500000 gives 2. A timeout of 0
  // stays 0, which TxTokenTick treats as no limit.
  Wrap->Life = static_cast<INTN>((Config.TransmitTimeout + 999999u) / 1000000u);

  // The packet carries only the payload: a raw header is stepped over in
  // the caller's table for the wrap and given back to it at once.
  const auto *Fragments = reinterpret_cast<PACKET_FRAGMENT *>(TxData->FragmentTable);
  UINT32 FragmentCount = TxData->FragmentCount;
  UINT32 Skipped = 0;
  EFI_IP4_FRAGMENT_DATA Saved{};
  EFI_IP4_FRAGMENT_DATA *Stepped = nullptr;
  if (RawHeadLen != 0) {
    UINT32 Index = 0;
    UINT32 Left = RawHeadLen;
    // With a 24-byte header over fragments of 20, 10 and 50 bytes, the first is skipped whole and
    // the second is entered 4 bytes in, leaving 6. The loop ends inside the table because
    // RawHeaderRead ensured that payload follows the header.
    while (TxData->FragmentTable[Index].FragmentLength <= Left) {
      Left -= TxData->FragmentTable[Index].FragmentLength;
      Index++;
    }
    Stepped = &TxData->FragmentTable[Index];
    Saved = *Stepped;
    Stepped->FragmentBuffer = static_cast<UINT8 *>(Stepped->FragmentBuffer) + Left;
    Stepped->FragmentLength -= Left;
    Skipped = Index;
  }
  // From here the packet controls the wrap's life: TxWrapFree runs when the last reference to the
  // data goes. The reserved head room leaves space for the header.
  Wrap->Packet =
      PacketBufWrapFragments(Fragments + Skipped, FragmentCount - Skipped, IP4_MAX_HEADLEN_ROOM, 0, TxWrapFree, Wrap);
  if (Stepped != nullptr) {
    *Stepped = Saved;
  }
  // There is no packet to trigger TxWrapFree, so the wrap is freed directly.
  if (Wrap->Packet == nullptr) {
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  // Set before the output, since the transmit may complete inside that call and write the final
  // status.
  Token->Status = EFI_NOT_READY;
  if (EFI_ERROR(TokenMapInsertTail(&Instance->TxTokens, Token, Wrap))) {
    // Sent is still false, so the release recycles the wrap without signalling the caller's event.
    PacketBufRelease(Wrap->Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  // Must be set before the output: if the frames complete during the call, TxWrapFree has to
  // signal. After a successful return the wrap may be gone and is not touched again.
  Wrap->Sent = TRUE;
  Status = OutputDatagram(Service, Instance, Wrap->Packet, &Head, Options, OptLen, Gateway, PacketSentNotify, Wrap);
  if (EFI_ERROR(Status)) {
    // Cleared before the release, so that the token is taken off the map without a signal and the
    // error is reported only once.
    Wrap->Sent = FALSE;
    PacketBufRelease(Wrap->Packet);
  }
  return Status;
}

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State != IP4_STATE_CONFIGED) {
    return EFI_NOT_STARTED;
  }
  if (EFI_ERROR(TokenMapIterate(&Instance->RxTokens, TokenExists, Token))) {
    return EFI_ACCESS_DENIED;
  }
  // Queued before the delivery attempt, so that InstanceDeliver already finds this token. Its
  // value is null because a receive needs no wrap.
  EFI_STATUS Status = TokenMapInsertTail(&Instance->RxTokens, Token, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = InstanceDeliver(Instance);
  if (EFI_ERROR(Status)) {
    // A refused token is not the driver's: the caller may reuse or free it,
    // so it must not complete later.
    TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Instance->RxTokens, Token);
    if (Item != nullptr) {
      (VOID) TokenMapRemoveItem(&Instance->RxTokens, Item, nullptr);
    }
  }
  (VOID) DispatchDeferred();
  return Status;
}

// Carries the request through the map walk: a null Token selects every transmit, and Found tells
// InstanceCancel whether anything was marked.
struct TX_CANCEL_CONTEXT {
  EFI_IP4_COMPLETION_TOKEN *Token;
  BOOLEAN Found;
};

// Only marks, because withdrawing frames here would change the map during its walk. When one token
// is wanted, EFI_ABORTED ends the walk at the match.
static EFI_STATUS EFIAPI TxTokenMark(TOKEN_MAP *, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Cancel = static_cast<TX_CANCEL_CONTEXT *>(Context);
  if (Cancel->Token != nullptr && Item->Key != Cancel->Token) {
    return EFI_SUCCESS;
  }
  static_cast<TX_TOKEN_WRAP *>(Item->Value)->CancelPending = TRUE;
  Cancel->Found = TRUE;
  return Cancel->Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI TxTokenTick(TOKEN_MAP *, TOKEN_MAP_ITEM *Item, VOID *) {
  auto *Wrap = static_cast<TX_TOKEN_WRAP *>(Item->Value);
  // A Life of 0 means no timeout and is left alone; otherwise the wrap is marked on the tick that
  // reaches 0.
  if (Wrap->Life > 0 && --Wrap->Life == 0) {
    Wrap->CancelPending = TRUE;
  }
  return EFI_SUCCESS;
}

// Withdraws the frames of every marked transmit. Each withdrawal completes
// frames and may free any wrap of the map, so the search starts over after
// every one instead of walking on.
static VOID TxCancelMarked(IP4_CHILD_INSTANCE *Instance) {
  for (;;) {
    TX_TOKEN_WRAP *Marked = nullptr;
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Instance->TxTokens.Used) {
      auto *Wrap = static_cast<TX_TOKEN_WRAP *>(ContainerOf<&TOKEN_MAP_ITEM::Link>(Node)->Value);
      if (Wrap->CancelPending) {
        Marked = Wrap;
        break;
      }
    }
    if (Marked == nullptr) {
      return;
    }
    // Cleared before the withdrawal, as the wrap may be freed by it. If the wrap survives, a mark
    // still set would make this loop pick it again without end.
    Marked->CancelPending = FALSE;
    CancelPacketFrames(Instance->Interface, Marked->Packet, EFI_ABORTED);
  }
}

// Ages the transmits by one tick, then withdraws those that expired; their tokens complete with
// EFI_ABORTED.
VOID InstanceTxTick(IP4_CHILD_INSTANCE *Instance) {
  (VOID) TokenMapIterate(&Instance->TxTokens, TxTokenTick, nullptr);
  TxCancelMarked(Instance);
}

static EFI_STATUS EFIAPI RxTokenCancel(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  auto *Held = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  if (Token != nullptr && Held != Token) {
    return EFI_SUCCESS;
  }
  // Removed before the signal, so that the caller's notification can queue the same token again
  // without being refused as a duplicate. Held was read earlier, since the item is gone after
  // this.
  TokenMapRemoveItem(Map, Item, nullptr);
  Held->Status = EFI_ABORTED;
  Held->Packet.RxData = nullptr;
  gBS->SignalEvent(Held->Event);
  // EFI_ABORTED stops the walk once the single wanted token is found, and InstanceCancel reads it
  // as success.
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Looks for the token among the transmits first and then among the receives. A null Token cancels
// both kinds.
EFI_STATUS InstanceCancel(IP4_CHILD_INSTANCE *Instance, EFI_IP4_COMPLETION_TOKEN *Token) {
  TX_CANCEL_CONTEXT Cancel = {Token, FALSE};
  (VOID) TokenMapIterate(&Instance->TxTokens, TxTokenMark, &Cancel);
  if (Cancel.Found) {
    TxCancelMarked(Instance);
    if (Token != nullptr) {
      return EFI_SUCCESS;
    }
  }
  EFI_STATUS Status = TokenMapIterate(&Instance->RxTokens, RxTokenCancel, Token);
  (VOID) DispatchDeferred();
  if (Token != nullptr) {
    return Status == EFI_ABORTED ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // When cancelling everything, a token still in either map is an error: InstanceClean must not go
  // on to give up the interface while one is outstanding.
  return TokenMapIsEmpty(&Instance->TxTokens) && TokenMapIsEmpty(&Instance->RxTokens) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State != IP4_STATE_CONFIGED) {
    return EFI_NOT_STARTED;
  }
  if (InstanceNoMapping(Instance)) {
    return EFI_NO_MAPPING;
  }
  return InstanceCancel(Instance, Token);
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State == IP4_STATE_UNCONFIGED) {
    return EFI_NOT_STARTED;
  }
  // Polls the MNP instance shared by the whole service, so frames for other children may be moved
  // along as well.
  return Instance->Service->Mnp->Poll(Instance->Service->Mnp);
}
