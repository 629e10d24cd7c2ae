// The IPsec service that network drivers hand their datagrams to when it is
// installed. Only its GUID is needed until the processing hook is built.
#pragma once

#include <Uefi/UefiSpec.h>

#define EFI_IPSEC2_PROTOCOL_GUID \
  {0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}}
inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = EFI_IPSEC2_PROTOCOL_GUID;

struct EFI_IPSEC2_PROTOCOL;
