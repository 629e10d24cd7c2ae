// The security hook on both paths of the IPv4 driver: every datagram goes to
// the installed and enabled IPsec provider, which may swap its data for a
// fragment list of its own.
#pragma once

#include <Protocol/IpSec.h>

#include "Ip4Common.h"

struct IP4_SERVICE_CONTEXT;

// The provider, looked up on demand once the hook is armed (mIpSecHookArmed)
// and kept once found.
extern EFI_IPSEC2_PROTOCOL *mIpSecProtocol;

// A packet built over the provider's fragments (on input, and for the
// driver's own output): the packet before processing lives until it goes.
struct IPSEC_PACKET_WRAP {
  EFI_EVENT RecycleSignal;
  PACKET_BUF *Packet;
};

// The notification of the provider's arrival: runs soon after load, and
// whenever a provider is installed, for as long as the driver is loaded.
VOID EFIAPI IpSecNotify(EFI_EVENT Event, VOID *Context);
// Forgets the provider and disarms the hook, for a new load of the image.
VOID IpSecReset();
VOID EFIAPI IpSecWrapFree(VOID *Context);
// What an inbound header looks like after the provider removed it.
BOOLEAN IpSecHeaderIsZero(const EFI_IP4_HEADER *Head);
// Head is the host-order header. Context is a child's transmit wrap on
// output, or none. On success the packet (and header) may have been
// replaced; an all-zero header on input means the provider removed an outer
// header and the data starts with the inner datagram.
[[nodiscard]] EFI_STATUS IpSecProcess(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER **Head, PACKET_BUF **Packet,
                                      UINT8 **Options, UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction,
                                      VOID *Context);
