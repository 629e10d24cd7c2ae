// The IPv4 configuration context of a service and its protocol. The data
// items, DHCP and persistence build on this record in their own units.
#pragma once

#include <Protocol/Ip4Config2.h>

#include "Ip4Common.h"

#define IP4_CONFIG2_INSTANCE_SIGNATURE SIGNATURE_32('I', 'P', 'C', '2')

struct IP4_CONFIG2_CONTEXT {
  UINT32 Signature;
  BOOLEAN Configured;
  EFI_IP4_CONFIG2_PROTOCOL Ip4Config2;
  EFI_EVENT Dhcp4Event;
  EFI_HANDLE Dhcp4Handle;
};

// Reads the persisted configuration; the service is the record around it.
[[nodiscard]] EFI_STATUS Config2Init(IP4_CONFIG2_CONTEXT *Instance);
VOID Config2Clean(IP4_CONFIG2_CONTEXT *Instance);
[[nodiscard]] EFI_STATUS DhcpDestroyChild(IP4_CONFIG2_CONTEXT *Instance);
