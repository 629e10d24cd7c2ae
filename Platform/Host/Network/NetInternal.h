// Records shared by the units of the simulated network: the controller with
// its services, the protocol-interface boxes, and byte-order helpers.
#pragma once

#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/HostFirmwareInternal.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Protocol/Arp.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/Mtftp4.h>
#include <Protocol/SimpleNetwork.h>

#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <vector>

// The boot services of the running firmware (HostFirmwareStart sets gBS).
inline EFI_BOOT_SERVICES *NetBs() { return gBS; }

// Time in 100 ns units as the controller's timer sees it.
UINT64 NetNow();
constexpr UINT64 NET_TICK = 10000;  // the controller's poll period, 1 ms
constexpr UINT64 NET_SECOND = 10000000;

// Protocol calls run at TPL_CALLBACK (or higher, when called from a
// notification), so the controller's timer never interleaves with them.
// A caller already at or above TPL_CALLBACK (a notification) keeps its
// level.
class NetTplGuard {
 public:
  NetTplGuard() : Old(HostTplCurrent()), Raised(Old < TPL_CALLBACK) {
    if (Raised) Raise();
  }
  ~NetTplGuard() {
    if (Raised) Restore();
  }
  NetTplGuard(const NetTplGuard &) = delete;
  NetTplGuard &operator=(const NetTplGuard &) = delete;

 private:
  void Raise();
  void Restore();
  EFI_TPL Old;
  bool Raised;
};

// Runs the notifications that signalling made pending above the current
// level, so a cancelled token's completion has run when Cancel returns.
void NetFlushNotifications();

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
inline UINT32 NetGet32(const UINT8 *P) {
  return static_cast<UINT32>(P[0]) << 24 | static_cast<UINT32>(P[1]) << 16 | static_cast<UINT32>(P[2]) << 8 | P[3];
}
inline void NetPut16(UINT8 *P, UINT16 V) {
  P[0] = static_cast<UINT8>(V >> 8);
  P[1] = static_cast<UINT8>(V);
}
inline void NetPut32(UINT8 *P, UINT32 V) {
  P[0] = static_cast<UINT8>(V >> 24);
  P[1] = static_cast<UINT8>(V >> 16);
  P[2] = static_cast<UINT8>(V >> 8);
  P[3] = static_cast<UINT8>(V);
}
inline bool NetMacEqual(const UINT8 *A, const UINT8 *B) { return std::memcmp(A, B, 6) == 0; }
// IPv4 addresses inside the network units are host-order 32-bit values.
inline UINT32 NetIpFrom(const EFI_IPv4_ADDRESS &A) { return NetGet32(A.Addr); }
inline EFI_IPv4_ADDRESS NetIpTo(UINT32 V) {
  EFI_IPv4_ADDRESS A;
  NetPut32(A.Addr, V);
  return A;
}

constexpr UINT16 NET_ETHERTYPE_IP4 = 0x0800;
constexpr UINT16 NET_ETHERTYPE_ARP = 0x0806;
constexpr size_t NET_ETHER_HEADER = 14;
constexpr UINT32 NET_MTU = 1500;
inline const HostMac NetBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct NetController;
struct MnpChild;
struct ArpService;
struct ArpServiceDeleter {
  void operator()(ArpService *Service) const;
};
struct ArpService;
struct ArpInstance;
struct Dhcp4Child;
struct Mtftp4Child;
struct HostSnp;
struct HostSnpDeleter {
  void operator()(HostSnp *Snp) const;
};

// A UDP endpoint of the controller's own IPv4 path (DHCP4 and MTFTP4 run on
// it; the IPv4 driver under test has its own path through MNP).
struct NetUdpEndpoint {
  UINT16 LocalPort;
  // Source address, source port, destination address, payload.
  std::function<void(UINT32, UINT16, UINT32, const UINT8 *, size_t)> Input;
};

struct NetController {
  UINT32 Signature;
  EFI_HANDLE Handle = nullptr;
  std::shared_ptr<HostWire> Wire;
  HostNetworkOptions Options;
  std::vector<UINT8> DevicePath;
  EFI_SIMPLE_NETWORK_MODE Mode{};
  NetBox<EFI_SIMPLE_NETWORK_PROTOCOL, NetController> Snp{};
  NetBox<EFI_SERVICE_BINDING_PROTOCOL, NetController> MnpBinding{};
  NetBox<EFI_SERVICE_BINDING_PROTOCOL, NetController> ArpBinding{};
  NetBox<EFI_SERVICE_BINDING_PROTOCOL, NetController> Dhcp4Binding{};
  NetBox<EFI_SERVICE_BINDING_PROTOCOL, NetController> Mtftp4Binding{};
  EFI_EVENT PollTimer = nullptr;
  UINTN IdleId = 0;
  bool Polling = false;
  HostNetworkStats Stats;
  std::unique_ptr<HostSnp, HostSnpDeleter> SnpDevice;

  std::list<MnpChild *> MnpChildren;
  // Every MNP receive buffer, and the recycled ones among them.
  std::vector<struct MnpRxRecord *> MnpRxBuffers;
  std::vector<struct MnpRxRecord *> MnpRxFree;
  std::unique_ptr<ArpService, ArpServiceDeleter> Arp;
  std::list<Dhcp4Child *> Dhcp4Children;
  Dhcp4Child *Dhcp4Active = nullptr;
  std::list<Mtftp4Child *> Mtftp4Children;
  std::list<NetUdpEndpoint *> UdpEndpoints;
  UINT16 NextEphemeralPort = 49152;
};

// Controller (HostNetwork.cpp).
NetController *NetControllerOf(EFI_HANDLE Handle);
void NetControllerPoll(NetController *Ctl);
bool NetSendFrame(NetController *Ctl, const HostMac &Dst, UINT16 EtherType, const UINT8 *Payload, size_t Length);
// Waits, below TPL_CALLBACK, until Done() holds; the clock moves meanwhile.
void NetWaitUntil(NetController *Ctl, const std::function<bool()> &Done);
HostMac NetStationMac(const NetController *Ctl);

// Simple Network (HostSnp.cpp): the protocol and mode set up on the
// controller, and the poll that fills its receive queue from the wire when
// the wire is its own (no host MNP on the controller).
EFI_STATUS SnpInstall(NetController *Ctl);
void SnpRemove(NetController *Ctl);
bool SnpOwnsWire(const NetController *Ctl);
void SnpPoll(NetController *Ctl);

// MNP (Mnp.cpp).
void MnpInstallBinding(NetController *Ctl);
// Hands a copy of a received frame to each child that accepts it. Unicast:
// the frame is addressed to the station's MAC.
void MnpDeliver(NetController *Ctl, const HostFrame &Frame, bool Unicast, bool Broadcast);
void MnpTick(NetController *Ctl);
void MnpDestroyAll(NetController *Ctl);

// ARP (Arp.cpp).
void ArpInstallBinding(NetController *Ctl);
void ArpInput(NetController *Ctl, const UINT8 *Packet, size_t Length);
void ArpTick(NetController *Ctl);
void ArpDestroyAll(NetController *Ctl);
// Station addresses the controller answers for, beside the ARP children's.
void ArpAddStation(NetController *Ctl, UINT32 Address);
void ArpRemoveStation(NetController *Ctl, UINT32 Address);
// Resolution for the controller's own IPv4 path: true with the MAC at once
// from the cache, or false after arranging for Done to run once later.
bool ArpResolve(NetController *Ctl, UINT32 Address, UINT32 Sender, HostMac *Mac,
                std::function<void(bool, const HostMac &)> Done);

// IPv4 and UDP of the controller's own path (NetIp.cpp).
void NetIpInput(NetController *Ctl, const UINT8 *Packet, size_t Length);
bool NetUdpSend(NetController *Ctl, const HostMac &DstMac, UINT32 Src, UINT16 SrcPort, UINT32 Dst, UINT16 DstPort,
                const UINT8 *Payload, size_t Length);
UINT16 NetInetChecksum(const UINT8 *Data, size_t Length, UINT32 Seed = 0);

// DHCP4 and MTFTP4.
void Dhcp4InstallBinding(NetController *Ctl);
void Dhcp4Tick(NetController *Ctl);
void Dhcp4DestroyAll(NetController *Ctl);
void Mtftp4InstallBinding(NetController *Ctl);
void Mtftp4Tick(NetController *Ctl);
void Mtftp4DestroyAll(NetController *Ctl);
// The lease of the controller's bound DHCP4 child, for MTFTP4's default
// setting; false when none is bound.
bool Dhcp4BoundLease(NetController *Ctl, UINT32 *Address, UINT32 *Mask, UINT32 *Router);
