// Simulated network controllers of the host firmware. Each controller sits
// on one wire and carries a device path (MAC node, optionally a VLAN node),
// the Simple Network mode data, and the MNP, ARP, DHCP4 and MTFTP4 service
// bindings, whose children are real protocol clients on that wire.
#pragma once

#include <Platform/Host/Network/HostWire.h>
#include <Uefi.h>

struct HostNetworkOptions {
  bool HasVlan = false;
  UINT16 VlanId = 0;
};

// Frames counted per controller; malformed frames are dropped, never parsed
// past their length.
struct HostNetworkStats {
  UINT64 RxFrames = 0;
  UINT64 TxFrames = 0;
  UINT64 RxMalformed = 0;
  UINT64 RxQueueDrops = 0;
  UINT64 TxMediaDrops = 0;
  UINT64 RxBuffersOutstanding = 0;
};

// Binds the network to the boot services of a started firmware; called
// before the first controller is added.
void HostNetworkInit(EFI_BOOT_SERVICES *BootServices);

EFI_STATUS HostNetworkAddController(std::shared_ptr<HostWire> Wire, EFI_HANDLE *Controller,
                                    const HostNetworkOptions &Options = {});
// Disconnects drivers from the controller, destroys the children left, and
// uninstalls the controller's protocols.
EFI_STATUS HostNetworkRemoveController(EFI_HANDLE Controller);
void HostNetworkRemoveAll();

// Moves frames between the wire and the protocols and runs their timers'
// work once; the controller's periodic timer does the same.
void HostNetworkPoll(EFI_HANDLE Controller);
HostNetworkStats HostNetworkGetStats(EFI_HANDLE Controller);
