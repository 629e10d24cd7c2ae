// Driver entry, the driver binding on controllers with a managed network,
// the per-controller service with its MNP child, the service binding with
// its children, and the component names.
#include "ArpImpl.h"

// Binds an ARP service to controllers that offer managed networking. Start allocates one service
// object for the controller, creates an MNP child for its ARP frames, starts the receive and the
// timer, and installs the ARP service binding last. Children created through that binding are
// linked into the service and share its cache, pending resolutions and MNP child. Stop works in
// the other direction: children first, then the binding, then the timer, the receive and the MNP
// child.
static EFI_STATUS EFIAPI ArpDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                   EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI ArpDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                               EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI ArpDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
static EFI_STATUS EFIAPI ArpGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                          CHAR16 **DriverName);
static EFI_STATUS EFIAPI ArpGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                              EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name);

// Both handles are null here and must be set before Start runs, because the BY_DRIVER open of the
// MNP child needs a valid agent handle.
EFI_DRIVER_BINDING_PROTOCOL gArpDriverBinding = {
    ArpDriverBindingSupported, ArpDriverBindingStart, ArpDriverBindingStop, ARP_DRIVER_VERSION, nullptr, nullptr};
EFI_COMPONENT_NAME_PROTOCOL gArpComponentName = {ArpGetDriverName, ArpGetControllerName, const_cast<CHAR8 *>("eng")};
EFI_COMPONENT_NAME2_PROTOCOL gArpComponentName2 = {ArpGetDriverName, ArpGetControllerName, const_cast<CHAR8 *>("en")};

static CHAR16 ArpDriverNameText[] = u"ARP Network Service Driver";
static CHAR16 ArpControllerNameText[] = u"ARP Network Service";
static CHAR16 ArpChildNameText[] = u"ARP Child";

extern "C" EFI_STATUS EFIAPI ArpDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return NetStackInstallDriver(ImageHandle, SystemTable, &gArpDriverBinding, &gArpComponentName, &gArpComponentName2);
}

// A GET_PROTOCOL open needs no matching close. Null covers both a controller without the ARP
// binding and a binding whose surrounding object lacks this driver's signature.
ARP_SERVICE *ArpServiceOfController(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding),
                                  gArpDriverBinding.DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  ARP_SERVICE *Service = ContainerOf<&ARP_SERVICE::ServiceBinding>(Binding);
  return Service->Signature == ARP_SERVICE_SIGNATURE ? Service : nullptr;
}

// The protocol structure is embedded in the instance, so the member's offset leads back to it.
// CreateChild sets the signature before it publishes the protocol, and DestroyChild zeroes it
// before the memory is freed.
ARP_INSTANCE *ArpInstanceFromProtocol(EFI_ARP_PROTOCOL *Arp) {
  if (Arp == nullptr) {
    return nullptr;
  }
  ARP_INSTANCE *Instance = ContainerOf<&ARP_INSTANCE::Arp>(Arp);
  return Instance->Signature == ARP_INSTANCE_SIGNATURE ? Instance : nullptr;
}

static EFI_STATUS EFIAPI ArpDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                   EFI_DEVICE_PATH_PROTOCOL *) {
  // The ARP binding is tested first because the MNP binding stays on the controller after Start,
  // so on its own it would make a bound controller look free.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                                   Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

static EFI_STATUS EFIAPI ArpServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
static EFI_STATUS EFIAPI ArpServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Undoes whatever part of Start succeeded: the service is allocated zeroed, so a resource that was
// never acquired is still null and is skipped. The three lists must already be initialised, since
// IsListEmpty reads their links.
static VOID ArpServiceClean(ARP_SERVICE *Service) {
  Service->Stopping = TRUE;
  if (Service->Timer != nullptr) {
    gBS->SetTimer(Service->Timer, TimerCancel, 0);
    gBS->CloseEvent(Service->Timer);
    Service->Timer = nullptr;
  }
  if (Service->Mnp != nullptr) {
    // Resetting the MNP child aborts the receive and any frame still queued.
    (VOID) Service->Mnp->Configure(Service->Mnp, nullptr);
  }
  // The event may be closed only after the MNP reset above, since a receive still queued in MNP
  // would signal it on completion.
  if (Service->RxToken.Event != nullptr) {
    // A frame delivered just before, whose notification has not run, goes
    // back to MNP here.
    if (Service->RxArmed && Service->RxToken.Status == EFI_SUCCESS && Service->RxToken.Packet.RxData != nullptr) {
      gBS->SignalEvent(Service->RxToken.Packet.RxData->RecycleEvent);
    }
    gBS->CloseEvent(Service->RxToken.Event);
    Service->RxToken.Event = nullptr;
  }
  // Passing no address ends the waits with a zero address. Once Stop has destroyed the children,
  // what can remain are resolutions requested without an event, which have no waiter for a child's
  // reset to remove.
  while (!IsListEmpty(&Service->Pending)) {
    ArpPendingComplete(Service, ContainerOf<&ARP_PENDING::Link>(GetFirstNode(&Service->Pending)), nullptr);
  }
  while (!IsListEmpty(&Service->Cache)) {
    ArpCacheRemove(Service, ContainerOf<&ARP_CACHE_ENTRY::Link>(GetFirstNode(&Service->Cache)));
  }
  if (Service->MnpChild != nullptr) {
    // This open is closed before the child is destroyed, because uninstalling a protocol that a
    // driver holds BY_DRIVER makes the firmware try to disconnect that driver.
    if (Service->Mnp != nullptr) {
      gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->DriverBindingHandle,
                         Service->ControllerHandle);
      Service->Mnp = nullptr;
    }
    (VOID) DestroyServiceChild(Service->ControllerHandle, Service->DriverBindingHandle,
                               &gEfiManagedNetworkServiceBindingProtocolGuid, Service->MnpChild);
    Service->MnpChild = nullptr;
  }
}

// Each step runs only while Status is still a success, so the first failure skips the remaining
// steps and reaches the single cleanup at the end.
static EFI_STATUS EFIAPI ArpDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                               EFI_DEVICE_PATH_PROTOCOL *) {
  auto *Service = static_cast<ARP_SERVICE *>(AllocateZeroPool(sizeof(ARP_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = ARP_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = ArpServiceBindingCreateChild;
  Service->ServiceBinding.DestroyChild = ArpServiceBindingDestroyChild;
  Service->ControllerHandle = Controller;
  Service->DriverBindingHandle = This->DriverBindingHandle;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Cache);
  InitializeListHead(&Service->Pending);

  EFI_STATUS Status = CreateServiceChild(Controller, This->DriverBindingHandle,
                                         &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->MnpChild);
  if (!EFI_ERROR(Status)) {
    Status =
        gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Service->Mnp),
                          This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      Service->Mnp = nullptr;
    }
  }
  if (!EFI_ERROR(Status)) {
    // Requests from other stations normally arrive as broadcasts and replies as unicasts, so both
    // are received. The zeroed remaining fields leave multicast and promiscuous reception off.
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    Config.ProtocolTypeFilter = ARP_ETHER_PROTO;
    Config.EnableUnicastReceive = TRUE;
    Config.EnableBroadcastReceive = TRUE;
    Config.FlushQueuesOnReset = TRUE;
    Status = Service->Mnp->Configure(Service->Mnp, &Config);
  }
  if (!EFI_ERROR(Status)) {
    EFI_SIMPLE_NETWORK_MODE Mode;
    Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
    // The cache copies and compares hardware addresses as exactly 6 bytes, so an interface with
    // another address size or link type is refused.
    if (!EFI_ERROR(Status) && (Mode.HwAddressSize != 6 || Mode.IfType != ARP_HW_ETHERNET)) {
      Status = EFI_UNSUPPORTED;
    }
    if (!EFI_ERROR(Status)) {
      Service->Mac = Mode.CurrentAddress;
      Service->Broadcast = Mode.BroadcastAddress;
    }
  }
  if (!EFI_ERROR(Status)) {
    // This event and the timer notify at TPL_CALLBACK, the level to which the protocol members
    // raise, so neither notification can interrupt a member that is changing the shared lists.
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpOnFrameReceived, Service, &Service->RxToken.Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = ArpServiceArmReceive(Service);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTimerTick, Service, &Service->Timer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Service->Timer, TimerPeriodic, ARP_TICK);
  }
  if (!EFI_ERROR(Status)) {
    // The binding goes in last, so no child can be created before the receive and the timer are
    // running. The call takes a pointer to a handle, hence the local copy.
    EFI_HANDLE Handle = Controller;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiArpServiceBindingProtocolGuid,
                                                    &Service->ServiceBinding, nullptr);
  }
  if (EFI_ERROR(Status)) {
    ArpServiceClean(Service);
    FreePool(Service);
  }
  return Status;
}

static EFI_STATUS EFIAPI ArpDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  // Stopped through the controller, or through the MNP child this driver
  // manages when MNP takes that child away.
  ARP_SERVICE *Service = ArpServiceOfController(Controller);
  // The ARP binding sits on the controller and not on the MNP child, so a miss leads to a second
  // lookup through the handle behind that child. If this fails too, nothing is bound and the stop
  // counts as done.
  if (Service == nullptr) {
    EFI_HANDLE Nic = GetNicHandle(Controller, &gEfiManagedNetworkProtocolGuid);
    Service = Nic != nullptr ? ArpServiceOfController(Nic) : nullptr;
  }
  if (Service == nullptr) {
    return EFI_SUCCESS;
  }
  // With a child list only those children are destroyed and the service stays. A failure does not
  // end the loop: for success, error, success the second child remains, the other two go, and the
  // error is returned.
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_STATUS Status = ArpServiceBindingDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status)) {
        Result = Status;
      }
    }
    return Result;
  }
  // A failed destroy has to return, since that child would still be first in the list and the loop
  // would not end.
  while (!IsListEmpty(&Service->Children)) {
    ARP_INSTANCE *Instance = ContainerOf<&ARP_INSTANCE::Link>(GetFirstNode(&Service->Children));
    EFI_STATUS Status = ArpServiceBindingDestroyChild(&Service->ServiceBinding, Instance->Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The binding is removed before the cleanup so that no new child can appear on a service being
  // taken apart. If this fails, the service keeps running, but its children are already gone.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Service->ControllerHandle, &gEfiArpServiceBindingProtocolGuid, &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ArpServiceClean(Service);
  Service->Signature = 0;
  FreePool(Service);
  return EFI_SUCCESS;
}

// A null handle in *ChildHandle makes the firmware create one, so Instance->Handle is read back
// after the install. The child starts unconfigured, and its requests and cache calls return
// EFI_NOT_STARTED until ArpConfigure succeeds.
static EFI_STATUS EFIAPI ArpServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = ContainerOf<&ARP_SERVICE::ServiceBinding>(This);
  auto *Instance = static_cast<ARP_INSTANCE *>(AllocateZeroPool(sizeof(ARP_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = ARP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Arp = {ArpConfigure, ArpAdd, ArpFind, ArpDelete, ArpFlush, ArpRequest, ArpCancel};
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiArpProtocolGuid, &Instance->Arp, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  VOID *Mnp = nullptr;
  // This open records the ARP child as a user of the MNP child, so the firmware can list it when
  // it calls Stop. The returned interface pointer is not used.
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->DriverBindingHandle,
                             Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiArpProtocolGuid, &Instance->Arp, nullptr);
    FreePool(Instance);
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ArpServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = ContainerOf<&ARP_SERVICE::ServiceBinding>(This);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp),
                                  Service->DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(Arp);
  if (Instance == nullptr || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // Uninstalling the protocol can make the firmware disconnect drivers above, whose stop code may
  // destroy this child again. The nested call returns here and leaves the outer one to finish and
  // free the instance.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  Instance->Destroyed = TRUE;
  // The open record is dropped before the uninstall and taken again if that fails, so a child
  // still in use stays registered and can be destroyed later.
  gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->DriverBindingHandle, ChildHandle);
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiArpProtocolGuid, &Instance->Arp, nullptr);
  if (EFI_ERROR(Status)) {
    VOID *Mnp = nullptr;
    (VOID) gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->DriverBindingHandle,
                             ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    // Waiters hold a pointer to the instance, so their waits must end before it is unlinked and
    // freed.
    TplGuard Guard(TPL_CALLBACK);
    ArpInstanceReset(Instance);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  NetStackCompletePending();
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ArpGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                          CHAR16 **DriverName) {
  return NetStackLookupName(This, Language, ArpDriverNameText, DriverName);
}

static EFI_STATUS EFIAPI ArpGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                              EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name) {
  if (Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = ArpServiceOfController(Controller);
  if (Service == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Child == nullptr) {
    return NetStackLookupName(This, Language, ArpControllerNameText, Name);
  }
  LIST_ENTRY *Node;
  // The child handle must be in this controller's list, so an ARP child of another controller gets
  // EFI_UNSUPPORTED.
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    if (ContainerOf<&ARP_INSTANCE::Link>(Node)->Handle == Child) {
      return NetStackLookupName(This, Language, ArpChildNameText, Name);
    }
  }
  return EFI_UNSUPPORTED;
}
