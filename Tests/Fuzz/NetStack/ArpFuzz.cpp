// ARP packets and whole frames into the product ARP and MNP drivers on the
// simulated NIC: each input is parsed by the ARP reader, put on the wire as
// the payload of an ARP frame, and put on the wire as a frame of its own.
// The cache and the queues keep their state across inputs.
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ArpImpl.h"
#include "MnpImpl.h"

namespace {

const HostMac Station = {2, 0, 0, 0, 0, 1};
std::shared_ptr<MemoryWire> Wire;
EFI_IPv4_ADDRESS StationIp = {{10, 0, 0, 1}};

template <class Protocol>
Protocol *Child(EFI_HANDLE Nic, const EFI_GUID &Binding, const EFI_GUID &Guid) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Handle = nullptr;
  Protocol *P = nullptr;
  if (gBS->HandleProtocol(Nic, const_cast<EFI_GUID *>(&Binding), reinterpret_cast<VOID **>(&Sb)) != EFI_SUCCESS ||
      Sb->CreateChild(Sb, &Handle) != EFI_SUCCESS ||
      gBS->HandleProtocol(Handle, const_cast<EFI_GUID *>(&Guid), reinterpret_cast<VOID **>(&P)) != EFI_SUCCESS)
    __builtin_trap();
  return P;
}

void Setup() {
  HostFirmwareStart({});
  Wire = std::make_shared<MemoryWire>(Station);
  Wire->OnSend = [](const HostFrame &) {};
  EFI_HANDLE Nic = nullptr, Image = nullptr;
  if (HostNetworkAddController(Wire, &Nic) != EFI_SUCCESS) __builtin_trap();
  for (EFI_IMAGE_ENTRY_POINT Entry : {MnpDriverEntryPoint, ArpDriverEntryPoint}) {
    if (HostLoadImage(Entry, nullptr, &Image) != EFI_SUCCESS || HostStartImage(Image) != EFI_SUCCESS) __builtin_trap();
  }
  gBS->ConnectController(Nic, nullptr, nullptr, TRUE);
  auto *Arp = Child<EFI_ARP_PROTOCOL>(Nic, gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid);
  EFI_ARP_CONFIG_DATA Config{0x0800, 4, &StationIp, 0, 0, 0};
  if (Arp->Configure(Arp, &Config) != EFI_SUCCESS) __builtin_trap();
  // A promiscuous MNP child that never receives: its queue fills and drops.
  auto *Mnp = Child<EFI_MANAGED_NETWORK_PROTOCOL>(Nic, gEfiManagedNetworkServiceBindingProtocolGuid,
                                                  gEfiManagedNetworkProtocolGuid);
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig{};
  MnpConfig.EnablePromiscuousReceive = TRUE;
  if (Mnp->Configure(Mnp, &MnpConfig) != EFI_SUCCESS) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Ready = (Setup(), true);
  (void)Ready;
  if (Size > 2000) return 0;
  ARP_PACKET_VIEW View;
  (void)ArpParsePacket(Data, static_cast<UINT32>(Size), &View);
  HostFrame Frame(Station.begin(), Station.end());
  Frame.insert(Frame.end(), {2, 0, 0, 0, 0, 0x99, 0x08, 0x06});
  Frame.insert(Frame.end(), Data, Data + Size);
  Wire->Inject(Frame);
  Wire->Inject(HostFrame(Data, Data + Size));
  HostClockAdvance(10000);
  (void)Wire->TakeSent();
  return 0;
}
