// Simulated network controllers of the host firmware. Each controller sits
// on one wire and carries a device path (MAC node, optionally a VLAN node),
// the Simple Network mode data, and the MNP, ARP, DHCP4 and MTFTP4 service
// bindings, whose children are real protocol clients on that wire. A 1 ms
// periodic timer at TPL_CALLBACK moves frames and runs retries; with the
// virtual clock a test advances time (HostClockAdvance) to drive it, and
// the blocking calls (DHCP4 Start without an event, MTFTP4 GetInfo and
// ReadFile without one) poll and Stall until they are done.
#pragma once

#include <Platform/Host/Network/HostWire.h>
#include <Uefi.h>

// The host's own protocol services a controller carries beside its Simple
// Network Protocol; product drivers bound to the controller take the place
// of those left out.
enum HostNetworkService : UINT32 {
  HostServiceMnp = 1,
  HostServiceArp = 2,
  HostServiceDhcp4 = 4,
  HostServiceMtftp4 = 8,
  HostServiceAll = 15,
};

struct HostNetworkOptions {
  bool HasVlan = false;
  UINT16 VlanId = 0;
  UINT32 Services = HostServiceAll;
};

// Frames counted per controller; malformed frames are dropped, never parsed
// past their length. RxMalformed counts what the controller itself parses:
// frames of impossible length, ARP, and IPv4 while one of its DHCP4 or
// MTFTP4 children listens (otherwise IPv4 is left to the MNP children).
struct HostNetworkStats {
  UINT64 RxFrames = 0;
  UINT64 TxFrames = 0;
  UINT64 RxMalformed = 0;
  UINT64 RxQueueDrops = 0;
  UINT64 TxMediaDrops = 0;
  UINT64 RxBuffersOutstanding = 0;
};

EFI_STATUS HostNetworkAddController(std::shared_ptr<HostWire> Wire, EFI_HANDLE *Controller,
                                    const HostNetworkOptions &Options = {});
// Disconnects drivers from the controller, destroys the children left, and
// uninstalls the controller's protocols.
EFI_STATUS HostNetworkRemoveController(EFI_HANDLE Controller);
// Removes every controller; call it before HostFirmwareStop, whose reset
// would otherwise leave the controllers' records behind.
void HostNetworkRemoveAll();

// Moves frames between the wire and the protocols and runs their timers'
// work once; the controller's periodic timer does the same.
void HostNetworkPoll(EFI_HANDLE Controller);
HostNetworkStats HostNetworkGetStats(EFI_HANDLE Controller);
