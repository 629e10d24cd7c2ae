// Controllers: the handle with its device path, the Simple Network Protocol
// (HostSnp.cpp) and the host's service bindings chosen for it, and the poll that moves frames between the wire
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
  // Without the host's MNP the wire's frames are the Simple Network's.
  if (SnpOwnsWire(Ctl)) return SnpPoll(Ctl);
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
    std::fprintf(stderr,
                 "HostNetwork: a controller outlived its firmware; call HostNetworkRemoveAll before "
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
  EFI_STATUS Status = SnpInstall(Ctl);
  MnpInstallBinding(Ctl);
  ArpInstallBinding(Ctl);
  Dhcp4InstallBinding(Ctl);
  Mtftp4InstallBinding(Ctl);
  if (!EFI_ERROR(Status))
    Status = NetBs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollTimerNotify, Ctl, &Ctl->PollTimer);
  if (!EFI_ERROR(Status)) Status = NetBs()->SetTimer(Ctl->PollTimer, TimerPeriodic, NET_TICK);
  if (!EFI_ERROR(Status))
    Status =
        NetBs()->InstallMultipleProtocolInterfaces(&Ctl->Handle, &gEfiDevicePathProtocolGuid, Ctl->DevicePath.data(),
                                                   &gEfiSimpleNetworkProtocolGuid, &Ctl->Snp.Protocol, nullptr);
  UINT32 Installed = 0;
  for (const ServiceBinding &B : ServiceBindings(Ctl)) {
    if (EFI_ERROR(Status) || (Options.Services & B.Service) == 0) continue;
    Status = NetBs()->InstallProtocolInterface(&Ctl->Handle, const_cast<EFI_GUID *>(B.Guid), EFI_NATIVE_INTERFACE,
                                               B.Protocol);
    if (!EFI_ERROR(Status)) Installed |= B.Service;
  }
  if (EFI_ERROR(Status) && Ctl->Handle != nullptr) {
    for (const ServiceBinding &B : ServiceBindings(Ctl)) {
      if ((Installed & B.Service) != 0)
        (void)NetBs()->UninstallProtocolInterface(Ctl->Handle, const_cast<EFI_GUID *>(B.Guid), B.Protocol);
    }
    (void)NetBs()->UninstallMultipleProtocolInterfaces(Ctl->Handle, &gEfiDevicePathProtocolGuid, Ctl->DevicePath.data(),
                                                       &gEfiSimpleNetworkProtocolGuid, &Ctl->Snp.Protocol, nullptr);
  }
  if (EFI_ERROR(Status)) {
    if (Ctl->PollTimer) NetBs()->CloseEvent(Ctl->PollTimer);
    SnpRemove(Ctl);
    delete Ctl;
    return Status;
  }
  Controllers().push_back(Ctl);
  // Waits of the firmware wake when the TAP device has a frame.
  if (Ctl->Wire->Descriptor() >= 0)
    Ctl->IdleId = HostIdleAdd(Ctl->Wire->Descriptor(), [Ctl] { NetControllerPoll(Ctl); });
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
    Status =
        NetBs()->UninstallMultipleProtocolInterfaces(Ctl->Handle, &gEfiDevicePathProtocolGuid, Ctl->DevicePath.data(),
                                                     &gEfiSimpleNetworkProtocolGuid, &Ctl->Snp.Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (Ctl->IdleId) HostIdleRemove(Ctl->IdleId);
  NetBs()->CloseEvent(Ctl->PollTimer);
  SnpRemove(Ctl);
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
      SnpRemove(Ctl);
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
