// Controllers: the handle with its device path, Simple Network mode and the
// four service bindings, and the poll that moves frames between the wire
// and the protocols.
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/Network/NetInternal.h>
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr UINT32 CONTROLLER_SIGNATURE = NetSignature('H', 'N', 'E', 'T');

std::list<NetController *> &Controllers() {
  static std::list<NetController *> List;
  return List;
}

NetController *SnpOwner(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return NetFromProtocol<NetController>(This, CONTROLLER_SIGNATURE);
}

// The Simple Network Protocol is present for its mode data; frame access is
// MNP's, so the raw transmit and receive paths are not offered.
EFI_STATUS EFIAPI SnpUnsupported0(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  NetController *Ctl = SnpOwner(This);
  if (!Ctl) return EFI_INVALID_PARAMETER;
  return Ctl->Mode.State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) { return SnpOwner(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32, UINT32, BOOLEAN, UINTN, EFI_MAC_ADDRESS *) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, EFI_MAC_ADDRESS *) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SnpMcastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *Mac) {
  if (!SnpOwner(This) || !Ip || !Mac) return EFI_INVALID_PARAMETER;
  *Mac = {};
  if (IPv6) {
    Mac->Addr[0] = 0x33;
    Mac->Addr[1] = 0x33;
    std::memcpy(&Mac->Addr[2], &Ip->v6.Addr[12], 4);
    return EFI_SUCCESS;
  }
  if ((Ip->v4.Addr[0] & 0xf0) != 0xe0) return EFI_INVALID_PARAMETER;
  Mac->Addr[0] = 0x01;
  Mac->Addr[1] = 0x00;
  Mac->Addr[2] = 0x5e;
  Mac->Addr[3] = Ip->v4.Addr[1] & 0x7f;
  Mac->Addr[4] = Ip->v4.Addr[2];
  Mac->Addr[5] = Ip->v4.Addr[3];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  NetController *Ctl = SnpOwner(This);
  if (!Ctl) return EFI_INVALID_PARAMETER;
  Ctl->Mode.MediaPresent = Ctl->Wire->MediaPresent();
  if (InterruptStatus) *InterruptStatus = 0;
  if (TxBuf) *TxBuf = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN, VOID *, EFI_MAC_ADDRESS *,
                              EFI_MAC_ADDRESS *, UINT16 *) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *, UINTN *, VOID *, EFI_MAC_ADDRESS *,
                             EFI_MAC_ADDRESS *, UINT16 *) {
  return SnpOwner(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

void BuildDevicePath(NetController *Ctl) {
  std::vector<UINT8> &Dp = Ctl->DevicePath;
  MAC_ADDR_DEVICE_PATH Mac{};
  Mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(Mac) & 0xff, sizeof(Mac) >> 8}};
  std::memcpy(Mac.MacAddress.Addr, Ctl->Wire->Mac().data(), 6);
  Mac.IfType = 1;  // Ethernet
  auto Append = [&Dp](const void *Node, size_t Size) {
    const auto *P = static_cast<const UINT8 *>(Node);
    Dp.insert(Dp.end(), P, P + Size);
  };
  Append(&Mac, sizeof(Mac));
  if (Ctl->Options.HasVlan) {
    VLAN_DEVICE_PATH Vlan{};
    Vlan.Header = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(Vlan), 0}};
    Vlan.VlanId = Ctl->Options.VlanId;
    Append(&Vlan, sizeof(Vlan));
  }
  EFI_DEVICE_PATH_PROTOCOL End{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  Append(&End, sizeof(End));
}

void InitMode(NetController *Ctl) {
  EFI_SIMPLE_NETWORK_MODE &M = Ctl->Mode;
  M.State = EfiSimpleNetworkInitialized;
  M.HwAddressSize = 6;
  M.MediaHeaderSize = NET_ETHER_HEADER;
  M.MaxPacketSize = NET_MTU;
  M.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                        EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  M.ReceiveFilterSetting = M.ReceiveFilterMask;
  M.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(M.CurrentAddress.Addr, Ctl->Wire->Mac().data(), 6);
  std::memcpy(M.PermanentAddress.Addr, Ctl->Wire->Mac().data(), 6);
  std::memset(M.BroadcastAddress.Addr, 0xff, 6);
  M.IfType = 1;
  M.MacAddressChangeable = FALSE;
  M.MultipleTxSupported = TRUE;
  M.MediaPresentSupported = TRUE;
  M.MediaPresent = Ctl->Wire->MediaPresent();

  EFI_SIMPLE_NETWORK_PROTOCOL &P = Ctl->Snp.Protocol;
  P.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  P.Start = SnpUnsupported0;
  P.Stop = SnpUnsupported0;
  P.Initialize = SnpInitialize;
  P.Reset = SnpReset;
  P.Shutdown = SnpUnsupported0;
  P.ReceiveFilters = SnpReceiveFilters;
  P.StationAddress = SnpStationAddress;
  P.Statistics = SnpStatistics;
  P.MCastIpToMac = SnpMcastIpToMac;
  P.NvData = SnpNvData;
  P.GetStatus = SnpGetStatus;
  P.Transmit = SnpTransmit;
  P.Receive = SnpReceive;
  P.WaitForPacket = nullptr;
  P.Mode = &M;
  Ctl->Snp.Signature = CONTROLLER_SIGNATURE;
  Ctl->Snp.Self = Ctl;
}

VOID EFIAPI PollTimerNotify(EFI_EVENT, VOID *Context) { NetControllerPoll(static_cast<NetController *>(Context)); }

}  // namespace

UINT64 NetNow() { return HostClockNow(); }

void NetTplGuard::Raise() { Old = NetBs()->RaiseTPL(TPL_CALLBACK); }

void NetTplGuard::Restore() { NetBs()->RestoreTPL(Old); }

void NetFlushNotifications() {
  EFI_TPL Old = NetBs()->RaiseTPL(TPL_HIGH_LEVEL);
  NetBs()->RestoreTPL(Old);
}

NetController *NetControllerOf(EFI_HANDLE Handle) {
  for (NetController *Ctl : Controllers())
    if (Ctl->Handle == Handle) return Ctl;
  return nullptr;
}

HostMac NetStationMac(const NetController *Ctl) { return Ctl->Wire->Mac(); }

bool NetSendFrame(NetController *Ctl, const HostMac &Dst, UINT16 EtherType, const UINT8 *Payload, size_t Length) {
  if (!Ctl->Wire->MediaPresent()) {
    ++Ctl->Stats.TxMediaDrops;
    return false;
  }
  // The header is built on the stack and the payload goes to the wire in
  // place.
  UINT8 Header[NET_ETHER_HEADER];
  std::memcpy(Header, Dst.data(), 6);
  std::memcpy(Header + 6, Ctl->Wire->Mac().data(), 6);
  NetPut16(Header + 12, EtherType);
  HostWireSegment Segments[2] = {{Header, NET_ETHER_HEADER}, {Payload, Length}};
  ++Ctl->Stats.TxFrames;
  return Ctl->Wire->SendGather(Segments, Length ? 2 : 1, NET_ETHER_HEADER + Length);
}

void NetControllerPoll(NetController *Ctl) {
  NetTplGuard Guard;
  // A notification signalled below may poll again; one poll at a time.
  if (Ctl->Polling) return;
  Ctl->Polling = true;
  Ctl->Mode.MediaPresent = Ctl->Wire->MediaPresent();
  HostFrame Frame;
  // Bounded so a flooding peer cannot starve the timers.
  for (int I = 0; I < 256 && Ctl->Wire->Receive(Frame); ++I) {
    ++Ctl->Stats.RxFrames;
    if (Frame.size() < NET_ETHER_HEADER || Frame.size() > NET_ETHER_HEADER + NET_MTU + 4) {
      ++Ctl->Stats.RxMalformed;
      continue;
    }
    UINT16 Type = NetGet16(&Frame[12]);
    const UINT8 *Payload = Frame.data() + NET_ETHER_HEADER;
    size_t Length = Frame.size() - NET_ETHER_HEADER;
    bool ForUs = NetMacEqual(Frame.data(), Ctl->Wire->Mac().data());
    bool Broadcast = NetMacEqual(Frame.data(), NetBroadcastMac.data());
    if (Type == NET_ETHERTYPE_ARP && (ForUs || Broadcast)) ArpInput(Ctl, Payload, Length);
    // The controller's own IPv4 path serves only its DHCP4 and MTFTP4
    // children; while none listens, the frame is MNP's alone.
    if (Type == NET_ETHERTYPE_IP4 && (ForUs || Broadcast) && !Ctl->UdpEndpoints.empty())
      NetIpInput(Ctl, Payload, Length);
    MnpDeliver(Ctl, Frame, ForUs, Broadcast);
  }
  MnpTick(Ctl);
  ArpTick(Ctl);
  Dhcp4Tick(Ctl);
  Mtftp4Tick(Ctl);
  Ctl->Polling = false;
}

void NetWaitUntil(NetController *Ctl, const std::function<bool()> &Done) {
  while (!Done()) {
    NetControllerPoll(Ctl);
    if (Done()) break;
    // Stall moves the clock (virtual) or sleeps until the TAP device is
    // readable (real), firing the timers that retries hang on.
    NetBs()->Stall(100);
  }
}

// A controller whose interface is no longer in the protocol database was
// left behind by a firmware that stopped; its events are gone with it, so
// it is only forgotten, with a word to the program that forgot it.
static void ForgetStaleControllers() {
  for (auto It = Controllers().begin(); It != Controllers().end();) {
    VOID *Interface = nullptr;
    NetController *Ctl = *It;
    if (!EFI_ERROR(NetBs()->HandleProtocol(Ctl->Handle, &gEfiSimpleNetworkProtocolGuid, &Interface)) &&
        Interface == &Ctl->Snp.Protocol) {
      ++It;
      continue;
    }
    std::fprintf(stderr, "HostNetwork: a controller outlived its firmware; call HostNetworkRemoveAll before "
                         "HostFirmwareStop\n");
    It = Controllers().erase(It);
    delete Ctl;
  }
}

// The host's service bindings of a controller, with the option bit of each.
struct ServiceBinding {
  UINT32 Service;
  const EFI_GUID *Guid;
  VOID *Protocol;
};

static std::array<ServiceBinding, 4> ServiceBindings(NetController *Ctl) {
  return {{{HostServiceMnp, &gEfiManagedNetworkServiceBindingProtocolGuid, &Ctl->MnpBinding.Protocol},
           {HostServiceArp, &gEfiArpServiceBindingProtocolGuid, &Ctl->ArpBinding.Protocol},
           {HostServiceDhcp4, &gEfiDhcp4ServiceBindingProtocolGuid, &Ctl->Dhcp4Binding.Protocol},
           {HostServiceMtftp4, &gEfiMtftp4ServiceBindingProtocolGuid, &Ctl->Mtftp4Binding.Protocol}}};
}

EFI_STATUS HostNetworkAddController(std::shared_ptr<HostWire> Wire, EFI_HANDLE *Controller,
                                    const HostNetworkOptions &Options) {
  if (!Wire || !Controller) return EFI_INVALID_PARAMETER;
  ForgetStaleControllers();
  auto *Ctl = new NetController();
  Ctl->Signature = CONTROLLER_SIGNATURE;
  Ctl->Wire = std::move(Wire);
  Ctl->Options = Options;
  BuildDevicePath(Ctl);
  InitMode(Ctl);
  MnpInstallBinding(Ctl);
  ArpInstallBinding(Ctl);
  Dhcp4InstallBinding(Ctl);
  Mtftp4InstallBinding(Ctl);
  EFI_STATUS Status = NetBs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollTimerNotify, Ctl,
                                           &Ctl->PollTimer);
  if (!EFI_ERROR(Status)) Status = NetBs()->SetTimer(Ctl->PollTimer, TimerPeriodic, NET_TICK);
  if (!EFI_ERROR(Status))
    Status = NetBs()->InstallMultipleProtocolInterfaces(&Ctl->Handle, &gEfiDevicePathProtocolGuid,
                                                        Ctl->DevicePath.data(), &gEfiSimpleNetworkProtocolGuid,
                                                        &Ctl->Snp.Protocol, nullptr);
  UINT32 Installed = 0;
  for (const ServiceBinding &B : ServiceBindings(Ctl)) {
    if (EFI_ERROR(Status) || (Options.Services & B.Service) == 0) continue;
    Status = NetBs()->InstallProtocolInterface(&Ctl->Handle, const_cast<EFI_GUID *>(B.Guid), EFI_NATIVE_INTERFACE, B.Protocol);
    if (!EFI_ERROR(Status)) Installed |= B.Service;
  }
  if (EFI_ERROR(Status) && Ctl->Handle != nullptr) {
    for (const ServiceBinding &B : ServiceBindings(Ctl)) {
      if ((Installed & B.Service) != 0) (void)NetBs()->UninstallProtocolInterface(Ctl->Handle, const_cast<EFI_GUID *>(B.Guid), B.Protocol);
    }
    (void)NetBs()->UninstallMultipleProtocolInterfaces(Ctl->Handle, &gEfiDevicePathProtocolGuid,
                                                       Ctl->DevicePath.data(), &gEfiSimpleNetworkProtocolGuid,
                                                       &Ctl->Snp.Protocol, nullptr);
  }
  if (EFI_ERROR(Status)) {
    if (Ctl->PollTimer) NetBs()->CloseEvent(Ctl->PollTimer);
    delete Ctl;
    return Status;
  }
  Controllers().push_back(Ctl);
  // Waits of the firmware wake when the TAP device has a frame.
  if (Ctl->Wire->Descriptor() >= 0) Ctl->IdleId = HostIdleAdd(Ctl->Wire->Descriptor(), [Ctl] { NetControllerPoll(Ctl); });
  *Controller = Ctl->Handle;
  return EFI_SUCCESS;
}

EFI_STATUS HostNetworkRemoveController(EFI_HANDLE Controller) {
  NetController *Ctl = NetControllerOf(Controller);
  if (!Ctl) return EFI_NOT_FOUND;
  (void)NetBs()->DisconnectController(Controller, nullptr, nullptr);
  {
    NetTplGuard Guard;
    Mtftp4DestroyAll(Ctl);
    Dhcp4DestroyAll(Ctl);
    ArpDestroyAll(Ctl);
    MnpDestroyAll(Ctl);
  }
  EFI_STATUS Status = EFI_SUCCESS;
  for (const ServiceBinding &B : ServiceBindings(Ctl)) {
    if (!EFI_ERROR(Status) && (Ctl->Options.Services & B.Service) != 0)
      Status = NetBs()->UninstallProtocolInterface(Ctl->Handle, const_cast<EFI_GUID *>(B.Guid), B.Protocol);
  }
  if (!EFI_ERROR(Status))
    Status = NetBs()->UninstallMultipleProtocolInterfaces(Ctl->Handle, &gEfiDevicePathProtocolGuid,
                                                          Ctl->DevicePath.data(), &gEfiSimpleNetworkProtocolGuid,
                                                          &Ctl->Snp.Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (Ctl->IdleId) HostIdleRemove(Ctl->IdleId);
  NetBs()->CloseEvent(Ctl->PollTimer);
  Controllers().remove(Ctl);
  delete Ctl;
  return EFI_SUCCESS;
}

void HostNetworkRemoveAll() {
  ForgetStaleControllers();
  while (!Controllers().empty()) {
    NetController *Ctl = Controllers().front();
    if (EFI_ERROR(HostNetworkRemoveController(Ctl->Handle))) {
      // Someone still holds a protocol open; forget the record all the same
      // so a restarted firmware starts clean.
      if (Ctl->IdleId) HostIdleRemove(Ctl->IdleId);
      NetBs()->CloseEvent(Ctl->PollTimer);
      Controllers().remove(Ctl);
      delete Ctl;
    }
  }
}

void HostNetworkPoll(EFI_HANDLE Controller) {
  if (NetController *Ctl = NetControllerOf(Controller)) NetControllerPoll(Ctl);
}

HostNetworkStats HostNetworkGetStats(EFI_HANDLE Controller) {
  NetController *Ctl = NetControllerOf(Controller);
  return Ctl ? Ctl->Stats : HostNetworkStats{};
}
