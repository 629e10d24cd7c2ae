// Controllers: the handle with its device path and Simple Network Protocol
// (HostSnp.cpp), and the timer that fills the NIC's receive ring.
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/Network/NetInternal.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <list>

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

VOID EFIAPI PollTimerNotify(EFI_EVENT, VOID *Context) { SnpPoll(static_cast<NetController *>(Context)); }

NetController *NetControllerOf(EFI_HANDLE Handle) {
  for (NetController *Ctl : Controllers())
    if (Ctl->Handle == Handle) return Ctl;
  return nullptr;
}

// Drops the record of a controller whose protocols are gone or cannot go.
void Forget(NetController *Ctl) {
  if (Ctl->IdleId) HostIdleRemove(Ctl->IdleId);
  NetBs()->CloseEvent(Ctl->PollTimer);
  SnpRemove(Ctl);
  Controllers().remove(Ctl);
  delete Ctl;
}

}  // namespace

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
  if (!EFI_ERROR(Status))
    Status = NetBs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollTimerNotify, Ctl, &Ctl->PollTimer);
  if (!EFI_ERROR(Status)) Status = NetBs()->SetTimer(Ctl->PollTimer, TimerPeriodic, NET_TICK);
  if (!EFI_ERROR(Status))
    Status =
        NetBs()->InstallMultipleProtocolInterfaces(&Ctl->Handle, &gEfiDevicePathProtocolGuid, Ctl->DevicePath.data(),
                                                   &gEfiSimpleNetworkProtocolGuid, &Ctl->Snp.Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    if (Ctl->PollTimer) NetBs()->CloseEvent(Ctl->PollTimer);
    SnpRemove(Ctl);
    delete Ctl;
    return Status;
  }
  Controllers().push_back(Ctl);
  // Waits of the firmware wake when the TAP device has a frame.
  if (Ctl->Wire->Descriptor() >= 0) Ctl->IdleId = HostIdleAdd(Ctl->Wire->Descriptor(), [Ctl] { SnpPoll(Ctl); });
  *Controller = Ctl->Handle;
  return EFI_SUCCESS;
}

EFI_STATUS HostNetworkRemoveController(EFI_HANDLE Controller) {
  NetController *Ctl = NetControllerOf(Controller);
  if (!Ctl) return EFI_NOT_FOUND;
  (void)NetBs()->DisconnectController(Controller, nullptr, nullptr);
  EFI_STATUS Status =
      NetBs()->UninstallMultipleProtocolInterfaces(Ctl->Handle, &gEfiDevicePathProtocolGuid, Ctl->DevicePath.data(),
                                                   &gEfiSimpleNetworkProtocolGuid, &Ctl->Snp.Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Forget(Ctl);
  return EFI_SUCCESS;
}

void HostNetworkRemoveAll() {
  ForgetStaleControllers();
  while (!Controllers().empty()) {
    NetController *Ctl = Controllers().front();
    if (EFI_ERROR(HostNetworkRemoveController(Ctl->Handle))) {
      // Someone still holds a protocol open; forget the record all the same
      // so a restarted firmware starts clean.
      Forget(Ctl);
    }
  }
}

void HostNetworkPoll(EFI_HANDLE Controller) {
  if (NetController *Ctl = NetControllerOf(Controller)) SnpPoll(Ctl);
}

HostNetworkStats HostNetworkGetStats(EFI_HANDLE Controller) {
  NetController *Ctl = NetControllerOf(Controller);
  return Ctl ? Ctl->Stats : HostNetworkStats{};
}
