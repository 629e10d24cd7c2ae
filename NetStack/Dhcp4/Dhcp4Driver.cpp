// Driver entry, binding and names of the DHCP4 driver.
#include "Dhcp4Impl.h"

#define DHCP4_DRIVER_VERSION 0xa

// The declarations break a cycle: mDhcp4DriverBinding holds these three functions, while their
// bodies need mDhcp4Class, which holds the binding's address.
static EFI_STATUS EFIAPI Dhcp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI Dhcp4Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *);
static EFI_STATUS EFIAPI Dhcp4Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                   EFI_HANDLE *ChildHandleBuffer);

// The last two members are the image and binding handles, which exist only once the image is
// loaded, so they start out null.
static EFI_DRIVER_BINDING_PROTOCOL mDhcp4DriverBinding = {Dhcp4Supported,       Dhcp4Start, Dhcp4Stop,
                                                          DHCP4_DRIVER_VERSION, nullptr,    nullptr};

static CHAR16 mDhcp4DriverName[] = u"DHCP Protocol Driver";
static CHAR16 mDhcp4ControllerName[] = u"DHCPv4 Protocol";
static const NET_COMPONENT_NAMES mDhcp4Names = {mDhcp4DriverName, mDhcp4ControllerName,
                                                &gEfiDhcp4ServiceBindingProtocolGuid, &mDhcp4DriverBinding};

// Both name tables below hold this function, so This tells which of them the caller went through
// and is passed on to the lookup together with the language.
static EFI_STATUS EFIAPI Dhcp4GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                            CHAR16 **DriverName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return NetStackLookupName(This, Language, mDhcp4DriverName, DriverName);
}

static EFI_STATUS EFIAPI Dhcp4GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                                EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name) {
  return NetControllerName(&mDhcp4Names, This, Controller, Child, Language, Name);
}

// The two tables differ only in how they write the language: a three-letter ISO 639-2 code here,
// an RFC 4646 tag in the second.
static EFI_COMPONENT_NAME_PROTOCOL mDhcp4ComponentName = {Dhcp4GetDriverName, Dhcp4GetControllerName,
                                                          const_cast<CHAR8 *>("eng")};
static EFI_COMPONENT_NAME2_PROTOCOL mDhcp4ComponentName2 = {Dhcp4GetDriverName, Dhcp4GetControllerName,
                                                            const_cast<CHAR8 *>("en")};

// One allocation holds both results: Child and Interface point into the same block, which
// Dhcp4FreeChild later releases. The zeroed pool leaves Io, the events and the packet pointers
// null. When memory runs out neither output is written.
static EFI_STATUS Dhcp4NewChild(UDP_SERVICE *, UDP_CHILD **Child, VOID **Interface) {
  auto *Instance = static_cast<DHCP4_INSTANCE *>(AllocateZeroPool(sizeof(DHCP4_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = DHCP4_INSTANCE_SIGNATURE;
  // The interface is copied into the instance instead of shared, because Dhcp4InstanceFromProtocol
  // finds the instance by subtracting this member's offset from the interface's address.
  Instance->Dhcp4 = mDhcp4ProtocolTemplate;
  Instance->State = Dhcp4Stopped;
  *Child = &Instance->Child;
  *Interface = &Instance->Dhcp4;
  return EFI_SUCCESS;
}

// Interface must be a pointer that Dhcp4NewChild handed out, since the result is pure address
// arithmetic.
static UDP_CHILD *Dhcp4ChildFromInterface(VOID *Interface) {
  return &Dhcp4InstanceFromProtocol(static_cast<EFI_DHCP4_PROTOCOL *>(Interface))->Child;
}

// The clean-up must come before FreePool, as it still reads the instance to find what the client
// holds.
static VOID Dhcp4FreeChild(UDP_CHILD *Child) {
  auto *Instance = ContainerOf<&DHCP4_INSTANCE::Child>(Child);
  Dhcp4InstanceClean(Instance);
  Instance->Signature = 0;
  FreePool(Instance);
}

// A child that failed or was never stopped still has its I/O.
static UDP_IO *Dhcp4ChildIo(UDP_CHILD *Child) { return ContainerOf<&DHCP4_INSTANCE::Child>(Child)->Io; }

// The shared UDP driver code knows a client only as a UDP_CHILD; these callbacks create one, turn
// an interface back into one, free it and give its I/O. The entries are positional, so their order
// must match UDP_DRIVER_CLASS.
static const UDP_DRIVER_CLASS mDhcp4Class = {&mDhcp4DriverBinding,
                                             &gEfiDhcp4ServiceBindingProtocolGuid,
                                             &gEfiDhcp4ProtocolGuid,
                                             Dhcp4NewChild,
                                             Dhcp4ChildFromInterface,
                                             Dhcp4FreeChild,
                                             Dhcp4ChildIo};

// The tables passed here have static storage, so their addresses stay valid as long as the image
// is loaded.
extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return NetStackInstallDriver(ImageHandle, SystemTable, &mDhcp4DriverBinding, &mDhcp4ComponentName,
                               &mDhcp4ComponentName2);
}

// The remaining device path is ignored, here and in Dhcp4Start, so the result depends on the
// controller alone.
static EFI_STATUS EFIAPI Dhcp4Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *) {
  return UdpDriverSupported(&mDhcp4Class, Controller);
}

static EFI_STATUS EFIAPI Dhcp4Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return UdpDriverStart(&mDhcp4Class, Controller);
}

// In the UEFI driver model Stop is called with child handles to destroy those children, and with a
// count of zero to release the controller itself; both forms are passed on unchanged.
static EFI_STATUS EFIAPI Dhcp4Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                   EFI_HANDLE *ChildHandleBuffer) {
  return UdpDriverStop(&mDhcp4Class, Controller, NumberOfChildren, ChildHandleBuffer);
}
