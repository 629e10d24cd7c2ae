// Entry, binding and service binding of the drivers on UDP4.
#include "UdpServiceDriver.h"

#include <Protocol/LoadedImage.h>

namespace {

// Gives each UDP4 controller one service that publishes a service binding, and lets callers create
// and destroy protocol children through it. The driver class supplies the GUIDs and the callbacks
// that build, find and free a child record, while the code here handles protocol installs, opens
// and rollback. UdpDriverStart opens the anchor and then publishes the binding; CreateChild and
// DestroyChild recover the service from the binding pointer they are given and keep its child
// list. UdpDriverStop destroys the children it is handed, or, when handed none, the remaining
// children and then the service itself.
UDP_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
  return ContainerOf<&UDP_SERVICE::ServiceBinding>(Binding);
}

VOID IgnoreAnchor(UDP_IO *, EFI_STATUS, const EFI_UDP4_SESSION_DATA *, const UINT8 *, UINT32, VOID *) {}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UDP_SERVICE *Service = ServiceOf(This);
  UDP_CHILD *Child = nullptr;
  VOID *Interface = nullptr;
  EFI_STATUS Status = Service->Class->NewChild(Service, &Child, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Set before the install makes the interface visible, because DestroyChild compares this field
  // with its own service.
  Child->Service = Service;
  Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, Service->Class->ProtocolGuid, Interface, nullptr);
  if (EFI_ERROR(Status)) {
    Service->Class->FreeChild(Child);
    return Status;
  }
  // The handle is known only now: if the caller passed in a null handle, the install has just
  // created one.
  Child->Handle = *ChildHandle;
  // The open makes the firmware see the child as one of the controller's.
  VOID *Udp = nullptr;
  Status = gBS->OpenProtocol(Service->Anchor->UdpHandle, &gEfiUdp4ProtocolGuid, &Udp, Service->ImageHandle,
                             Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    (VOID) gBS->UninstallMultipleProtocolInterfaces(Child->Handle, Service->Class->ProtocolGuid, Interface, nullptr);
    Service->Class->FreeChild(Child);
    return Status;
  }
  // Linking comes last, so the failure paths above never have to unlink. List changes run under a
  // TPL_CALLBACK guard.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Child->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UDP_SERVICE *Service = ServiceOf(This);
  VOID *Interface = nullptr;
  // The child is looked up through its protocol, so a handle without it yields EFI_UNSUPPORTED,
  // which UdpDriverStop tolerates.
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, Service->Class->ProtocolGuid, &Interface, Service->ImageHandle,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  UDP_CHILD *Child = Service->Class->ChildFromInterface(Interface);
  // Another service of the same class may own this child; its list and anchor are not ours to
  // touch.
  if (Child->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // While one destroy is under way, another call for the same child reports success and leaves the
  // work to the first.
  if (Child->InDestroy) {
    return EFI_SUCCESS;
  }
  Child->InDestroy = TRUE;
  // Every open for the child's handle is closed while the handle still
  // exists: uninstalling its last protocol removes it.
  gBS->CloseProtocol(Service->Anchor->UdpHandle, &gEfiUdp4ProtocolGuid, Service->ImageHandle, ChildHandle);
  UDP_IO *Io = Service->Class->ChildIo(Child);
  if (Io != nullptr) {
    UdpIoCloseOpen(Io);
  }
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ChildHandle, Service->Class->ProtocolGuid, Interface, nullptr);
  // The child survives a refused uninstall: both opens are made again and the flag is cleared, so
  // that a later destroy can retry.
  if (EFI_ERROR(Status)) {
    VOID *Udp = nullptr;
    (VOID) gBS->OpenProtocol(Service->Anchor->UdpHandle, &gEfiUdp4ProtocolGuid, &Udp, Service->ImageHandle, ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (Io != nullptr) {
      UdpIoReopen(Io);
    }
    Child->InDestroy = FALSE;
    return Status;
  }
  {
    // The inner block ends the guard before FreeChild runs.
    TplGuard Guard(TPL_CALLBACK);
    RemoveEntryList(&Child->Link);
  }
  Service->Class->FreeChild(Child);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS UdpDriverSupported(const UDP_DRIVER_CLASS *Class, EFI_HANDLE Controller) {
  EFI_HANDLE Agent = Class->Binding->DriverBindingHandle;
  // A test open returns no interface, hence the null pointer. A binding already on the controller
  // means the driver runs there.
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, Class->ServiceBindingGuid, nullptr, Agent, Controller,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, Agent, Controller,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS UdpDriverStart(const UDP_DRIVER_CLASS *Class, EFI_HANDLE Controller) {
  auto *Service = static_cast<UDP_SERVICE *>(AllocateZeroPool(sizeof(UDP_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = UDP_SERVICE_SIGNATURE;
  // Only the pointer is kept, so the class must outlive the service.
  Service->Class = Class;
  Service->ServiceBinding.CreateChild = CreateChild;
  Service->ServiceBinding.DestroyChild = DestroyChild;
  // This holds the driver binding handle, the agent for every open; closes must name the same
  // agent to match.
  Service->ImageHandle = Class->Binding->DriverBindingHandle;
  Service->ControllerHandle = Controller;
  InitializeListHead(&Service->Children);
  // The anchor must exist before the binding is published, since CreateChild opens its UDP handle.
  EFI_STATUS Status =
      UdpIoCreate(Controller, Service->ImageHandle, Controller, IgnoreAnchor, nullptr, &Service->Anchor);
  if (EFI_ERROR(Status)) {
    FreePool(Service);
    return Status;
  }
  // The install takes the handle by address, so it gets a local copy.
  EFI_HANDLE Handle = Controller;
  Status =
      gBS->InstallMultipleProtocolInterfaces(&Handle, Class->ServiceBindingGuid, &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    UdpIoDestroy(Service->Anchor);
    FreePool(Service);
  }
  return Status;
}

EFI_STATUS UdpDriverStop(const UDP_DRIVER_CLASS *Class, EFI_HANDLE Controller, UINTN NumberOfChildren,
                         EFI_HANDLE *ChildHandleBuffer) {
  // The firmware stops the driver through the UDP4 children it opened.
  EFI_HANDLE Nic = GetNicHandle(Controller, &gEfiUdp4ProtocolGuid);
  if (Nic == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Nic, Class->ServiceBindingGuid, reinterpret_cast<VOID **>(&Binding),
                                  Class->Binding->DriverBindingHandle, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }
  UDP_SERVICE *Service = ServiceOf(Binding);
  // With children listed, only those are destroyed and the service stays. One failure does not end
  // the loop; the last error is returned.
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_STATUS Status = DestroyChild(Binding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
        Result = Status;
      }
    }
    return Result;
  }
  // The head is fetched afresh each time because DestroyChild frees the record.
  while (!IsListEmpty(&Service->Children)) {
    auto *Child = ContainerOf<&UDP_CHILD::Link>(GetFirstNode(&Service->Children));
    EFI_STATUS Status = DestroyChild(Binding, Child->Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The binding goes before the anchor, so no new child can be requested on a closed anchor. If
  // the uninstall fails, the service stays whole.
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(Nic, Class->ServiceBindingGuid, &Service->ServiceBinding, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UdpIoDestroy(Service->Anchor);
  Service->Signature = 0;
  FreePool(Service);
  return EFI_SUCCESS;
}
