// Driver entry, binding and names of the MTFTP4 driver.
#include "Mtftp4Impl.h"

// Plugs the MTFTP4 client into the shared UDP driver code. Supported, Start and Stop forward to
// the UdpDriver functions with one table, mMtftp4Class, which carries the GUIDs and four
// callbacks. The callbacks create, find and free an MTFTP4_INSTANCE, which travels through the
// shared code as the UDP_CHILD embedded in it. The entry point registers the binding together with
// both name protocols.
#define MTFTP4_DRIVER_VERSION 0xa

// Declared ahead of their bodies because of a circle: the binding table needs these addresses,
// mMtftp4Class needs the binding, and the bodies need mMtftp4Class.
static EFI_STATUS EFIAPI Mtftp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                         EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI Mtftp4Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI Mtftp4Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                    EFI_HANDLE *ChildHandleBuffer);

// The two nulls are ImageHandle and DriverBindingHandle. The table is not const, so they can be
// set at run time.
static EFI_DRIVER_BINDING_PROTOCOL mMtftp4DriverBinding = {Mtftp4Supported,       Mtftp4Start, Mtftp4Stop,
                                                           MTFTP4_DRIVER_VERSION, nullptr,     nullptr};

static CHAR16 mMtftp4DriverName[] = u"MTFTP4 Network Service Driver";
static CHAR16 mMtftp4ControllerName[] = u"MTFTP4 Network Service";
static const NET_COMPONENT_NAMES mMtftp4Names = {mMtftp4DriverName, mMtftp4ControllerName,
                                                 &gEfiMtftp4ServiceBindingProtocolGuid, &mMtftp4DriverBinding};

static EFI_STATUS EFIAPI Mtftp4GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                             CHAR16 **DriverName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return NetStackLookupName(This, Language, mMtftp4DriverName, DriverName);
}

static EFI_STATUS EFIAPI Mtftp4GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                                 EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name) {
  return NetControllerName(&mMtftp4Names, This, Controller, Child, Language, Name);
}

// Both name protocols share the same two functions and differ in the language code form: three
// letters here, two letters in the second.
static EFI_COMPONENT_NAME_PROTOCOL mMtftp4ComponentName = {Mtftp4GetDriverName, Mtftp4GetControllerName,
                                                           const_cast<CHAR8 *>("eng")};
static EFI_COMPONENT_NAME2_PROTOCOL mMtftp4ComponentName2 = {Mtftp4GetDriverName, Mtftp4GetControllerName,
                                                             const_cast<CHAR8 *>("en")};

// Child and Interface point into one allocation, so neither may be freed alone. The memory is
// zeroed, so Io, Timer and Token start null and Configured starts FALSE. On failure neither output
// is written.
static EFI_STATUS Mtftp4NewChild(UDP_SERVICE *, UDP_CHILD **Child, VOID **Interface) {
  auto *Instance = static_cast<MTFTP4_INSTANCE *>(AllocateZeroPool(sizeof(MTFTP4_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = MTFTP4_INSTANCE_SIGNATURE;
  // Each instance gets its own copy of the protocol: Mtftp4InstanceFromProtocol finds the instance
  // by subtracting the member's offset from this address, which a shared table would defeat.
  Instance->Mtftp4 = mMtftp4ProtocolTemplate;
  *Child = &Instance->Child;
  *Interface = &Instance->Mtftp4;
  return EFI_SUCCESS;
}

static UDP_CHILD *Mtftp4ChildFromInterface(VOID *Interface) {
  return &Mtftp4InstanceFromProtocol(static_cast<EFI_MTFTP4_PROTOCOL *>(Interface))->Child;
}

// The child is a member of the instance, so this frees the interface's memory too. The cleanup
// comes first because it works on the instance's fields.
static VOID Mtftp4FreeChild(UDP_CHILD *Child) {
  auto *Instance = ContainerOf<&MTFTP4_INSTANCE::Child>(Child);
  Mtftp4InstanceClean(Instance);
  Instance->Signature = 0;
  FreePool(Instance);
}

static UDP_IO *Mtftp4ChildIo(UDP_CHILD *Child) { return ContainerOf<&MTFTP4_INSTANCE::Child>(Child)->Io; }

// The initializers are positional, so their order must match UDP_DRIVER_CLASS. The table is
// constant and shared by all controllers; it holds nothing that belongs to a single one.
static const UDP_DRIVER_CLASS mMtftp4Class = {&mMtftp4DriverBinding,
                                              &gEfiMtftp4ServiceBindingProtocolGuid,
                                              &gEfiMtftp4ProtocolGuid,
                                              Mtftp4NewChild,
                                              Mtftp4ChildFromInterface,
                                              Mtftp4FreeChild,
                                              Mtftp4ChildIo};

extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return NetStackInstallDriver(ImageHandle, SystemTable, &mMtftp4DriverBinding, &mMtftp4ComponentName,
                               &mMtftp4ComponentName2);
}

static EFI_STATUS EFIAPI Mtftp4Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                                         EFI_DEVICE_PATH_PROTOCOL *) {
  return UdpDriverSupported(&mMtftp4Class, Controller);
}

static EFI_STATUS EFIAPI Mtftp4Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return UdpDriverStart(&mMtftp4Class, Controller);
}

static EFI_STATUS EFIAPI Mtftp4Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                    EFI_HANDLE *ChildHandleBuffer) {
  return UdpDriverStop(&mMtftp4Class, Controller, NumberOfChildren, ChildHandleBuffer);
}
