// The driver model of a driver that runs on UDP4 (DHCP4, MTFTP4): one
// service per controller with a UDP4 service binding, children that carry
// the driver's protocol. The driver gives its class; this does the rest.
#pragma once

#include <NetStack/Common/NetStackLib.h>

#include "Udp4Io.h"

struct UDP_SERVICE;

// The part every child record starts with.
struct UDP_CHILD {
  LIST_ENTRY Link;
  UDP_SERVICE *Service;
  EFI_HANDLE Handle;
  BOOLEAN InDestroy;
};

struct UDP_DRIVER_CLASS {
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
  const EFI_GUID *ServiceBindingGuid;
  const EFI_GUID *ProtocolGuid;
  // A new child record and the protocol interface it carries.
  EFI_STATUS (*NewChild)(UDP_SERVICE *Service, UDP_CHILD **Child, VOID **Interface);
  UDP_CHILD *(*ChildFromInterface)(VOID *Interface);
  // Stops the child's work and frees the record.
  VOID (*FreeChild)(UDP_CHILD *Child);
  // The child's own UDP4 I/O, or null while it has none: what that opened
  // for the child's handle is closed before the handle can go.
  UDP_IO *(*ChildIo)(UDP_CHILD *Child);
};

#define UDP_SERVICE_SIGNATURE SIGNATURE_32('U', 'S', 'V', 'C')

struct UDP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  const UDP_DRIVER_CLASS *Class;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ControllerHandle;
  // The driver's own UDP4 child, opened by driver: the UDP4 driver's stop
  // stops this one first.
  UDP_IO *Anchor;
  LIST_ENTRY Children;
};
EFI_STATUS UdpDriverSupported(const UDP_DRIVER_CLASS *Class, EFI_HANDLE Controller);
EFI_STATUS UdpDriverStart(const UDP_DRIVER_CLASS *Class, EFI_HANDLE Controller);
EFI_STATUS UdpDriverStop(const UDP_DRIVER_CLASS *Class, EFI_HANDLE Controller, UINTN NumberOfChildren,
                         EFI_HANDLE *ChildHandleBuffer);
