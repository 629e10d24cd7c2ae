// Driver entry, the driver binding on Simple Network controllers, the
// service binding with its children, and the component names.
#include "MnpImpl.h"

// Binds the managed network to NICs and manages the life of the children that share them.
// Supported probes a controller, Start builds one service record with its poll timer and publishes
// the service binding, and Stop takes it all down again. Through that binding, upper drivers
// create and destroy children, which sit on the service's Children list. The timer walks the same
// list at TPL_CALLBACK, so list changes are made at that level. Teardown runs against the order of
// setup: children first, then the service binding, the timer, the NIC and finally the record.
static EFI_STATUS EFIAPI MnpDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                   EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI MnpDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                               EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI MnpDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
static EFI_STATUS EFIAPI MnpGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                          CHAR16 **DriverName);
static EFI_STATUS EFIAPI MnpGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                              EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name);

// The two handles start out null. DriverBindingHandle serves as the agent in this driver's
// protocol opens, so installation has to fill it in before a controller is connected.
EFI_DRIVER_BINDING_PROTOCOL gMnpDriverBinding = {
    MnpDriverBindingSupported, MnpDriverBindingStart, MnpDriverBindingStop, MNP_DRIVER_VERSION, nullptr, nullptr};
// Both name protocols share the same two functions, so the This they receive may belong to either
// one. They differ in the language code format: three letters here, the shorter form in the
// second.
EFI_COMPONENT_NAME_PROTOCOL gMnpComponentName = {MnpGetDriverName, MnpGetControllerName, const_cast<CHAR8 *>("eng")};
EFI_COMPONENT_NAME2_PROTOCOL gMnpComponentName2 = {MnpGetDriverName, MnpGetControllerName, const_cast<CHAR8 *>("en")};

// The name texts are writable arrays because the name protocols hand them out through plain CHAR16
// pointers. They are static, so a returned name stays valid after the call.
static CHAR16 MnpDriverNameText[] = u"MNP Network Service Driver";
static CHAR16 MnpControllerNameText[] = u"MNP Network Service";
static CHAR16 MnpChildNameText[] = u"MNP Child";

extern "C" EFI_STATUS EFIAPI MnpDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return NetStackInstallDriver(ImageHandle, SystemTable, &gMnpDriverBinding, &gMnpComponentName, &gMnpComponentName2);
}

// Finds the service by asking the controller for its service binding and stepping back from that
// member to the record around it. GET_PROTOCOL leaves nothing for the caller to close. The global
// binding supplies the agent handle because there is no This here.
MNP_SERVICE *MnpServiceOfController(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                  reinterpret_cast<VOID **>(&Binding), gMnpDriverBinding.DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  MNP_SERVICE *Service = ContainerOf<&MNP_SERVICE::ServiceBinding>(Binding);
  // Another driver can publish its own managed network under the same GUID. The signature tells
  // such an interface from one embedded in an MNP_SERVICE, so Stop and the name lookup treat that
  // controller as not ours.
  return Service->Signature == MNP_SERVICE_SIGNATURE ? Service : nullptr;
}

MNP_INSTANCE *MnpInstanceFromProtocol(EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
  if (Mnp == nullptr) {
    return nullptr;
  }
  MNP_INSTANCE *Instance = ContainerOf<&MNP_INSTANCE::Mnp>(Mnp);
  return Instance->Signature == MNP_INSTANCE_SIGNATURE ? Instance : nullptr;
}

static EFI_STATUS EFIAPI MnpDriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                   EFI_DEVICE_PATH_PROTOCOL *) {
  // A controller with a managed network already (ours, or the firmware's
  // own) needs no second one.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // Opening BY_DRIVER is the real test: it fails if the NIC has no Simple Network Protocol or
  // another driver holds it. The firmware's status goes back unchanged.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The probe must not keep the NIC, because Start opens it BY_DRIVER again and holds that open
  // for the life of the service.
  gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI MnpServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
static EFI_STATUS EFIAPI MnpServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Runs once per poll period at TPL_CALLBACK, the level that the TplGuard sections hold, so it
// cannot interrupt them halfway through a list change.
static VOID EFIAPI MnpPollTimerNotify(EFI_EVENT, VOID *Context) {
  auto *Service = static_cast<MNP_SERVICE *>(Context);
  BOOLEAN Wanted = FALSE;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    MNP_INSTANCE *Instance = ContainerOf<&MNP_INSTANCE::Link>(Node);
    // One configured child that allows background polling is enough to poll for the whole service,
    // as all children share the NIC. If each configured child has disabled it, frames are fetched
    // only when someone calls MnpPoll.
    if (Instance->Configured && !Instance->ConfigData.DisableBackgroundPolling) {
      Wanted = TRUE;
    }
  }
  if (Wanted) {
    MnpServicePoll(Service);
  }
  // Ageing is not tied to Wanted: queue timeouts keep running even when the timer leaves the NIC
  // alone.
  MnpServiceAge(Service);
  (VOID) DispatchDeferred();
}

// Undoes Start from any point after the record exists, so it also serves a half-finished Start.
// The timer goes first because its notification uses the service and the NIC. The NIC is stopped
// while its protocol is still open, and the record is freed last.
static VOID MnpServiceFree(MNP_SERVICE *Service) {
  if (Service->PollTimer != nullptr) {
    gBS->SetTimer(Service->PollTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->PollTimer);
  }
  MnpServiceStopNic(Service);
  gBS->CloseProtocol(Service->ControllerHandle, &gEfiSimpleNetworkProtocolGuid, Service->DriverBindingHandle,
                     Service->ControllerHandle);
  FreePool(Service);
}

static EFI_STATUS EFIAPI MnpDriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                               EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Zeroed memory matters for cleanup: a null PollTimer tells MnpServiceFree that no timer was
  // created, and the NIC flags start out false.
  auto *Service = static_cast<MNP_SERVICE *>(AllocateZeroPool(sizeof(MNP_SERVICE)));
  if (Service == nullptr) {
    gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = MNP_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = MnpServiceBindingCreateChild;
  Service->ServiceBinding.DestroyChild = MnpServiceBindingDestroyChild;
  Service->ControllerHandle = Controller;
  Service->DriverBindingHandle = This->DriverBindingHandle;
  Service->Snp = Snp;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->TxQueue);
  InitializeListHead(&Service->TxInFlight);

  // From here each step runs only if the one before it succeeded, and a single failure path at the
  // end cleans up. MnpServiceStopNic therefore also runs after a failed MnpServiceStartNic.
  Status = MnpServiceStartNic(Service);
  if (!EFI_ERROR(Status)) {
    Status =
        gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MnpPollTimerNotify, Service, &Service->PollTimer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Service->PollTimer, TimerPeriodic, MNP_POLL_PERIOD);
  }
  if (!EFI_ERROR(Status)) {
    // The install call takes a pointer to a handle; a non-null value adds the protocol to this
    // existing controller instead of creating a new handle. Publishing comes last, so no client
    // can create a child before the NIC and timer are running.
    EFI_HANDLE Handle = Controller;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                    &Service->ServiceBinding, nullptr);
  }
  if (EFI_ERROR(Status)) {
    MnpServiceFree(Service);
  }
  return Status;
}

// Works in two modes. With a child count it destroys just the listed children and keeps the
// service; with zero it takes down the service itself. A controller without our service counts as
// already stopped.
static EFI_STATUS EFIAPI MnpDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  MNP_SERVICE *Service = MnpServiceOfController(Controller);
  if (Service == nullptr) {
    return EFI_SUCCESS;
  }
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_STATUS Status = MnpServiceBindingDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status)) {
        // A failure does not end the loop, so the remaining children still get their turn. If
        // several fail, the last error is the one returned.
        Result = Status;
      }
    }
    return Result;
  }
  // Children left behind by a caller that stops the controller alone go
  // first; each destroy may stop drivers above it.
  while (!IsListEmpty(&Service->Children)) {
    // The head is read afresh each round because a destroy can free the instance just named. An
    // error ends the loop, since that child would still be at the head.
    MNP_INSTANCE *Instance = ContainerOf<&MNP_INSTANCE::Link>(GetFirstNode(&Service->Children));
    EFI_STATUS Status = MnpServiceBindingDestroyChild(&Service->ServiceBinding, Instance->Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // If the firmware refuses because the binding is still in use, the service stays whole, with its
  // timer running, and Stop can be tried again.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MnpServiceFree(Service);
  return EFI_SUCCESS;
}

// Expects zeroed memory and sets only the fields that must not be zero. Link, Handle and the list
// membership are left to the caller, and the child starts unconfigured.
VOID MnpInstanceInit(MNP_INSTANCE *Instance, MNP_SERVICE *Service) {
  Instance->Signature = MNP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Mnp = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                   MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};
  TokenMapInit(&Instance->RxTokens);
  InitializeListHead(&Instance->RxQueue);
  Instance->RxQueueLimit = MNP_RX_QUEUE_LIMIT;
}

static EFI_STATUS EFIAPI MnpServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = ContainerOf<&MNP_SERVICE::ServiceBinding>(This);
  auto *Instance = static_cast<MNP_INSTANCE *>(AllocateZeroPool(sizeof(MNP_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MnpInstanceInit(Instance, Service);
  // A null *ChildHandle makes the firmware create a new handle; otherwise the protocol is added to
  // the caller's handle. The result is kept in Instance->Handle for later lookup and destruction.
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Instance->Mnp, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The child's open of the NIC tells the firmware whose child it is.
  VOID *Snp = nullptr;
  Status = gBS->OpenProtocol(Service->ControllerHandle, &gEfiSimpleNetworkProtocolGuid, &Snp,
                             Service->DriverBindingHandle, Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // Without the parent link the child is withdrawn. It has not joined the Children list yet, so
    // uninstalling and freeing are enough.
    gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiManagedNetworkProtocolGuid, &Instance->Mnp,
                                             nullptr);
    FreePool(Instance);
    return Status;
  }
  // The poll timer walks Children, so the insertion must not be interrupted by it.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI MnpServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = ContainerOf<&MNP_SERVICE::ServiceBinding>(This);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp),
                                  Service->DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(Mnp);
  // The handle may carry a child of another controller's service. Destroying that one here would
  // unlink it from the wrong list and lower the wrong count.
  if (Instance == nullptr || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // A destroy reached again from the drivers that the uninstall stops.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  // Set before the uninstall, because the uninstall can disconnect upper drivers whose own Stop
  // calls back into this function for the same child.
  Instance->Destroyed = TRUE;
  gBS->CloseProtocol(Service->ControllerHandle, &gEfiSimpleNetworkProtocolGuid, Service->DriverBindingHandle,
                     ChildHandle);
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Instance->Mnp, nullptr);
  if (EFI_ERROR(Status)) {
    // The child survives a refused uninstall, so its link to the NIC is opened again and the mark
    // cleared, which lets a later destroy start over.
    VOID *Snp = nullptr;
    (VOID) gBS->OpenProtocol(Service->ControllerHandle, &gEfiSimpleNetworkProtocolGuid, &Snp,
                             Service->DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    // The reset aborts waiting tokens and gives back queued frames. The filters are recomputed
    // only after the child has left the list, so its groups and settings no longer count.
    MnpInstanceReset(Instance);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
    MnpConfigureReceiveFilters(Service);
  }
  // Called after the guard has ended, because notifications at TPL_CALLBACK cannot run while that
  // level is held. The instance is freed only afterwards.
  NetStackCompletePending();
  TokenMapClean(&Instance->RxTokens);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI MnpGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                          CHAR16 **DriverName) {
  return NetStackLookupName(This, Language, MnpDriverNameText, DriverName);
}

static EFI_STATUS EFIAPI MnpGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                              EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name) {
  if (Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = MnpServiceOfController(Controller);
  if (Service == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Child == nullptr) {
    return NetStackLookupName(This, Language, MnpControllerNameText, Name);
  }
  LIST_ENTRY *Node;
  // A child handle gets a name only if it belongs to this controller's service; any other handle
  // is unsupported.
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    if (ContainerOf<&MNP_INSTANCE::Link>(Node)->Handle == Child) {
      return NetStackLookupName(This, Language, MnpChildNameText, Name);
    }
  }
  return EFI_UNSUPPORTED;
}
