// What the drivers above IPv4 share: byte order, component
// names, and a UDP4 client (one child, datagrams copied in and out) on
// which DHCP4 and MTFTP4 are built.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <NetStack/Common/NetStackLib.h>
#include <Protocol/Udp4.h>
#include <Uefi.h>

inline UINT16 NetGet16(const UINT8 *P) { return static_cast<UINT16>((P[0] << 8) | P[1]); }
inline UINT32 NetGet32(const UINT8 *P) {
  return (static_cast<UINT32>(P[0]) << 24) | (static_cast<UINT32>(P[1]) << 16) | (static_cast<UINT32>(P[2]) << 8) |
         P[3];
}
inline VOID NetPut16(UINT8 *P, UINT16 V) {
  P[0] = static_cast<UINT8>(V >> 8);
  P[1] = static_cast<UINT8>(V);
}
inline VOID NetPut32(UINT8 *P, UINT32 V) {
  P[0] = static_cast<UINT8>(V >> 24);
  P[1] = static_cast<UINT8>(V >> 16);
  P[2] = static_cast<UINT8>(V >> 8);
  P[3] = static_cast<UINT8>(V);
}

inline UINT32 NetAddrToHost(const EFI_IPv4_ADDRESS &A) { return NetGet32(A.Addr); }
inline EFI_IPv4_ADDRESS NetAddrFromHost(UINT32 V) {
  EFI_IPv4_ADDRESS A;
  NetPut32(A.Addr, V);
  return A;
}

// A driver's name and its controllers' name, the same in "eng" and "en".
struct NET_COMPONENT_NAMES {
  CHAR16 *DriverName;
  CHAR16 *ControllerName;
  // The protocol whose service binding marks a controller as the driver's.
  const EFI_GUID *ServiceBindingGuid;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
};
[[nodiscard]] EFI_STATUS NetControllerName(const NET_COMPONENT_NAMES *Names, EFI_COMPONENT_NAME_PROTOCOL *This,
                                           EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                           CHAR16 **ControllerName);

// The UDP4 client. Received datagrams are handed to the callback in one
// piece (gathered when they came in fragments) and recycled when it returns.
struct UDP_IO;
typedef VOID (*UDP_IO_RECEIVE)(UDP_IO *Io, EFI_STATUS Status, const EFI_UDP4_SESSION_DATA *Session, const UINT8 *Data,
                               UINT32 Length, VOID *Context);

#define UDP_IO_SIGNATURE SIGNATURE_32('U', 'D', 'I', 'O')

struct UDP_IO {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  // The handle the UDP4 protocol is opened for: the controller (the
  // driver's own anchor child) or a child of the driver.
  EFI_HANDLE OpenedFor;
  EFI_HANDLE UdpHandle;
  EFI_UDP4_PROTOCOL *Udp;
  UDP_IO_RECEIVE Receive;
  VOID *Context;
  EFI_UDP4_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  BOOLEAN InCallback;
  BOOLEAN Destroyed;
  // Whether the UDP4 protocol is opened for OpenedFor; see UdpIoCloseOpen.
  BOOLEAN Opened;
  UINT8 *Gather;
  UINT32 GatherSize;
  LIST_ENTRY TxList;
  // The last completed send's record, with its event, for the next send.
  struct UDP_IO_TX *SpareTx;
};

[[nodiscard]] EFI_STATUS UdpIoCreate(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_HANDLE OpenedFor,
                                     UDP_IO_RECEIVE Receive, VOID *Context, UDP_IO **Result);
// Configures (or with null resets) the child; a configured child always has
// a receive outstanding.
[[nodiscard]] EFI_STATUS UdpIoConfigure(UDP_IO *Io, EFI_UDP4_CONFIG_DATA *Config);
// Sends a copy of Data; Gateway may be 0.
[[nodiscard]] EFI_STATUS UdpIoSend(UDP_IO *Io, UINT32 Destination, UINT16 Port, UINT32 Gateway, const UINT8 *Data,
                                   UINT32 Length);
VOID UdpIoPoll(UDP_IO *Io);
// Closes the open of the UDP4 child for OpenedFor while the I/O stays in
// use: a consumer child must close it before its own handle goes, since a
// firmware checks a close against live handles. UdpIoReopen undoes it when
// the handle stays after all.
VOID UdpIoCloseOpen(UDP_IO *Io);
VOID UdpIoReopen(UDP_IO *Io);
// Cancels all, closes and destroys the child, frees Io. Safe inside the
// receive callback: the free then happens when the callback returns.
VOID UdpIoDestroy(UDP_IO *Io);
