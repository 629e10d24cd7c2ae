// Records shared by the units of the simulated NIC: the controller with its
// Simple Network Protocol, the protocol-interface box, and byte helpers.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/HostFirmwareInternal.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Protocol/SimpleNetwork.h>

#include <cstring>
#include <memory>
#include <vector>

// The boot services of the running firmware (HostFirmwareStart sets gBS).
inline EFI_BOOT_SERVICES *NetBs() { return gBS; }

constexpr UINT64 NET_TICK = 10000;  // the controller's poll period, 1 ms

// A protocol interface with its owner beside it; This pointers handed in by
// callers are checked by the signature before the owner is used.
template <class P, class Owner>
struct NetBox {
  P Protocol;
  UINT32 Signature;
  Owner *Self;
};

template <class Owner, class P>
Owner *NetFromProtocol(P *This, UINT32 Signature) {
  if (!This) return nullptr;
  auto *Box = reinterpret_cast<NetBox<P, Owner> *>(This);
  return Box->Signature == Signature ? Box->Self : nullptr;
}

constexpr UINT32 NetSignature(char A, char B, char C, char D) {
  return static_cast<UINT32>(A) | static_cast<UINT32>(B) << 8 | static_cast<UINT32>(C) << 16 |
         static_cast<UINT32>(D) << 24;
}

inline UINT16 NetGet16(const UINT8 *P) { return static_cast<UINT16>(P[0] << 8 | P[1]); }
inline void NetPut16(UINT8 *P, UINT16 V) {
  P[0] = static_cast<UINT8>(V >> 8);
  P[1] = static_cast<UINT8>(V);
}
inline bool NetMacEqual(const UINT8 *A, const UINT8 *B) { return std::memcmp(A, B, 6) == 0; }

constexpr size_t NET_ETHER_HEADER = 14;
constexpr UINT32 NET_MTU = 1500;
inline const HostMac NetBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct HostSnp;
struct HostSnpDeleter {
  void operator()(HostSnp *Snp) const;
};

struct NetController {
  UINT32 Signature;
  EFI_HANDLE Handle = nullptr;
  std::shared_ptr<HostWire> Wire;
  HostNetworkOptions Options;
  std::vector<UINT8> DevicePath;
  EFI_SIMPLE_NETWORK_MODE Mode{};
  NetBox<EFI_SIMPLE_NETWORK_PROTOCOL, NetController> Snp{};
  EFI_EVENT PollTimer = nullptr;
  UINTN IdleId = 0;
  bool Polling = false;
  HostNetworkStats Stats;
  std::unique_ptr<HostSnp, HostSnpDeleter> SnpDevice;
};

// Simple Network (HostSnp.cpp): the protocol and mode set up on the
// controller, and the poll that fills its receive queue from the wire.
EFI_STATUS SnpInstall(NetController *Ctl);
void SnpRemove(NetController *Ctl);
void SnpPoll(NetController *Ctl);
