// The IPsec service that network drivers hand their datagrams to when it is
// installed: one call per datagram and direction, which may leave the
// datagram alone or give back a fragment list of its own (encrypted,
// decrypted, or with an outer header removed).
#pragma once

#include <Uefi/UefiSpec.h>

#define EFI_IPSEC2_PROTOCOL_GUID                                                   \
  {                                                                                \
    0xa3979e64, 0xace8, 0x4ddc, { 0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77 } \
  }
inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = EFI_IPSEC2_PROTOCOL_GUID;

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound = 0, EfiIPsecOutBound = 1 };

// Same layout as EFI_IP4_FRAGMENT_DATA.
struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

struct EFI_IPSEC2_PROTOCOL;

// IpHead is the IP header in network order; a provider that returns a new
// fragment table owns it until it is told, through RecycleSignal, that the
// caller is done with it.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                                 VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer,
                                                 UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                                 UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                 EFI_EVENT *RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};
