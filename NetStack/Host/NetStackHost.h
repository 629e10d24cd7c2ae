// The network drivers loaded on the simulated firmware as a firmware's
// dispatcher loads them, and controllers connected as its boot manager
// connects them, so that every host program and test runs the one stack
// the images ship.
#pragma once

#include <Uefi.h>

#include <vector>

enum NetStackHostDriver : UINT32 {
  NetStackHostMnp = 1,
  NetStackHostArp = 2,
  NetStackHostIp4 = 4,
  NetStackHostUdp4 = 8,
  NetStackHostDhcp4 = 16,
  NetStackHostMtftp4 = 32,
  NetStackHostLink = NetStackHostMnp | NetStackHostArp,
  NetStackHostAboveIp4 = NetStackHostUdp4 | NetStackHostDhcp4 | NetStackHostMtftp4,
  NetStackHostAll = NetStackHostLink | NetStackHostIp4 | NetStackHostAboveIp4,
};

// Loads and starts the chosen drivers in the stack's order (MNP, ARP, the
// IPv4 driver, UDP4, DHCP4, MTFTP4) and appends their image handles to
// Images. On failure the drivers this call started are unloaded again.
EFI_STATUS NetStackHostLoad(UINT32 Drivers, std::vector<EFI_HANDLE> *Images);

// Unloads the images in the reverse of their order and empties the list;
// returns the first failure.
EFI_STATUS NetStackHostUnload(std::vector<EFI_HANDLE> *Images);

// Connects the controller recursively, and again while a pass leaves new
// protocols on it: a driver that binds to what another's Start installed
// gets its turn even from a firmware that offers each handle once.
EFI_STATUS NetStackHostConnect(EFI_HANDLE Controller);
