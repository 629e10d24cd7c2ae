// What every unit of the IPv4 driver shares: byte order and the cast
// classes.
#pragma once

#include <IndustryStandard/Ip4.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip4.h>
#include <Uefi.h>

#define CAST_NONE 0
#define CAST_PROMISCUOUS 1
#define CAST_LOCAL_HOST 2
#define CAST_MULTICAST 3
#define CAST_LOCAL_BROADCAST 4
#define CAST_SUBNET_BROADCAST 5
#define CAST_NET_BROADCAST 6

// Inline rather than through the library's swap routines: every header
// field on the datagram paths goes through these.
inline UINT32 Ip4Ntohl(UINT32 Value) { return __builtin_bswap32(Value); }
inline UINT32 Ip4Htonl(UINT32 Value) { return __builtin_bswap32(Value); }
inline UINT16 Ip4Ntohs(UINT16 Value) { return __builtin_bswap16(Value); }
inline UINT16 Ip4Htons(UINT16 Value) { return __builtin_bswap16(Value); }

// An address at a protocol boundary (network order bytes) as a host-order value.
inline UINT32 Ip4AddressToHost(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) | (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

inline EFI_IPv4_ADDRESS Ip4AddressFromHost(UINT32 Value) {
  EFI_IPv4_ADDRESS Address;
  Address.Addr[0] = static_cast<UINT8>(Value >> 24);
  Address.Addr[1] = static_cast<UINT8>(Value >> 16);
  Address.Addr[2] = static_cast<UINT8>(Value >> 8);
  Address.Addr[3] = static_cast<UINT8>(Value);
  return Address;
}

// Addresses inside a host-order header (one converted by
// HeaderSwapByteOrder, or a template) hold the host-order value in place.
// The field is only byte aligned; the compiler's own copy of four bytes
// becomes a load or store of the right width for the target.
inline UINT32 Ip4HeadAddress(const EFI_IPv4_ADDRESS &Field) {
  UINT32 Value;
  __builtin_memcpy(&Value, &Field, sizeof(Value));
  return Value;
}

inline VOID Ip4SetHeadAddress(EFI_IPv4_ADDRESS &Field, UINT32 Value) {
  __builtin_memcpy(&Field, &Value, sizeof(Value));
}
