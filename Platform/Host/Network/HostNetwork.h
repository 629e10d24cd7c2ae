// Simulated network controllers of the host firmware: NICs and nothing
// above them. Each controller sits on one wire and carries a device path
// (MAC node, optionally a VLAN node) and EFI_SIMPLE_NETWORK_PROTOCOL; the
// network drivers (NetStack/Host) bind to it as they bind to a real NIC. A
// 1 ms periodic timer fills the NIC's receive ring from the wire, as a
// NIC's DMA fills it; with the virtual clock a test advances time
// (HostClockAdvance) to drive it and the drivers' timers.
#pragma once

#include <Platform/Host/Network/HostWire.h>
#include <Uefi.h>

struct HostNetworkOptions {
  bool HasVlan = false;
  UINT16 VlanId = 0;
};

// Frames counted per controller by its NIC; malformed frames (shorter than
// an Ethernet header, longer than the largest frame) are dropped unread.
struct HostNetworkStats {
  UINT64 RxFrames = 0;
  UINT64 TxFrames = 0;
  UINT64 RxMalformed = 0;
  UINT64 RxQueueDrops = 0;
  UINT64 TxMediaDrops = 0;
};

EFI_STATUS HostNetworkAddController(std::shared_ptr<HostWire> Wire, EFI_HANDLE *Controller,
                                    const HostNetworkOptions &Options = {});
// Disconnects drivers from the controller and uninstalls its protocols.
EFI_STATUS HostNetworkRemoveController(EFI_HANDLE Controller);
// Removes every controller; call it before HostFirmwareStop, whose reset
// would otherwise leave the controllers' records behind.
void HostNetworkRemoveAll();

// Fills the NIC's receive ring from the wire once; the controller's
// periodic timer does the same.
void HostNetworkPoll(EFI_HANDLE Controller);
HostNetworkStats HostNetworkGetStats(EFI_HANDLE Controller);
