// Driver entry, the driver binding, the service binding and the names of
// the UDP4 driver.
#include <Protocol/LoadedImage.h>

#include "Udp4Impl.h"

// Puts a UDP4 service on a controller that has an IPv4 service binding, and creates and destroys
// the UDP children of that service. Start builds one UDP4_SERVICE and publishes its binding;
// CreateChild then links instances, each with its own IPv4 child, into the service's list, and
// DestroyChild and Stop take them down. Opens on the IPv4 handles record who depends on whom, so
// the order of open, install, close and uninstall matters throughout. The list and its count
// change under a guard at TPL_CALLBACK.
#define UDP4_DRIVER_VERSION 0xa

static EFI_STATUS EFIAPI Udp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI Udp4Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI Udp4Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                  EFI_HANDLE *ChildHandleBuffer);

// The two nulls are ImageHandle and DriverBindingHandle. Supported, Start and Stop read the latter
// through This, so it must be set before the firmware calls them.
EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding = {Udp4Supported,       Udp4Start, Udp4Stop,
                                                  UDP4_DRIVER_VERSION, nullptr,   nullptr};

static CHAR16 mUdp4DriverName[] = u"UDP4 Network Service Driver";
static CHAR16 mUdp4ControllerName[] = u"UDP4 Network Service";
static const NET_COMPONENT_NAMES mUdp4Names = {mUdp4DriverName, mUdp4ControllerName,
                                               &gEfiUdp4ServiceBindingProtocolGuid, &gUdp4DriverBinding};

static EFI_STATUS EFIAPI Udp4GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                           CHAR16 **DriverName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return NetStackLookupName(This, Language, mUdp4DriverName, DriverName);
}

static EFI_STATUS EFIAPI Udp4GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                               EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name) {
  return NetControllerName(&mUdp4Names, This, Controller, Child, Language, Name);
}

static EFI_COMPONENT_NAME_PROTOCOL mUdp4ComponentName = {Udp4GetDriverName, Udp4GetControllerName,
                                                         const_cast<CHAR8 *>("eng")};
static EFI_COMPONENT_NAME2_PROTOCOL mUdp4ComponentName2 = {Udp4GetDriverName, Udp4GetControllerName,
                                                           const_cast<CHAR8 *>("en")};

static EFI_STATUS EFIAPI Udp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
static EFI_STATUS EFIAPI Udp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

extern "C" EFI_STATUS EFIAPI Udp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return NetStackInstallDriver(ImageHandle, SystemTable, &gUdp4DriverBinding, &mUdp4ComponentName,
                               &mUdp4ComponentName2);
}

static EFI_STATUS EFIAPI Udp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *) {
  // The UDP4 service binding on the handle is the mark of a running service, so it is tested
  // before the IPv4 one. A TEST_PROTOCOL open leaves no record and needs no close.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                                   Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// A null IpChild means there is nothing to close or destroy, and Start relies on this in its early
// failure paths. The by-driver open is closed first, since otherwise taking the IPv4 protocol away
// could make the firmware disconnect this driver in the middle of the free.
static VOID Udp4ServiceFree(UDP4_SERVICE *Service) {
  if (Service->IpChild != nullptr) {
    gBS->CloseProtocol(Service->IpChild, &gEfiIp4ProtocolGuid, Service->ImageHandle, Service->ControllerHandle);
    (VOID) DestroyServiceChild(Service->ControllerHandle, Service->ImageHandle, &gEfiIp4ServiceBindingProtocolGuid,
                               Service->IpChild);
  }
  FreePool(Service);
}

static EFI_STATUS EFIAPI Udp4Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  auto *Service = static_cast<UDP4_SERVICE *>(AllocateZeroPool(sizeof(UDP4_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = UDP4_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = Udp4CreateChild;
  Service->ServiceBinding.DestroyChild = Udp4DestroyChild;
  Service->ImageHandle = This->DriverBindingHandle;
  Service->ControllerHandle = Controller;
  // An empty list head points to itself, so the zeroed memory alone would not do: list calls would
  // follow null links. It must be ready before the binding is installed, as CreateChild may be
  // called from then on.
  InitializeListHead(&Service->Children);
  // The range spans 16383, so the first port lies between 0xC000 and 0xFFFE. A seed of 20000
  // leaves 3617 and gives port 52769.
  Service->NextPort = static_cast<UINT16>(UDP4_PORT_FIRST + RandomSeed() % (UDP4_PORT_LAST - UDP4_PORT_FIRST));
  EFI_STATUS Status =
      CreateServiceChild(Controller, Service->ImageHandle, &gEfiIp4ServiceBindingProtocolGuid, &Service->IpChild);
  if (EFI_ERROR(Status)) {
    Service->IpChild = nullptr;
    Udp4ServiceFree(Service);
    return Status;
  }
  // The interface pointer is not kept; the open is made for the record it leaves with the
  // firmware.
  VOID *Ip = nullptr;
  Status = gBS->OpenProtocol(Service->IpChild, &gEfiIp4ProtocolGuid, &Ip, Service->ImageHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  // The child exists but was not opened, so it is destroyed here directly and cleared, which keeps
  // Udp4ServiceFree from closing an open that was never made.
  if (EFI_ERROR(Status)) {
    (VOID) DestroyServiceChild(Controller, Service->ImageHandle, &gEfiIp4ServiceBindingProtocolGuid, Service->IpChild);
    Service->IpChild = nullptr;
    Udp4ServiceFree(Service);
    return Status;
  }
  EFI_HANDLE Handle = Controller;
  // Handle is not null, so the binding goes onto the controller's own handle instead of a new one.
  // This is the last step because it makes the service reachable.
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiUdp4ServiceBindingProtocolGuid,
                                                  &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    Udp4ServiceFree(Service);
  }
  return Status;
}

static EFI_STATUS EFIAPI Udp4Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                  EFI_HANDLE *ChildHandleBuffer) {
  // The firmware stops the driver through an IPv4 child it opened.
  EFI_HANDLE Nic = GetNicHandle(Controller, &gEfiIp4ProtocolGuid);
  // Without a NIC handle there is no service to look up, and the stop counts as done.
  if (Nic == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Nic, &gEfiUdp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding),
                                  This->DriverBindingHandle, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }
  UDP4_SERVICE *Service = Udp4ServiceFromBinding(Binding);
  // The firmware stops in two rounds: first with the children to destroy, then with a count of 0.
  // Only the second round takes the service itself down.
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    // A failure does not end the loop, so the other children still get their turn. The last real
    // error is returned: success, EFI_ACCESS_DENIED and EFI_NOT_FOUND in that order give
    // EFI_ACCESS_DENIED.
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      // A child that the stop of another driver above has destroyed
      // already is no longer ours to destroy.
      EFI_STATUS Status = Udp4DestroyChild(Binding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_UNSUPPORTED) {
        Result = Status;
      }
    }
    return Result;
  }
  // Children left (of other controllers' agents) are destroyed first.
  while (!IsListEmpty(&Service->Children)) {
    // The head is fetched anew each round because a destroyed child's memory, its Link included,
    // is gone. An error must leave the loop, as the child that failed is still at the head.
    auto *Instance = ContainerOf<&UDP4_INSTANCE::Link>(GetFirstNode(&Service->Children));
    EFI_STATUS Status = Udp4DestroyChild(Binding, Instance->Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The binding is withdrawn before its memory is freed. If that fails, the service must stay
  // allocated, because clients can still reach it.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiUdp4ServiceBindingProtocolGuid,
                                                               &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Udp4ServiceFree(Service);
  return EFI_SUCCESS;
}

// Serves both DestroyChild and the failure path of CreateChild, so it must cope with a half-built
// instance: the null checks skip steps that were never reached, and each released field is
// cleared.
static EFI_STATUS Udp4InstanceClose(UDP4_INSTANCE *Instance) {
  Udp4InstanceFreeSpare(Instance);
  UDP4_SERVICE *Service = Instance->Service;
  if (Instance->Ip != nullptr) {
    // Two opens may be on record, one for the controller and one for the UDP child's handle.
    // DestroyChild has closed the second already; closing it again finds nothing, and the status
    // is ignored.
    gBS->CloseProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, Service->ImageHandle, Service->ControllerHandle);
    gBS->CloseProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, Service->ImageHandle, Instance->Handle);
    Instance->Ip = nullptr;
  }
  if (Instance->IpHandle != nullptr) {
    EFI_STATUS Status = DestroyServiceChild(Service->ControllerHandle, Service->ImageHandle,
                                            &gEfiIp4ServiceBindingProtocolGuid, Instance->IpHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Instance->IpHandle = nullptr;
  }
  // The event goes after the IPv4 child, which could still signal it while it exists.
  if (Instance->IpRxToken.Event != nullptr) {
    gBS->CloseEvent(Instance->IpRxToken.Event);
    Instance->IpRxToken.Event = nullptr;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Udp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_SERVICE *Service = Udp4ServiceFromBinding(This);
  auto *Instance = static_cast<UDP4_INSTANCE *>(AllocateZeroPool(sizeof(UDP4_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Must come before the first jump to Fail, since Udp4InstanceClose reads Instance->Service.
  Udp4InstanceInit(Service, Instance);
  EFI_STATUS Status = CreateServiceChild(Service->ControllerHandle, Service->ImageHandle,
                                         &gEfiIp4ServiceBindingProtocolGuid, &Instance->IpHandle);
  if (EFI_ERROR(Status)) {
    Instance->IpHandle = nullptr;
    goto Fail;
  }
  Status = gBS->OpenProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Ip),
                             Service->ImageHandle, Service->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Ip = nullptr;
    goto Fail;
  }
  // A null *ChildHandle makes the firmware create a handle; an existing one receives the protocol
  // in addition to what it has.
  Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiUdp4ProtocolGuid, &Instance->Udp4, nullptr);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Instance->Handle = *ChildHandle;
  {
    // The child is the IPv4 child's consumer: the firmware finds it as a
    // child of the controller through this open.
    VOID *Ip = nullptr;
    Status = gBS->OpenProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, &Ip, Service->ImageHandle, Instance->Handle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (!EFI_ERROR(Status)) {
      // The child is also recorded on the service's own IPv4 child. DestroyChild therefore has two
      // opens to close, and two to restore if its uninstall fails.
      Status = gBS->OpenProtocol(Service->IpChild, &gEfiIp4ProtocolGuid, &Ip, Service->ImageHandle, Instance->Handle,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
  }
  if (EFI_ERROR(Status)) {
    // The protocol was already installed here, so it has to be withdrawn before Fail frees the
    // memory it lies in. *ChildHandle has been written by now, and the caller must not use it
    // after an error.
    gBS->CloseProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, Service->ImageHandle, Instance->Handle);
    (VOID) gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiUdp4ProtocolGuid, &Instance->Udp4, nullptr);
    goto Fail;
  }
  {
    // Linking comes last, when nothing can fail any more, so Fail never has to unlink. The inner
    // block ends the guard before the return and keeps its construction out of the scope that goto
    // Fail jumps across.
    TplGuard Guard(TPL_CALLBACK);
    InsertTailList(&Service->Children, &Instance->Link);
    Service->ChildCount++;
  }
  return EFI_SUCCESS;

Fail:
  (VOID) Udp4InstanceClose(Instance);
  FreePool(Instance);
  return Status;
}

static EFI_STATUS EFIAPI Udp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_SERVICE *Service = Udp4ServiceFromBinding(This);
  EFI_UDP4_PROTOCOL *Udp4 = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp4),
                                  Service->ImageHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(Udp4);
  // A UDP4 child of another controller's service is refused, as its list and count belong to that
  // service.
  if (Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // The uninstall below can stop a consumer that in turn asks to destroy this same child. The
  // nested call returns success at once and leaves the work to the outer one.
  if (Instance->InDestroy) {
    return EFI_SUCCESS;
  }
  Instance->InDestroy = TRUE;
  // Both opens are closed while ChildHandle is still valid: the handle disappears if the uninstall
  // removes its last protocol.
  gBS->CloseProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, Service->ImageHandle, ChildHandle);
  gBS->CloseProtocol(Service->IpChild, &gEfiIp4ProtocolGuid, Service->ImageHandle, ChildHandle);
  // Consumers of the child are stopped by the uninstall.
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiUdp4ProtocolGuid, &Instance->Udp4, nullptr);
  // The protocol is still installed, for instance because a consumer would not let go. Both opens
  // are made again and the flag is cleared, so the child stays in the list and a later call can
  // retry.
  if (EFI_ERROR(Status)) {
    VOID *Ip = nullptr;
    (VOID) gBS->OpenProtocol(Instance->IpHandle, &gEfiIp4ProtocolGuid, &Ip, Service->ImageHandle, ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    (VOID) gBS->OpenProtocol(Service->IpChild, &gEfiIp4ProtocolGuid, &Ip, Service->ImageHandle, ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->InDestroy = FALSE;
    return Status;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    // The reset, the unlinking and the count form one step as seen by TPL_CALLBACK events. They
    // wait until the uninstall has succeeded, because the failure path above returns a child that
    // is still in use.
    Udp4InstanceReset(Instance);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  (VOID) Udp4InstanceClose(Instance);
  // Datagrams still held by the caller keep their own records.
  TokenMapClean(&Instance->RxTokens);
  TokenMapClean(&Instance->TxTokens);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}
