// The configuration context of a service: the data items of
// EFI_IP4_CONFIG2_PROTOCOL with their events, static configuration of the
// default interface, DHCP through the controller's DHCP4 child, and the
// persisted variable named by the controller's MAC text.
#include "Ip4Config2Impl.h"

#include <IndustryStandard/Dhcp.h>
#include <Library/DpcLib.h>

#include "Ip4Impl.h"
#include "Ip4Input.h"

// Every context of the driver in ascending ConfigIndex order.
static LIST_ENTRY mConfig2ContextList = INITIALIZE_LIST_HEAD_VARIABLE(mConfig2ContextList);

static IP4_SERVICE_CONTEXT *Config2Service(IP4_CONFIG2_CONTEXT *Instance) { return Ip4ServiceFromConfig2(Instance); }

BOOLEAN Config2StationValid(UINT32 Address, UINT32 Mask) {
  // A mask of 0 would make the whole Internet the local subnet.
  return Mask != 0 && StationAddressValid(Address, Mask);
}

// The keys of an item's EventMap are the registered events themselves; the value is not used.
static EFI_STATUS EFIAPI Config2SignalEntry(TOKEN_MAP *, TOKEN_MAP_ITEM *Item, VOID *) {
  gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

static VOID Config2SignalItem(CONFIG2_DATA_ITEM *Item) {
  (VOID) TokenMapIterate(&Item->EventMap, Config2SignalEntry, nullptr);
}

// Only for items whose Data comes from the pool. Policy and interface information point into the
// context itself and must not be freed. EFI_NOT_FOUND makes Config2GetData report the item as
// absent and keeps it out of the saved variable.
static VOID Config2ClearItem(CONFIG2_DATA_ITEM *Item) {
  if (Item->Data != nullptr) {
    FreePool(Item->Data);
  }
  Item->Data = nullptr;
  Item->DataSize = 0;
  Item->Status = EFI_NOT_FOUND;
}

// The service takes over both objects, and DefaultInterfaceDrop gives them up again. An earlier
// pair must have been dropped first, since the pointers are overwritten without a look.
static VOID DefaultInterfaceInstall(IP4_SERVICE_CONTEXT *Service, IP4_LINK_INTERFACE *Interface, ROUTE_TABLE *Table) {
  Service->DefaultInterface = Interface;
  InsertHeadList(&Service->Interfaces, &Interface->Link);
  Service->DefaultRouteTable = Table;
  (VOID) LinkInterfaceReceive(Interface, nullptr, FrameAccept, Service);
}

// Copes with either half missing, so it can run on a service that has no default interface yet.
// The receive is cancelled before the interface it runs on is released.
static VOID DefaultInterfaceDrop(IP4_SERVICE_CONTEXT *Service) {
  if (Service->DefaultRouteTable != nullptr) {
    RouteTableRelease(Service->DefaultRouteTable);
    Service->DefaultRouteTable = nullptr;
  }
  if (Service->DefaultInterface != nullptr) {
    LinkInterfaceCancelReceive(Service->DefaultInterface);
    (VOID) LinkInterfaceRelease(Service->DefaultInterface, nullptr);
    Service->DefaultInterface = nullptr;
  }
}

// A replacement default interface and route table, made before the
// current pair is dropped so that a failure leaves the service as it was.
struct DEFAULT_LINK {
  IP4_LINK_INTERFACE *Interface;
  ROUTE_TABLE *Table;
};

// Yields both objects or neither: on FALSE Interface and Table are null and nothing needs
// releasing. On TRUE the caller owns the pair and must either swap it in or discard it.
static BOOLEAN DefaultLinkCreate(IP4_SERVICE_CONTEXT *Service, DEFAULT_LINK *Link) {
  Link->Interface = LinkInterfaceCreate(Service->Mnp, Service->ControllerHandle, Service->ImageHandle);
  // The receive is armed at the swap; its token is made now, so that the
  // swap cannot leave the service deaf.
  if (Link->Interface != nullptr && EFI_ERROR(LinkInterfaceReserveReceive(Link->Interface))) {
    (VOID) LinkInterfaceRelease(Link->Interface, nullptr);
    Link->Interface = nullptr;
  }
  // Table stays null when there is no interface as well, so the one test below covers both
  // failures.
  Link->Table = Link->Interface != nullptr ? RouteTableCreate() : nullptr;
  if (Link->Table == nullptr) {
    if (Link->Interface != nullptr) {
      (VOID) LinkInterfaceRelease(Link->Interface, nullptr);
      Link->Interface = nullptr;
    }
    return FALSE;
  }
  return TRUE;
}

// For a pair that DefaultLinkCreate made and that never reached the service.
static VOID DefaultLinkDiscard(DEFAULT_LINK *Link) {
  RouteTableRelease(Link->Table);
  (VOID) LinkInterfaceRelease(Link->Interface, nullptr);
}

// Everything that needs memory was done by DefaultLinkCreate, which must have succeeded; from here
// the change goes through to its end.
static VOID DefaultLinkSwap(IP4_SERVICE_CONTEXT *Service, DEFAULT_LINK *Link) {
  DefaultInterfaceDrop(Service);
  DefaultInterfaceInstall(Service, Link->Interface, Link->Table);
}

// Unlike the swap, this drops the current pair even when no new one could be made. On FALSE the
// service has neither interface nor route table, and DefaultInterfaceEnsure tries again on its
// next call.
BOOLEAN DefaultInterfaceRenew(IP4_SERVICE_CONTEXT *Service) {
  DEFAULT_LINK Link;
  BOOLEAN Made = DefaultLinkCreate(Service, &Link);
  DefaultInterfaceDrop(Service);
  if (Made) {
    DefaultInterfaceInstall(Service, Link.Interface, Link.Table);
  }
  return Made;
}

BOOLEAN DefaultInterfaceEnsure(IP4_SERVICE_CONTEXT *Service) {
  if (Service->DefaultInterface != nullptr && Service->DefaultRouteTable != nullptr) {
    return TRUE;
  }
  return DefaultInterfaceRenew(Service);
}

// Starts the default interface over under Policy with the fresh pair.
static VOID DefaultInterfaceReset(IP4_SERVICE_CONTEXT *Service, EFI_IP4_CONFIG2_POLICY Policy, DEFAULT_LINK *Link) {
  ReassemblyTableClean(&Service->ReassemblyTable);
  DefaultLinkSwap(Service, Link);
  if (Service->State == IP4_SERVICE_CONFIGED) {
    Service->State = IP4_SERVICE_UNSTARTED;
  }
  // The pending mark makes DefaultInterfaceSetAddress put the coming lease on another new pair.
  // The result of the start is dropped: the policy holds even when DHCP cannot start yet, and
  // DhcpServiceArrived may start it later.
  if (Policy == Ip4Config2PolicyDhcp) {
    Service->ReconfigurePending = TRUE;
    (VOID) StartAutoConfig(Service);
  }
}

// Opens the interface's ARP for every child on it, as each child's own use.
static EFI_STATUS DefaultInterfaceOpenArpForChildren(IP4_LINK_INTERFACE *Interface) {
  if (Interface->Arp == nullptr) {
    return EFI_SUCCESS;
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Interface->IpInstances) {
    auto *Child = ContainerOf<&IP4_CHILD_INSTANCE::InterfaceLink>(Node);
    VOID *Arp = nullptr;
    EFI_STATUS Status =
        gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp, gIp4DriverBinding.DriverBindingHandle,
                          Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// The common end of static and DHCP configuration: Config2SetManualAddress and DhcpApplyLease both
// come here with host-order values. It either fills a new pair and swaps it in, or sets the
// address on the present interface when that one has not been marked for replacement. The service
// counts as configured only after the address and its routes are in place.
EFI_STATUS DefaultInterfaceSetAddress(IP4_SERVICE_CONTEXT *Service, UINT32 StationAddress, UINT32 SubnetMask) {
  if (!Config2StationValid(StationAddress, SubnetMask)) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_LINK_INTERFACE *Interface = Service->DefaultInterface;
  // The same address and mask on a configured interface need neither a new pair nor new routes.
  if (Interface != nullptr && Interface->Configured && Interface->Address == StationAddress &&
      Interface->SubnetMask == SubnetMask) {
    Service->State = IP4_SERVICE_CONFIGED;
    return EFI_SUCCESS;
  }
  EFI_STATUS Status;
  if (Service->ReconfigurePending || Interface == nullptr || Service->DefaultRouteTable == nullptr) {
    // The new address goes on a new pair; the current one serves on until
    // the new one is ready, and stays when it cannot be made.
    DEFAULT_LINK Link;
    if (!DefaultLinkCreate(Service, &Link)) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The address goes on while the new interface is still outside the service, so that a refusal
    // costs only the new pair.
    Status = LinkInterfaceSetAddress(Link.Interface, StationAddress, SubnetMask);
    if (EFI_ERROR(Status)) {
      DefaultLinkDiscard(&Link);
      return Status;
    }
    DefaultLinkSwap(Service, &Link);
    Interface = Link.Interface;
  } else {
    if (Service->State == IP4_SERVICE_CONFIGED) {
      Service->State = IP4_SERVICE_UNSTARTED;
    }
    Status = LinkInterfaceSetAddress(Interface, StationAddress, SubnetMask);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Children may have joined this interface before it had an address; with the address set, each
    // one gets its own open of the ARP protocol.
    Status = DefaultInterfaceOpenArpForChildren(Interface);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  (VOID) RouteAdd(Service->DefaultRouteTable, StationAddress, SubnetMask, 0);
  (VOID) RouteAdd(Service->DefaultRouteTable, StationAddress & SubnetMask, SubnetMask, 0);
  Service->ReconfigurePending = FALSE;
  Service->State = IP4_SERVICE_CONFIGED;
  return EFI_SUCCESS;
}

// Writes the fixed structure followed by the route entries into one buffer. Info.RouteTable points
// into the caller's own buffer, so the pointer goes wrong when the caller copies the bytes
// elsewhere or frees them.
static EFI_STATUS Config2GetInterfaceInfo(IP4_CONFIG2_CONTEXT *Instance, UINTN *DataSize, VOID *Data) {
  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  // The size needed follows the route table: with three exported routes it is the fixed part plus
  // three entries. A caller's size from an earlier query can be too small by the time it asks
  // again.
  UINT32 RouteCount = Service->DefaultRouteTable != nullptr ? RouteTableExportCount(Service->DefaultRouteTable) : 0;
  UINTN Needed = IP4_CONFIG2_INTERFACE_INFO_SIZE + RouteCount * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  // Name, type and hardware address come from the context, where Config2Init put them. Address and
  // mask are read from the default interface on each call, so they need no update when it changes.
  CopyMem(&Info, &Instance->InterfaceInfo, sizeof(Info));
  if (Service->DefaultInterface != nullptr) {
    Info.StationAddress = Ip4AddressFromHost(Service->DefaultInterface->Address);
    Info.SubnetMask = Ip4AddressFromHost(Service->DefaultInterface->SubnetMask);
  }
  Info.RouteTableSize = 0;
  Info.RouteTable = nullptr;
  if (Service->DefaultRouteTable != nullptr) {
    auto *Routes =
        reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(static_cast<UINT8 *>(Data) + IP4_CONFIG2_INTERFACE_INFO_SIZE);
    Info.RouteTableSize = RouteTableExportInto(Service->DefaultRouteTable, Routes);
    Info.RouteTable = Routes;
  }
  CopyMem(Data, &Info, sizeof(Info));
  return EFI_SUCCESS;
}

// Switches between static and DHCP by starting the default interface over. Asking for the policy
// already in force gives EFI_ABORTED, which Config2SetData reports as success without writing the
// variable.
static EFI_STATUS Config2SetPolicy(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Read as a plain number, so that a value outside the enumeration can be tested before it is
  // turned into one.
  UINT32 NewPolicy;
  CopyMem(&NewPolicy, Data, sizeof(NewPolicy));
  if (NewPolicy >= Ip4Config2PolicyMax) {
    return EFI_INVALID_PARAMETER;
  }
  if (NewPolicy == Instance->Policy) {
    return EFI_ABORTED;
  }
  // The new policy starts on a fresh default interface; without memory for
  // one the policy and everything under it stay as they are.
  DEFAULT_LINK Link;
  if (!DefaultLinkCreate(Config2Service(Instance), &Link)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // Addresses, gateways and DNS servers set by hand do not carry over to DHCP. Their listeners
    // are signalled although the data is gone, and the variable that Config2SetData writes
    // afterwards no longer holds them.
    for (UINTN Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
      Config2ClearItem(&Instance->DataItem[Type]);
      Config2SignalItem(&Instance->DataItem[Type]);
    }
  } else {
    if (Instance->Dhcp4Handle != nullptr) {
      (VOID) DhcpDestroyChild(Instance);
    }
    // Without a DHCP child the event of Config2Init may still be open. When DhcpDestroyChild has
    // run, the field is already null and nothing is closed twice.
    if (Instance->Dhcp4Event != nullptr) {
      gBS->CloseEvent(Instance->Dhcp4Event);
      Instance->Dhcp4Event = nullptr;
    }
  }
  // The policy is in force before the rebuild so that DHCP starts under it.
  Instance->Policy = static_cast<EFI_IP4_CONFIG2_POLICY>(NewPolicy);
  DefaultInterfaceReset(Config2Service(Instance), Instance->Policy, &Link);
  return EFI_SUCCESS;
}

// Accepts an array of address and mask pairs but puts only the first on the interface. The whole
// array is checked for its size alone and kept, so it is returned by Config2GetData and saved in
// full.
static EFI_STATUS Config2SetManualAddress(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS First;
  CopyMem(&First, Data, sizeof(First));
  UINT32 Address = Ip4AddressToHost(First.Address);
  UINT32 Mask = Ip4AddressToHost(First.SubnetMask);
  if (!Config2StationValid(Address, Mask)) {
    return EFI_INVALID_PARAMETER;
  }
  // The copy is made before the item changes, because Config2Init passes the item's own buffer as
  // Data.
  VOID *Copy = AllocatePool(DataSize);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Copy, Data, DataSize);

  CONFIG2_DATA_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
  VOID *OldData = Item->Data;
  UINTN OldSize = Item->DataSize;
  EFI_STATUS OldStatus = Item->Status;
  // Until the outcome is known Config2SetData answers EFI_ACCESS_DENIED for this item and
  // Config2GetData returns EFI_NOT_READY.
  Item->Status = EFI_NOT_READY;
  Item->Data = Copy;
  Item->DataSize = DataSize;

  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  // Asks DefaultInterfaceSetAddress for a new interface and route table, so routes of the previous
  // address do not stay behind.
  Service->ReconfigurePending = TRUE;
  EFI_STATUS Status = DefaultInterfaceSetAddress(Service, Address, Mask);
  if (EFI_ERROR(Status)) {
    // The previous address stays the item's data; nothing is left waiting.
    FreePool(Copy);
    Item->Data = OldData;
    Item->DataSize = OldSize;
    Item->Status = OldStatus;
    return Status;
  }
  // The old array is freed only now; until here a failure could still have put it back.
  if (OldData != nullptr) {
    FreePool(OldData);
  }
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// Every address unicast in its class and no two equal.
static BOOLEAN Config2AddressListValid(const UINT8 *Data, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_IPv4_ADDRESS Address;
    CopyMem(&Address, Data + Index * 4, 4);
    if (!Ip4IsUnicast(Ip4AddressToHost(Address), 0)) {
      return FALSE;
    }
    for (UINTN Other = 0; Other < Index; Other++) {
      if (CompareMem(Data + Other * 4, Data + Index * 4, 4) == 0) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

// Copies the four bytes because Data need not be aligned, and returns them in host order.
static UINT32 Config2AddressAt(const VOID *Data, UINTN Index) {
  EFI_IPv4_ADDRESS Address;
  CopyMem(&Address, static_cast<const UINT8 *>(Data) + Index * 4, 4);
  return Ip4AddressToHost(Address);
}

// Replaces the whole gateway list and the default routes that belong to it. Checks and allocation
// come before the first route is touched, so a refused call changes nothing.
static EFI_STATUS Config2SetGateway(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  if (!Config2AddressListValid(static_cast<const UINT8 *>(Data), NewCount)) {
    return EFI_INVALID_PARAMETER;
  }
  CONFIG2_DATA_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Array = Item->Data;
  // A list of the same length reuses the buffer. That also covers Config2Init, which passes the
  // item's own data: the lengths are equal, so the source is not freed before it is copied.
  if (NewCount != OldCount || Array == nullptr) {
    Array = AllocatePool(DataSize);
    if (Array == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  if (Service->DefaultRouteTable != nullptr) {
    for (UINTN Index = 0; Index < OldCount; Index++) {
      (VOID) RouteDelete(Service->DefaultRouteTable, 0, 0, Config2AddressAt(Item->Data, Index));
    }
    for (UINTN Index = 0; Index < NewCount; Index++) {
      (VOID) RouteAdd(Service->DefaultRouteTable, 0, 0, Config2AddressAt(Data, Index));
    }
  }
  if (Array != Item->Data) {
    if (Item->Data != nullptr) {
      FreePool(Item->Data);
    }
    Item->Data = Array;
  }
  CopyMem(Item->Data, Data, DataSize);
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// Checks no policy, since DhcpDnsStep stores the servers of a lease through it while DHCP is in
// force. The check for callers of the protocol is in Config2SetDnsServer. EFI_ABORTED means that
// the servers were already known.
EFI_STATUS Config2StoreDnsServers(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  CONFIG2_DATA_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeDnsServer];
  UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  if (!Config2AddressListValid(static_cast<const UINT8 *>(Data), NewCount)) {
    return EFI_INVALID_PARAMETER;
  }
  // Stays true only while each new server is found among the old ones; an item without data starts
  // as false.
  BOOLEAN AllKnown = Item->Data != nullptr;
  for (UINTN Index = 0; AllKnown && Index < NewCount; Index++) {
    BOOLEAN Found = FALSE;
    for (UINTN Old = 0; Old < OldCount && !Found; Old++) {
      Found = CompareMem(static_cast<UINT8 *>(Data) + Index * 4, static_cast<UINT8 *>(Item->Data) + Old * 4, 4) == 0;
    }
    AllKnown = Found;
  }
  if (AllKnown && NewCount == OldCount) {
    Item->Status = EFI_SUCCESS;
    return EFI_ABORTED;
  }
  VOID *Array = Item->Data;
  // On a failed allocation the old list is still whole, because it is freed only once its
  // replacement exists.
  if (NewCount != OldCount || Array == nullptr) {
    Array = AllocatePool(DataSize);
    if (Array == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Item->Data != nullptr) {
      FreePool(Item->Data);
    }
    Item->Data = Array;
  }
  CopyMem(Item->Data, Data, DataSize);
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

static EFI_STATUS Config2SetDnsServer(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data) {
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  return Config2StoreDnsServers(Instance, DataSize, Data);
}

// Hands the data to the item's own handler and does what is common to all items: signalling and
// saving. The item's status is looked at first, then whether it can be written at all; interface
// information has no handler and gives EFI_WRITE_PROTECTED.
static EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN DataSize, VOID *Data) {
  if (This == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_CONTEXT *Instance = Config2FromProtocol(This);
  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  // The DHCP events are notified at this level too, so they cannot change the items in the middle
  // of a call.
  TplGuard Guard(TPL_CALLBACK);
  CONFIG2_DATA_ITEM *Item = &Instance->DataItem[DataType];
  if (Item->Status == EFI_NOT_READY) {
    return EFI_ACCESS_DENIED;
  }
  if (Item->SetHandler == nullptr) {
    return EFI_WRITE_PROTECTED;
  }
  // EFI_SUCCESS means changed: listeners are signalled and the variable is written. EFI_ABORTED
  // means unchanged: listeners are signalled but the variable is left alone. Any other status goes
  // back to the caller with neither. A failed write of the variable does not undo the setting.
  EFI_STATUS Status = Item->SetHandler(Instance, DataSize, Data);
  if (Status == EFI_SUCCESS) {
    Config2SignalItem(Item);
    (VOID) Config2WriteVariable(Service->MacText, Instance);
  } else if (Status == EFI_ABORTED) {
    Config2SignalItem(Item);
    Status = EFI_SUCCESS;
  }
  return Status;
}

static EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN *DataSize, VOID *Data) {
  // A null buffer is allowed with a size of 0, which is how a caller asks for the length.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_CONTEXT *Instance = Config2FromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  CONFIG2_DATA_ITEM *Item = &Instance->DataItem[DataType];
  // An item without data answers EFI_NOT_FOUND, and a manual address still being set answers
  // EFI_NOT_READY.
  if (EFI_ERROR(Item->Status)) {
    return Item->Status;
  }
  // Interface information is put together for each call; the other items are copied from their
  // stored data.
  if (Item->GetHandler != nullptr) {
    return Item->GetHandler(Instance, DataSize, Data);
  }
  // The caller's size is kept aside, because *DataSize is set to the item's true length both on
  // success and when the buffer is too small.
  UINTN Given = *DataSize;
  *DataSize = Item->DataSize;
  if (Given < Item->DataSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Data, Item->Data, Item->DataSize);
  return EFI_SUCCESS;
}

// An event is taken once for each item but may be registered for several items. Every set signals
// the events in the map, so a caller has to unregister an event before closing it.
static EFI_STATUS EFIAPI Config2RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                               EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_CONTEXT *Instance = Config2FromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  TOKEN_MAP *Map = &Instance->DataItem[DataType].EventMap;
  if (TokenMapFindKey(Map, Event) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_ERROR(TokenMapInsertTail(Map, Event, nullptr)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Config2UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                 EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_CONTEXT *Instance = Config2FromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  TOKEN_MAP *Map = &Instance->DataItem[DataType].EventMap;
  TOKEN_MAP_ITEM *Found = TokenMapFindKey(Map, Event);
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  (VOID) TokenMapRemoveItem(Map, Found, nullptr);
  return EFI_SUCCESS;
}

// Data and DataSize of manual address, gateway and DNS servers are not set here, so the context
// must come in zeroed. Nothing is read or started yet; Config2Init does that after this.
VOID Config2InitItems(IP4_CONFIG2_CONTEXT *Instance) {
  Instance->Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;
  for (CONFIG2_DATA_ITEM &Item : Instance->DataItem) {
    TokenMapInit(&Item.EventMap);
  }
  // Volatile keeps this item out of the saved variable, and the missing set handler makes it
  // read-only. Fixed size tells Config2CleanItems that Data is not from the pool.
  CONFIG2_DATA_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeInterfaceInfo];
  Item->GetHandler = Config2GetInterfaceInfo;
  Item->Attribute = DATA_ATTRIB_SIZE_FIXED | DATA_ATTRIB_VOLATILE;
  Item->Data = &Instance->InterfaceInfo;
  Item->DataSize = IP4_CONFIG2_INTERFACE_INFO_SIZE;
  Item->Status = EFI_SUCCESS;

  // Data points at Instance->Policy, so loading the item from the variable sets the policy
  // directly. It is not volatile and is therefore saved.
  Item = &Instance->DataItem[Ip4Config2DataTypePolicy];
  Item->SetHandler = Config2SetPolicy;
  Item->Attribute = DATA_ATTRIB_SIZE_FIXED;
  Item->Data = &Instance->Policy;
  Item->DataSize = sizeof(Instance->Policy);
  Item->Status = EFI_SUCCESS;

  Instance->DataItem[Ip4Config2DataTypeManualAddress].SetHandler = Config2SetManualAddress;
  Instance->DataItem[Ip4Config2DataTypeGateway].SetHandler = Config2SetGateway;
  Instance->DataItem[Ip4Config2DataTypeDnsServer].SetHandler = Config2SetDnsServer;
  for (UINTN Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
    Instance->DataItem[Type].Status = EFI_NOT_FOUND;
  }
  // Holds when no saved policy replaces it.
  Instance->Policy = Ip4Config2PolicyDhcp;
}

// Items of fixed size keep Data, which points into the context; the others own a pool buffer that
// is freed here. The registered events are forgotten, not closed, as they belong to their callers.
VOID Config2CleanItems(IP4_CONFIG2_CONTEXT *Instance) {
  for (CONFIG2_DATA_ITEM &Item : Instance->DataItem) {
    if ((Item.Attribute & DATA_ATTRIB_SIZE_FIXED) == 0) {
      if (Item.Data != nullptr) {
        FreePool(Item.Data);
      }
      Item.Data = nullptr;
      Item.DataSize = 0;
    }
    TokenMapClean(&Item.EventMap);
  }
}

static VOID EFIAPI Config2EmptyNotify(EFI_EVENT, VOID *) {}

// Brings up the context in a fixed order: items, place in the list, saved variable, replay of what
// was loaded, protocol functions and at last the form. The service's MacText and SnpMode must be
// filled before, since the variable's name and the interface information are taken from them.
EFI_STATUS Config2Init(IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  Config2InitItems(Instance);

  // The smallest number no other context uses, keeping the list ordered.
  UINT16 Index = 0;
  LIST_ENTRY *Node;
  // Counts up as long as the numbers run without a gap. With 0 and 2 in use the walk stops at 2
  // with Index 1, and the context goes in before it. With 0 and 1 in use the walk ends at the list
  // head with Index 2, and inserting before the head appends.
  BASE_LIST_FOR_EACH(Node, &mConfig2ContextList) {
    if (ContainerOf<&IP4_CONFIG2_CONTEXT::Link>(Node)->ConfigIndex > Index) {
      break;
    }
    Index++;
  }
  Instance->ConfigIndex = Index;
  ListInsertBefore(Node, &Instance->Link);

  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = &Instance->InterfaceInfo;
  Info->Name[0] = u'e';
  Info->Name[1] = u't';
  Info->Name[2] = u'h';
  // Index 0 gives the name eth0.
  Info->Name[3] = static_cast<CHAR16>(u'0' + Index);
  Info->Name[4] = 0;
  Info->IfType = Service->SnpMode.IfType;
  // Limited to the size of the address field, as this length also governs the copy below.
  Info->HwAddressSize = MIN(Service->SnpMode.HwAddressSize, static_cast<UINT32>(sizeof(EFI_MAC_ADDRESS)));
  CopyMem(&Info->HwAddress, &Service->SnpMode.CurrentAddress, Info->HwAddressSize);

  // A placeholder whose notification does nothing; StartAutoConfig puts the real completion event
  // in its place.
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Config2EmptyNotify, Instance, &Instance->Dhcp4Event);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4Event = nullptr;
    // Undone by hand, because Config2Clean returns at once while Initialized is not set.
    RemoveEntryList(&Instance->Link);
    Config2CleanItems(Instance);
    return Status;
  }
  // Set before the steps that can still fail, so that Config2Clean takes the context down after
  // any of them.
  Instance->Initialized = TRUE;

  Status = Config2ReadVariable(Service->MacText, Instance);
  // Also the answer for a damaged variable, which Config2ReadVariable has deleted by then; the
  // defaults are written in its place.
  if (Status == EFI_NOT_FOUND) {
    Status = Config2WriteVariable(Service->MacText, Instance);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Puts the loaded data into effect through the normal handlers, in ascending order so that the
  // address is set before the gateway adds its route. The policy is compared with itself and gives
  // EFI_ABORTED, so no rebuild starts. Under DHCP the other three refuse with EFI_WRITE_PROTECTED,
  // which is why the results are dropped.
  for (UINTN Type = Ip4Config2DataTypePolicy; Type < Ip4Config2DataTypeMaximum; Type++) {
    CONFIG2_DATA_ITEM *Item = &Instance->DataItem[Type];
    if (Item->Data != nullptr && Item->SetHandler != nullptr) {
      (VOID) Item->SetHandler(Instance, Item->DataSize, Item->Data);
    }
  }
  Instance->Ip4Config2.SetData = Config2SetData;
  Instance->Ip4Config2.GetData = Config2GetData;
  Instance->Ip4Config2.RegisterDataNotify = Config2RegisterNotify;
  Instance->Ip4Config2.UnregisterDataNotify = Config2UnregisterNotify;
  return Config2FormInit(Instance);
}

// Does nothing on a context that never got as far as Initialized, or on a second call. The DHCP
// child goes first, while the service and its handles are still there to close it with.
VOID Config2Clean(IP4_CONFIG2_CONTEXT *Instance) {
  if (!Instance->Initialized) {
    return;
  }
  if (Instance->Dhcp4Handle != nullptr) {
    (VOID) DhcpDestroyChild(Instance);
  }
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
  // A DHCP4 driver arriving later must not find a context that is gone.
  if (Instance->Dhcp4NotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4NotifyEvent);
    Instance->Dhcp4NotifyEvent = nullptr;
  }
  Config2CleanItems(Instance);
  Config2FormUnload(Instance);
  RemoveEntryList(&Instance->Link);
  Instance->Initialized = FALSE;
}

// --- The persisted variable ------------------------------------------------

static BOOLEAN Config2ItemStored(const CONFIG2_DATA_ITEM &Item) {
  return (Item.Attribute & DATA_ATTRIB_VOLATILE) == 0 && !EFI_ERROR(Item.Status) && Item.Data != nullptr;
}

// Builds the header, then one record for each saved item, then the data packed from the end
// backwards. The caller frees *Buffer, which is set only on success.
EFI_STATUS Config2EncodeVariable(IP4_CONFIG2_CONTEXT *Instance, UINT8 **Buffer, UINTN *Size) {
  UINTN Total = sizeof(IP4_CONFIG2_SAVED_DATA);
  for (const CONFIG2_DATA_ITEM &Item : Instance->DataItem) {
    if (Config2ItemStored(Item)) {
      Total += sizeof(IP4_CONFIG2_SAVED_ITEM) + Item.DataSize;
    }
  }
  // Offsets are 16-bit: a larger variable could not address its data.
  if (Total > 0xFFFF) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Variable = static_cast<UINT8 *>(AllocateZeroPool(Total));
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Position = Total;
  UINT16 Count = 0;
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    const CONFIG2_DATA_ITEM &Item = Instance->DataItem[Type];
    if (!Config2ItemStored(Item)) {
      continue;
    }
    // With a policy of 4 bytes and one manual address of 8, the policy lies at Total - 4 and the
    // address at Total - 12. The last item's data ends up right behind the records, since Total is
    // the exact sum.
    Position -= Item.DataSize;
    CopyMem(Variable + Position, Item.Data, Item.DataSize);
    IP4_CONFIG2_SAVED_ITEM Record{};
    Record.Offset = static_cast<UINT16>(Position);
    Record.DataSize = static_cast<UINT32>(Item.DataSize);
    Record.DataType = Type;
    CopyMem(Variable + sizeof(IP4_CONFIG2_SAVED_DATA) + Count * sizeof(Record), &Record, sizeof(Record));
    Count++;
  }
  // The sum is taken over the whole variable while the checksum field is 0, and its complement is
  // stored. A sum of 0x1234 stores 0xEDCB, and adding the two gives the 0xFFFF that
  // Config2DecodeVariable expects.
  IP4_CONFIG2_SAVED_DATA Header{0, Count};
  CopyMem(Variable, &Header, sizeof(Header));
  Header.Checksum = static_cast<UINT16>(~InetBlockChecksum(Variable, static_cast<UINT32>(Total)));
  CopyMem(Variable, &Header, sizeof(Header));
  *Buffer = Variable;
  *Size = Total;
  return EFI_SUCCESS;
}

// The items must have been set up by Config2InitItems, because their attributes and fixed sizes
// decide what is accepted. This only loads data; Config2Init puts it into effect afterwards.
EFI_STATUS Config2DecodeVariable(IP4_CONFIG2_CONTEXT *Instance, const UINT8 *Buffer, UINTN Size) {
  IP4_CONFIG2_SAVED_DATA Header;
  if (Size < sizeof(Header) || Size > 0xFFFF || InetBlockChecksum(Buffer, static_cast<UINT32>(Size)) != 0xFFFF) {
    return EFI_VOLUME_CORRUPTED;
  }
  CopyMem(&Header, Buffer, sizeof(Header));
  UINTN DataStart = sizeof(Header) + UINTN(Header.DataRecordCount) * sizeof(IP4_CONFIG2_SAVED_ITEM);
  if (DataStart > Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Every record is checked before anything is loaded, so a damaged
  // variable leaves the defaults alone. Data ranges lie after the records,
  // inside the variable, and do not overlap; each item appears once.
  IP4_CONFIG2_SAVED_ITEM Records[Ip4Config2DataTypeMaximum];
  // Has to precede the loop, which fills one element of Records for each record.
  if (Header.DataRecordCount > Ip4Config2DataTypeMaximum) {
    return EFI_VOLUME_CORRUPTED;
  }
  for (UINTN Index = 0; Index < Header.DataRecordCount; Index++) {
    IP4_CONFIG2_SAVED_ITEM &Record = Records[Index];
    CopyMem(&Record, Buffer + sizeof(Header) + Index * sizeof(Record), sizeof(Record));
    // The type is tested before it is used as an index. Offset is tested against Size first, so
    // that Size - Offset cannot wrap round and let a large DataSize through.
    if (Record.DataType >= Ip4Config2DataTypeMaximum ||
        (Instance->DataItem[Record.DataType].Attribute & DATA_ATTRIB_VOLATILE) != 0 || Record.DataSize == 0 ||
        Record.Offset < DataStart || Record.Offset > Size || Record.DataSize > Size - Record.Offset) {
      return EFI_VOLUME_CORRUPTED;
    }
    for (UINTN Other = 0; Other < Index; Other++) {
      const IP4_CONFIG2_SAVED_ITEM &Seen = Records[Other];
      // Ranges run from the offset up to but not including the end: 100 to 108 and 108 to 112
      // touch without overlapping.
      if (Seen.DataType == Record.DataType ||
          (Record.Offset < Seen.Offset + Seen.DataSize && Seen.Offset < Record.Offset + Record.DataSize)) {
        return EFI_VOLUME_CORRUPTED;
      }
    }
    // Loading copies the policy straight into Instance->Policy, so a value out of range has to be
    // caught here.
    if (Record.DataType == Ip4Config2DataTypePolicy && Record.DataSize == sizeof(UINT32)) {
      UINT32 Policy;
      CopyMem(&Policy, Buffer + Record.Offset, sizeof(Policy));
      if (Policy >= Ip4Config2PolicyMax) {
        return EFI_VOLUME_CORRUPTED;
      }
    }
  }
  for (UINTN Index = 0; Index < Header.DataRecordCount; Index++) {
    const IP4_CONFIG2_SAVED_ITEM &Record = Records[Index];
    CONFIG2_DATA_ITEM *Item = &Instance->DataItem[Record.DataType];
    if ((Item->Attribute & DATA_ATTRIB_SIZE_FIXED) != 0) {
      // A fixed item is copied over a field of the context, so a record of another length is left
      // out and the default stays.
      if (Record.DataSize != Item->DataSize) {
        continue;
      }
    } else {
      // Without memory for it one item is left out and the others are still loaded. The old buffer
      // is freed only when the new one exists.
      VOID *Data = AllocatePool(Record.DataSize);
      if (Data == nullptr) {
        continue;
      }
      if (Item->Data != nullptr) {
        FreePool(Item->Data);
      }
      Item->Data = Data;
      Item->DataSize = Record.DataSize;
    }
    CopyMem(Item->Data, Buffer + Record.Offset, Record.DataSize);
    Item->Status = EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// Asks for the size, reads, and decodes. EFI_NOT_FOUND covers both no variable and one that could
// not be read or decoded, so the caller has one case for starting afresh.
EFI_STATUS Config2ReadVariable(const CHAR16 *VarName, IP4_CONFIG2_CONTEXT *Instance) {
  auto *Guid = const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid);
  auto *Name = const_cast<CHAR16 *>(VarName);
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &Size, nullptr);
  // No variable at all ends here with EFI_NOT_FOUND, as does any other failure with its own
  // status; nothing is deleted.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  auto *Buffer = static_cast<UINT8 *>(AllocatePool(Size));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable(Name, Guid, nullptr, &Size, Buffer);
  if (!EFI_ERROR(Status)) {
    Status = Config2DecodeVariable(Instance, Buffer, Size);
  }
  FreePool(Buffer);
  // Setting a size of 0 deletes the variable, so the damaged data is not met again at the next
  // start.
  if (EFI_ERROR(Status)) {
    (VOID) gRT->SetVariable(Name, Guid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0, nullptr);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Writes all saved items anew each time, whichever one changed. When encoding fails the variable
// from before stays.
EFI_STATUS Config2WriteVariable(const CHAR16 *VarName, IP4_CONFIG2_CONTEXT *Instance) {
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Config2EncodeVariable(Instance, &Buffer, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gRT->SetVariable(const_cast<CHAR16 *>(VarName), const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid),
                            IP4_CONFIG2_VARIABLE_ATTRIBUTES, Size, Buffer);
  FreePool(Buffer);
  return Status;
}

// --- DHCP-driven configuration ---------------------------------------------

EFI_STATUS DhcpApplyLease(IP4_CONFIG2_CONTEXT *Instance, UINT32 Address, UINT32 Mask, UINT32 Router) {
  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  EFI_STATUS Status = DefaultInterfaceSetAddress(Service, Address, Mask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Router != 0 && Service->DefaultRouteTable != nullptr) {
    (VOID) RouteAdd(Service->DefaultRouteTable, 0, 0, Router);
  }
  return EFI_SUCCESS;
}

// Ends the service's use of its DHCP child: stops it (and, with Unconfigure,
// resets it), closes it and destroys it. Its completion event is closed and
// every field cleared before any call goes out: stopping the child may
// complete it, and destroying it brings the firmware back into this
// driver's Stop for the same child, which then finds nothing left to do.
static EFI_STATUS DhcpChildEnd(IP4_CONFIG2_CONTEXT *Instance, BOOLEAN Unconfigure) {
  IP4_SERVICE_CONTEXT *Service = Config2Service(Instance);
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
  // Kept in local variables, since the context's fields are cleared before the calls that need
  // them.
  EFI_HANDLE Handle = Instance->Dhcp4Handle;
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  Instance->Dhcp4Handle = nullptr;
  Instance->Dhcp4 = nullptr;
  if (Handle == nullptr) {
    return EFI_SUCCESS;
  }
  // Only an open DHCP4 protocol is stopped and closed.
  if (Dhcp4 != nullptr) {
    (VOID) Dhcp4->Stop(Dhcp4);
    if (Unconfigure) {
      (VOID) Dhcp4->Configure(Dhcp4, nullptr);
    }
    EFI_STATUS Status =
        gBS->CloseProtocol(Handle, &gEfiDhcp4ProtocolGuid, Service->ImageHandle, Service->ControllerHandle);
    if (EFI_ERROR(Status)) {
      // Still open: the child stays the service's to end later.
      Instance->Dhcp4Handle = Handle;
      return Status;
    }
  }
  return DestroyServiceChild(Service->ControllerHandle, Service->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                             Handle);
}

// The end after a completed exchange: the child is stopped but its configuration is not reset.
VOID DhcpRelease(IP4_CONFIG2_CONTEXT *Instance) { (VOID) DhcpChildEnd(Instance, FALSE); }

// The end when DHCP is given up, by a change of policy or by Config2Clean.
EFI_STATUS DhcpDestroyChild(IP4_CONFIG2_CONTEXT *Instance) { return DhcpChildEnd(Instance, TRUE); }

// The lease of a bound DHCP child: address, mask and router applied to the
// service. FALSE when there is no lease or it could not be applied.
static BOOLEAN DhcpLeaseStep(IP4_CONFIG2_CONTEXT *Instance, EFI_DHCP4_MODE_DATA *Mode) {
  if (Instance->Dhcp4 == nullptr || EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, Mode)) ||
      Mode->State != Dhcp4Bound) {
    return FALSE;
  }
  return !EFI_ERROR(DhcpApplyLease(Instance, Ip4AddressToHost(Mode->ClientAddress), Ip4AddressToHost(Mode->SubnetMask),
                                   Ip4AddressToHost(Mode->RouterAddress)));
}

// The DNS servers of the reply, when it names a whole number of addresses.
static VOID DhcpDnsStep(IP4_CONFIG2_CONTEXT *Instance, EFI_DHCP4_PACKET *Reply) {
  UINT32 OptionCount = 0;
  if (Reply == nullptr ||
      Instance->Dhcp4->Parse(Instance->Dhcp4, Reply, &OptionCount, nullptr) != EFI_BUFFER_TOO_SMALL ||
      OptionCount == 0) {
    return;
  }
  // A table of pointers to the options inside the reply.
  auto **Options = static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool(OptionCount * sizeof(VOID *)));
  if (Options == nullptr) {
    return;
  }
  if (!EFI_ERROR(Instance->Dhcp4->Parse(Instance->Dhcp4, Reply, &OptionCount, Options))) {
    for (UINT32 Index = 0; Index < OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Options[Index];
      if (Option->OpCode != DHCP4_TAG_DNS_SERVER) {
        continue;
      }
      // Each address takes 4 bytes: a length of 8 gives two servers, and a length of 6 is passed
      // over.
      if (Option->Length != 0 && Option->Length % 4 == 0) {
        (VOID) Config2StoreDnsServers(Instance, Option->Length, const_cast<UINT8 *>(Option->Data));
      }
      // Only the first DNS option counts, even when its length was not accepted.
      break;
    }
  }
  FreePool(Options);
}

// Runs as the completion event of the child's Start, and directly from StartAutoConfig when the
// child is already bound. Without a usable lease it skips the DNS servers and still ends the
// child.
VOID EFIAPI DhcpComplete(EFI_EVENT, VOID *Context) {
  auto *Instance = static_cast<IP4_CONFIG2_CONTEXT *>(Context);
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  if (DhcpLeaseStep(Instance, &Mode)) {
    DhcpDnsStep(Instance, Mode.ReplyPacket);
  }
  // Comes last because both steps above call through Instance->Dhcp4, which this clears.
  DhcpRelease(Instance);
  (VOID) DispatchDeferred();
}

// Notified when a DHCP4 service binding is installed anywhere, so it may be for another
// controller; StartAutoConfig finds out by trying. The policy may have become static since the
// event was registered, and then nothing starts.
static VOID EFIAPI DhcpServiceArrived(EFI_EVENT, VOID *Context) {
  auto *Instance = static_cast<IP4_CONFIG2_CONTEXT *>(Context);
  if (Instance->Dhcp4Handle == nullptr && Instance->Policy == Ip4Config2PolicyDhcp) {
    (VOID) StartAutoConfig(Config2Service(Instance));
  }
}

// Gets a DHCP4 child for the controller, opens it, configures it and starts it; the lease arrives
// later in DhcpComplete. Success can also mean that there was nothing to do.
EFI_STATUS StartAutoConfig(IP4_SERVICE_CONTEXT *Service) {
  IP4_CONFIG2_CONTEXT *Instance = &Service->Config2;
  // One exchange at a time: a service already started or configured, or one that still has a
  // child, is left alone. The Initialized test keeps out calls made before Config2Init has set up
  // the items.
  if (Service->State > IP4_SERVICE_UNSTARTED || Instance->Dhcp4Handle != nullptr || !Instance->Initialized) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = CreateServiceChild(Service->ControllerHandle, Service->ImageHandle,
                                         &gEfiDhcp4ServiceBindingProtocolGuid, &Instance->Dhcp4Handle);
  // No DHCP4 driver on the controller yet: an event is registered for its arrival. The null test
  // keeps a repeated attempt from registering a second one.
  if (Status == EFI_UNSUPPORTED && Instance->Dhcp4NotifyEvent == nullptr) {
    if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpServiceArrived, Instance,
                                    &Instance->Dhcp4NotifyEvent))) {
      if (EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4NotifyEvent,
                                                &Instance->Dhcp4NotifyRegistration))) {
        gBS->CloseEvent(Instance->Dhcp4NotifyEvent);
        Instance->Dhcp4NotifyEvent = nullptr;
      } else {
        gBS->SignalEvent(Instance->Dhcp4NotifyEvent);
      }
    } else {
      Instance->Dhcp4NotifyEvent = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4Handle = nullptr;
    return Status;
  }
  // With a child in hand the wait for a driver is over.
  if (Instance->Dhcp4NotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4NotifyEvent);
    Instance->Dhcp4NotifyEvent = nullptr;
  }
  Status = gBS->OpenProtocol(Instance->Dhcp4Handle, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Dhcp4),
                             Service->ImageHandle, Service->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4 = nullptr;
    return Status;
  }
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  BOOLEAN HaveMode = !EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode));
  // The child already holds a lease, so it is taken over at once and the child is not configured
  // or started again.
  if (HaveMode && Mode.State == Dhcp4Bound) {
    DhcpComplete(nullptr, Instance);
    return EFI_SUCCESS;
  }
  // Subnet mask, router and domain name servers.
  UINT8 OptionBytes[5] = {DHCP4_TAG_PARA_LIST, 3, DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER};
  EFI_DHCP4_PACKET_OPTION *OptionList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(OptionBytes)};
  EFI_DHCP4_CONFIG_DATA Config;
  // Starts from the child's present settings where they can be read, so that only the option list
  // is replaced.
  if (HaveMode) {
    Config = Mode.ConfigData;
  } else {
    ZeroMem(&Config, sizeof(Config));
  }
  Config.OptionCount = 1;
  Config.OptionList = OptionList;
  Status = Instance->Dhcp4->Configure(Instance->Dhcp4, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The placeholder of the initialisation is closed before it is replaced.
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpComplete, Instance, &Instance->Dhcp4Event);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4Event = nullptr;
    return Status;
  }
  // With an event given, Start returns without waiting for the lease; DhcpComplete runs when the
  // event is signalled.
  Status = Instance->Dhcp4->Start(Instance->Dhcp4, Instance->Dhcp4Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Set only once the exchange is under way; from now on the first test of this function turns
  // further calls away.
  Service->State = IP4_SERVICE_STARTED;
  (VOID) DispatchDeferred();
  return EFI_SUCCESS;
}
