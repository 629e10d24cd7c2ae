// Driver entry, the driver binding and the per-controller IPv4 service with
// its children.
#include <Library/DpcLib.h>
#include <Protocol/Arp.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/IpSec.h>
#include <Protocol/LoadedImage.h>

#include "ComponentName.h"
#include "Ip4Impl.h"
#include "Ip4IpSec.h"

// The last two members are the image and binding handles. They stay null until the entry point
// fills them in, which has to happen before the protocol is installed, because child creation and
// destruction later use DriverBindingHandle as the agent of their opens and closes.
EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {
    Ip4DriverBindingSupported, Ip4DriverBindingStart, Ip4DriverBindingStop, IP4_DRIVER_VERSION, nullptr, nullptr};

BOOLEAN mIpSecHookArmed = FALSE;
// One identifier value for the whole driver, not one per controller: a successful start overwrites
// it with a fresh seed even when other controllers are already being served.
UINT16 mIp4Id = 0;

// The registration for the IPsec provider's arrival, kept while loaded.
static EFI_EVENT mIpSecEvent = nullptr;

// Does nothing when the registration was never made or has already been closed, so the entry
// point's failure path and the unload can both call it without checking. Closing the event also
// ends its protocol registration.
static VOID IpSecEventClose() {
  if (mIpSecEvent != nullptr) {
    gBS->CloseEvent(mIpSecEvent);
    mIpSecEvent = nullptr;
  }
}

// The events are closed only after DefaultUnload has succeeded. When it refuses, the driver stays
// loaded and still depends on both of them.
static EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = DefaultUnload(ImageHandle);
  if (!EFI_ERROR(Status)) {
    IpSecEventClose();
    LinkDispatchEventClose();
  }
  return Status;
}

// Registers for the arrival of a protocol and signals the event once, so
// the notification also runs when the protocol is already there.
static EFI_STATUS Ip4ProtocolNotify(const EFI_GUID *Guid, EFI_EVENT_NOTIFY Notify, EFI_EVENT *Event) {
  // The event notifies at TPL_CALLBACK, so the signal at the end queues the notification and it
  // runs once the current level is below that. On failure *Event is set to null, which is what
  // IpSecEventClose tests for.
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, Event);
  if (EFI_ERROR(Status)) {
    *Event = nullptr;
    return Status;
  }
  // The registration key is not kept: the event alone identifies the registration from here on,
  // and closing it is enough to undo both.
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(Guid, *Event, &Registration);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(*Event);
    *Event = nullptr;
    return Status;
  }
  return gBS->SignalEvent(*Event);
}

// The global binding is published as the last step, so the link dispatch event and the IPsec
// registration exist before the firmware can offer a controller to this driver. A failed IPsec
// registration is not fatal, while a failed dispatch event or binding installation is.
extern "C" EFI_STATUS EFIAPI Ip4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Sets gBS, which the rest of the function calls through, so it has to come first.
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  (VOID) DeferredInit();

  // Looked up before any event is created, so a failure here has nothing to undo.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LinkDispatchEventCreate();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = Ip4DriverUnload;

  // Whether or not the protocol is there yet, the notification runs soon.
  IpSecReset();
  (VOID) Ip4ProtocolNotify(&gEfiIpSec2ProtocolGuid, IpSecNotify, &mIpSecEvent);

  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  // Installing on a handle that is not null adds the protocols to the image's own handle instead
  // of creating a new one. The call takes a pointer to the handle, hence the local copy.
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                  &gEfiComponentNameProtocolGuid, &gIp4ComponentName,
                                                  &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  if (EFI_ERROR(Status)) {
    IpSecEventClose();
    LinkDispatchEventClose();
  }
  return Status;
}

// A controller qualifies when it carries both the managed network and the ARP service binding.
// Both opens are pure tests: they return no interface and leave no open record, so there is
// nothing to close afterwards.
EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// One step of a linear congruential generator in wrapping 32-bit arithmetic, of which the low 16
// bits are kept. Seed 0 gives 12345; seed 1 gives 0x41C67EA6, so the result is 0x7EA6.
UINT16 Ip4IdSeed(UINT32 Seed) {
  UINT32 Value = Seed * 1103515245u + 12345u;
  if (Value == 0xFFFFFFFFu) {
    Value = 0;
  }
  return static_cast<UINT16>(Value);
}

// Brings the managed network child in line with what the IP children want. With Force the stored
// configuration is applied as it stands; without it the promiscuous flag is worked out again from
// the children, and the network layer is called only when that flag changes.
EFI_STATUS ServiceMnpConfigure(IP4_SERVICE_CONTEXT *Service, BOOLEAN Force) {
  BOOLEAN Old = Service->MnpConfig.EnablePromiscuousReceive;
  BOOLEAN Changed = FALSE;
  if (!Force) {
    BOOLEAN Wanted = FALSE;
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Service->Interfaces) {
      auto *Interface = ContainerOf<&IP4_LINK_INTERFACE::Link>(Node);
      // Cleared before the inner walk so that a child which has left or changed its mind no longer
      // counts. If the one promiscuous child of two is reconfigured without the flag, Wanted ends
      // FALSE against an Old of TRUE and the receive filter is narrowed again.
      Interface->PromiscuousWanted = FALSE;
      LIST_ENTRY *InstanceNode;
      BASE_LIST_FOR_EACH(InstanceNode, &Interface->IpInstances) {
        auto *Instance = ContainerOf<&IP4_CHILD_INSTANCE::InterfaceLink>(InstanceNode);
        if (Instance->ConfigData.AcceptPromiscuous) {
          Interface->PromiscuousWanted = TRUE;
          Wanted = TRUE;
        }
      }
    }
    if (Wanted == Old) {
      return EFI_SUCCESS;
    }
    Service->MnpConfig.EnablePromiscuousReceive = Wanted;
    Changed = TRUE;
  }
  EFI_STATUS Status = Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig);
  // The stored flag must match what the network layer accepted. Left at the new value after a
  // failure, it would make the next unforced call see no difference and skip the retry.
  if (Changed && EFI_ERROR(Status)) {
    Service->MnpConfig.EnablePromiscuousReceive = Old;
  }
  return Status;
}

// Takes down a service in whatever state of completion it is, which is why the pointers are tested
// and cleared: ServiceCreate calls this from each of its failure points. The memory of the service
// itself stays with the caller, which frees it afterwards.
EFI_STATUS ServiceClean(IP4_SERVICE_CONTEXT *Service) {
  if (Service->DefaultInterface != nullptr) {
    // The one step whose failure is reported, and it comes first: on an error return nothing
    // further has been released. Ip4DriverBindingStop relies on this when it puts the protocols
    // back after a failed clean.
    EFI_STATUS Status = LinkInterfaceRelease(Service->DefaultInterface, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->DefaultInterface = nullptr;
  }
  if (Service->DefaultRouteTable != nullptr) {
    RouteTableRelease(Service->DefaultRouteTable);
    Service->DefaultRouteTable = nullptr;
  }
  ReassemblyTableClean(&Service->ReassemblyTable);
  // The group records (the all-systems group at least) are the service's.
  IgmpClean(Service);
  // The child can exist without an open protocol, when creation failed between the two steps, so
  // they are tested separately. The open is closed before the child that carries it is destroyed.
  if (Service->MnpChild != nullptr) {
    if (Service->Mnp != nullptr) {
      gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->ImageHandle,
                         Service->ControllerHandle);
      Service->Mnp = nullptr;
    }
    (VOID) DestroyServiceChild(Service->ControllerHandle, Service->ImageHandle,
                               &gEfiManagedNetworkServiceBindingProtocolGuid, Service->MnpChild);
    Service->MnpChild = nullptr;
  }
  if (Service->TickTimer != nullptr) {
    gBS->SetTimer(Service->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->TickTimer);
    Service->TickTimer = nullptr;
  }
  if (Service->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(Service->ReconfigureEvent);
    Service->ReconfigureEvent = nullptr;
  }
  Service->ReconfigurePending = FALSE;
  if (Service->MacText != nullptr) {
    FreePool(Service->MacText);
    Service->MacText = nullptr;
  }
  Config2Clean(&Service->Config2);
  return EFI_SUCCESS;
}

// Builds a complete but idle service: the tick timer exists without being armed and no receive is
// posted, both of which Ip4DriverBindingStart does later. On success *Result belongs to the
// caller; on failure everything is taken back here and *Result is left untouched.
EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE ImageHandle, IP4_SERVICE_CONTEXT **Result) {
  auto *Service = static_cast<IP4_SERVICE_CONTEXT *>(AllocateZeroPool(sizeof(IP4_SERVICE_CONTEXT)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Counts this service in. Each path that frees a service passes -1 to balance it: the failure
  // exit below, the two failure exits of Ip4DriverBindingStart and the end of
  // Ip4DriverBindingStop.
  RxDataSpareServices(1);
  Service->Signature = IP4_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = Ip4ServiceBindingCreateChild;
  Service->ServiceBinding.DestroyChild = Ip4ServiceBindingDestroyChild;
  Service->State = IP4_SERVICE_UNSTARTED;
  // The lists and the reassembly table are set up before the first step that can fail, because
  // ServiceClean walks them whatever was reached.
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Interfaces);
  ReassemblyTableInit(&Service->ReassemblyTable);
  Service->IgmpData.V1RouterTimer = 0;
  InitializeListHead(&Service->IgmpData.Groups);
  EFI_MANAGED_NETWORK_CONFIG_DATA &Mnp = Service->MnpConfig;
  Mnp.ReceivedQueueTimeoutValue = 0;
  Mnp.TransmitQueueTimeoutValue = 0;
  // The EtherType of IPv4, so the child is not handed ARP or other frames.
  Mnp.ProtocolTypeFilter = 0x0800;
  Mnp.EnableUnicastReceive = TRUE;
  Mnp.EnableMulticastReceive = TRUE;
  Mnp.EnableBroadcastReceive = TRUE;
  Mnp.EnablePromiscuousReceive = FALSE;
  Mnp.FlushQueuesOnReset = TRUE;
  Mnp.EnableReceiveTimestamps = FALSE;
  Mnp.DisableBackgroundPolling = FALSE;
  Service->ImageHandle = ImageHandle;
  Service->ControllerHandle = Controller;
  Service->MediaPresent = TRUE;

  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  // Declared ahead of the first goto, since C++ does not allow a jump to Fail to pass over an
  // initialized variable.
  UINT32 LinkMax = 0;
  Service->DefaultRouteTable = RouteTableCreate();
  if (Service->DefaultRouteTable == nullptr) {
    goto Fail;
  }
  Status =
      gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ServiceTimerTick, Service, &Service->TickTimer);
  if (EFI_ERROR(Status)) {
    Service->TickTimer = nullptr;
    goto Fail;
  }
  Status =
      CreateServiceChild(Controller, ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service->MnpChild);
  if (EFI_ERROR(Status)) {
    Service->MnpChild = nullptr;
    goto Fail;
  }
  // Opened by driver, with the driver binding handle as agent and the controller as controller.
  // ServiceClean must close it with the same pair, which it takes from ImageHandle and
  // ControllerHandle stored above.
  Status =
      gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Service->Mnp),
                        ImageHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = nullptr;
    goto Fail;
  }
  // Forced, because no interface is on the list yet: an unforced call would compute FALSE, find
  // the flag already FALSE and return without ever configuring the child.
  Status = ServiceMnpConfigure(Service, TRUE);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->SnpMode);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // Below the IPv4 minimum the payload size would wrap or leave no room for
  // a fragment: such a link is not served.
  LinkMax = Service->SnpMode.MaxPacketSize;
  // On a VLAN the tag takes its share of the frame. A link smaller than the tag yields 0 rather
  // than wrapping to a huge value, and the minimum check then rejects it.
  if (GetVlanId(Controller) != 0) {
    LinkMax = LinkMax >= IP4_VLAN_TAG_SIZE ? LinkMax - IP4_VLAN_TAG_SIZE : 0;
  }
  if (LinkMax < IP4_MIN_MTU) {
    Status = EFI_UNSUPPORTED;
    goto Fail;
  }
  Status = IgmpInit(Service);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = GetMacString(Controller, ImageHandle, &Service->MacText);
  if (EFI_ERROR(Status)) {
    Service->MacText = nullptr;
    goto Fail;
  }
  Service->DefaultInterface = LinkInterfaceCreate(Service->Mnp, Controller, ImageHandle);
  if (Service->DefaultInterface == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Fail;
  }
  InsertHeadList(&Service->Interfaces, &Service->DefaultInterface->Link);
  ZeroMem(&Service->Config2, sizeof(Service->Config2));
  Status = Config2Init(&Service->Config2);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // The stored size is the room for payload after a header without options: a LinkMax of 1500 and
  // a header of 20 bytes give 1480. The subtraction cannot wrap, as smaller links were turned away
  // above.
  Service->MaxPacketSize = LinkMax - IP4_MIN_HEADLEN;
  Service->BaseMaxPacketSize = Service->MaxPacketSize;
  *Result = Service;
  return EFI_SUCCESS;

Fail:
  (VOID) ServiceClean(Service);
  RxDataSpareServices(-1);
  FreePool(Service);
  return Status;
}

// Publishes the service first and then sets it in motion: receive, then the periodic tick. A
// failure after the installation has to withdraw the protocols before the service is cleaned and
// freed, so that no caller can find an interface in freed memory.
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *) {
  // The service binding on the controller is itself the mark that this driver has started there,
  // so no separate record is kept.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  IP4_SERVICE_CONTEXT *Service = nullptr;
  Status = ServiceCreate(ControllerHandle, This->DriverBindingHandle, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = ControllerHandle;
  // Both interfaces are embedded in the service and go on in one call, which installs both or
  // neither, so this failure path has no protocol to withdraw.
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIp4ServiceBindingProtocolGuid, &Service->ServiceBinding,
                                                  &gEfiIp4Config2ProtocolGuid, &Service->Config2.Ip4Config2, nullptr);
  if (EFI_ERROR(Status)) {
    (VOID) ServiceClean(Service);
    RxDataSpareServices(-1);
    FreePool(Service);
    return Status;
  }
  Status = LinkInterfaceReceive(Service->DefaultInterface, nullptr, FrameAccept, Service);
  // A receive that is already pending serves the same purpose as a new one, so it does not count
  // as a failure.
  if (Status == EFI_ALREADY_STARTED) {
    Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Service->TickTimer, TimerPeriodic, IP4_TIMER_PERIOD);
  }
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                             &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                             &Service->Config2.Ip4Config2, nullptr);
    (VOID) ServiceClean(Service);
    RxDataSpareServices(-1);
    FreePool(Service);
    return Status;
  }
  mIp4Id = Ip4IdSeed(RandomSeed());
  return EFI_SUCCESS;
}

// Called for each entry of the child list; children that are not in the caller's buffer are passed
// over with success so that the walk goes on. A successful DestroyChild unlinks and frees the
// instance, so Entry must not be read afterwards.
static EFI_STATUS EFIAPI Ip4DestroyChildEntry(LIST_ENTRY *Entry, VOID *Context) {
  // The context arrives untyped from Ip4DriverBindingStop, which builds it from a struct of its
  // own. The two declarations must keep the same members in the same order.
  struct DestroyContext {
    EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
    UINTN NumberOfChildren;
    EFI_HANDLE *ChildHandleBuffer;
  };
  auto *Ctx = static_cast<DestroyContext *>(Context);
  auto *Instance = ContainerOf<&IP4_CHILD_INSTANCE::ChildLink>(Entry);
  if (!HandleInBuffer(Instance->Handle, Ctx->NumberOfChildren, Ctx->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  return Ctx->ServiceBinding->DestroyChild(Ctx->ServiceBinding, Instance->Handle);
}

// ControllerHandle need not be the network controller: the driver also holds opens on its managed
// network, ARP and DHCP child handles, and is stopped on those too. The controller is found first,
// and then one of four things is done: drop the DHCP child, destroy listed children, renew the
// default interface, or take down the service.
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  BOOLEAN IsDhcpStop = FALSE;
  EFI_HANDLE NicHandle = nullptr;
  BOOLEAN ShortOfPool = FALSE;
  const EFI_GUID *Opened[] = {&gEfiManagedNetworkProtocolGuid, &gEfiArpProtocolGuid, &gEfiDhcp4ProtocolGuid};
  for (const EFI_GUID *Guid : Opened) {
    ShortOfPool |= NicHandleLookup(ControllerHandle, Guid, &NicHandle) == EFI_OUT_OF_RESOURCES;
    if (NicHandle != nullptr) {
      // The search ends at the first protocol that leads to a controller, so the flag is set only
      // when the managed network and ARP lookups found none and the DHCP lookup did.
      IsDhcpStop = Guid == &gEfiDhcp4ProtocolGuid;
      break;
    }
  }
  if (NicHandle == nullptr) {
    // A handle none of ours is no failure; one whose open records could not
    // be read may be ours, and then nothing has been stopped.
    return ShortOfPool ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&ServiceBinding),
                        This->DriverBindingHandle, NicHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  IP4_SERVICE_CONTEXT *Service = Ip4ServiceFromBinding(ServiceBinding);

  // Only the DHCP client is going away. The service, its interfaces and its children stay as they
  // are.
  if (IsDhcpStop) {
    Status = DhcpDestroyChild(&Service->Config2);
    if (Service->Config2.Dhcp4Event != nullptr) {
      gBS->CloseEvent(Service->Config2.Dhcp4Event);
      Service->Config2.Dhcp4Event = nullptr;
    }
    return Status;
  }

  // The firmware stops the children of a controller in one call and the controller itself in a
  // later one with a count of 0, so this branch ends without touching the service.
  if (NumberOfChildren != 0) {
    struct {
      EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
      UINTN NumberOfChildren;
      EFI_HANDLE *ChildHandleBuffer;
    } Context = {ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return DestroyLinkList(&Service->Children, Ip4DestroyChildEntry, &Context, nullptr);
  }

  IP4_LINK_INTERFACE *Default = Service->DefaultInterface;
  if (Default != nullptr && ControllerHandle == Default->ArpChild) {
    // The ARP driver is going: rebuild the default interface and table.
    // Without memory the service is left without them until a child or
    // the configuration needs them again.
    (VOID) DefaultInterfaceRenew(Service);
    Service->State = IP4_SERVICE_UNSTARTED;
    return EFI_SUCCESS;
  }

  if (!IsListEmpty(&Service->Children)) {
    return EFI_SUCCESS;
  }

  // The protocols go first: while they are still installed callers may
  // reach the service, so it is freed only once they are gone.
  INTN OldState = Service->State;
  // Marks the service as going away while the protocols are withdrawn. Both failure paths below
  // put the former state back, since the service then lives on.
  Service->State = IP4_SERVICE_DESTROY;
  Status =
      gBS->UninstallMultipleProtocolInterfaces(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, &Service->ServiceBinding,
                                               &gEfiIp4Config2ProtocolGuid, &Service->Config2.Ip4Config2, nullptr);
  if (EFI_ERROR(Status)) {
    Service->State = OldState;
    return Status;
  }
  Status = ServiceClean(Service);
  // The failed clean has released nothing beyond its first step, so the service is still whole and
  // is made reachable again under the same handle.
  if (EFI_ERROR(Status)) {
    EFI_HANDLE Handle = NicHandle;
    (VOID) gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIp4ServiceBindingProtocolGuid, &Service->ServiceBinding,
                                                  &gEfiIp4Config2ProtocolGuid, &Service->Config2.Ip4Config2, nullptr);
    Service->State = OldState;
    return Status;
  }
  ControllerNameTableFree();
  RxDataSpareServices(-1);
  FreePool(Service);
  return EFI_SUCCESS;
}

// Creates one child and publishes its IPv4 protocol. A *ChildHandle of null makes the firmware
// create a new handle; otherwise the protocol is added to the handle given. The instance joins the
// service's list only when everything has succeeded, so the failure path has no link to undo.
EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_CONTEXT *Service = Ip4ServiceFromBinding(This);
  // AllocatePool does not clear the memory, so InstanceInit has to give the fields their starting
  // values before anything reads them.
  auto *Instance = static_cast<IP4_CHILD_INSTANCE *>(AllocatePool(sizeof(IP4_CHILD_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InstanceInit(Service, Instance);

  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &Instance->Ip4Protocol, nullptr);
  if (!EFI_ERROR(Status)) {
    Instance->Handle = *ChildHandle;
    // What matters is the open record, not the returned pointer: it names the new handle as a
    // child of the managed network child, which is how the firmware learns of the dependency and
    // can pass the handle to Ip4DriverBindingStop.
    VOID *Mnp = nullptr;
    Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp,
                               gIp4DriverBinding.DriverBindingHandle, Instance->Handle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiIp4ProtocolGuid, &Instance->Ip4Protocol, nullptr);
    }
  }
  if (EFI_ERROR(Status)) {
    (VOID) InstanceClean(Instance);
    InstanceFreeSpare(Instance);
    FreePool(Instance);
    return Status;
  }
  // The list and its count change together at TPL_CALLBACK, the level at which the service's tick
  // notification runs, so the tick does not see one without the other.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->ChildLink);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

// Takes a child down in the reverse of its creation: open records, protocol, contents, list entry,
// memory. The instance is unlinked and freed only after both steps that can fail are behind it.
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_CONTEXT *Service = Ip4ServiceFromBinding(This);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4),
                        gIp4DriverBinding.DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(Ip4);
  // The handle may carry an IPv4 child that belongs to the service of another controller;
  // destroying it here would upset the wrong list and count.
  if (Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Withdrawing the protocol below can make an upper driver stop and call back into this function
  // for the same child. The nested call ends here with success and leaves the work to the outer
  // one.
  if (Instance->State == IP4_STATE_DESTROY) {
    gBS->RestoreTPL(OldTpl);
    return EFI_SUCCESS;
  }
  INTN State = Instance->State;
  Instance->State = IP4_STATE_DESTROY;

  // Removes the record that Ip4ServiceBindingCreateChild made, with the same agent and child
  // handle; the ARP record below is keyed in the same way.
  gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, gIp4DriverBinding.DriverBindingHandle,
                     ChildHandle);
  if (Instance->Interface != nullptr && Instance->Interface->Arp != nullptr) {
    gBS->CloseProtocol(Instance->Interface->ArpChild, &gEfiArpProtocolGuid, gIp4DriverBinding.DriverBindingHandle,
                       ChildHandle);
  }
  // The uninstall can make the firmware disconnect the drivers using this child, which runs their
  // stop code, so it is called at the caller's own level. The DESTROY state covers the gap while
  // the level is lowered.
  gBS->RestoreTPL(OldTpl);

  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &Instance->Ip4Protocol, nullptr);
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // The former state returns so that a later attempt is carried out instead of being answered by
  // the early success above.
  if (EFI_ERROR(Status)) {
    Instance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }
  Status = InstanceClean(Instance);
  // The instance is still on the service's list, so its protocol goes back on the handle and the
  // child can be found and destroyed again.
  if (EFI_ERROR(Status)) {
    EFI_HANDLE Handle = ChildHandle;
    (VOID) gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIp4ProtocolGuid, &Instance->Ip4Protocol, nullptr);
    Instance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }
  // Datagrams the upper layer still holds outlive the child; their
  // recycling then touches only the datagram.
  InstanceReleaseReceived(Instance);
  // Unlinked at TPL_CALLBACK and freed after the level is restored: by then the list no longer
  // leads to the instance.
  RemoveEntryList(&Instance->ChildLink);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  InstanceFreeSpare(Instance);
  FreePool(Instance);
  return EFI_SUCCESS;
}
