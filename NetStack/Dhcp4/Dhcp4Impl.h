// The DHCP4 driver: one service per controller with a UDP4 service
// binding, one client per child, each on a UDP4 child of its own.
#pragma once

#include <NetStack/Udp4/UdpServiceDriver.h>

#include "Dhcp4Option.h"

#define DHCP4_INSTANCE_SIGNATURE SIGNATURE_32('D', 'H', 'C', 'I')

#define DHCP4_CLIENT_PORT 68
#define DHCP4_SERVER_PORT 67
// The client's clock: one tick is 100 ms.
#define DHCP4_TICK 1000000u
#define DHCP4_TICKS_PER_SECOND 10u
// Retransmissions while renewing or rebinding, at least this far apart.
#define DHCP4_RENEW_RETRY_SECONDS 60u
#define DHCP4_DEFAULT_TRIES 4u

struct DHCP4_INSTANCE {
  UDP_CHILD Child;
  UINT32 Signature;
  EFI_DHCP4_PROTOCOL Dhcp4;

  EFI_DHCP4_STATE State;
  BOOLEAN Configured;
  EFI_DHCP4_CONFIG_DATA Config;  // with copies of the caller's lists
  UDP_IO *Io;
  UINT32 IoStation;  // the address the UDP4 child is bound to
  EFI_EVENT Timer;
  EFI_EVENT CompletionEvent;
  // The outcome of the process a blocking call waits for.
  BOOLEAN Done;
  EFI_STATUS Result;
  // The state the process returns to when it ends without a lease.
  EFI_DHCP4_STATE FailState;

  UINT32 Xid;
  UINT64 Now;  // ticks since Start
  UINT64 ProcessStart;
  UINT64 RetryAt;
  UINT32 Tries;
  UINT32 TryLimit;
  const UINT32 *Timeouts;
  EFI_MAC_ADDRESS Mac;

  // The offer chosen and the lease.
  EFI_DHCP4_PACKET *Offer;
  EFI_DHCP4_PACKET *Reply;
  UINT32 ClientAddress;
  UINT32 ServerAddress;
  UINT32 RouterAddress;
  UINT32 SubnetMask;
  UINT32 LeaseTime;
  UINT64 LeaseStart;
  UINT64 T1At, T2At, ExpireAt;
};

inline DHCP4_INSTANCE *Dhcp4InstanceFromProtocol(EFI_DHCP4_PROTOCOL *Dhcp4) {
  return ContainerOf<&DHCP4_INSTANCE::Dhcp4>(Dhcp4);
}

extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern const EFI_DHCP4_PROTOCOL mDhcp4ProtocolTemplate;
// Stops the client and frees everything it holds; the child may go after.
VOID Dhcp4InstanceClean(DHCP4_INSTANCE *Instance);
