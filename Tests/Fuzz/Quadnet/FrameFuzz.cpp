// Whole frames into the input path of a configured service with two children.
// The firmware is set up once; after each input only what an input can
// leave behind is put back (fragments under reassembly, datagrams queued for
// the children, frames sent in reply), so one input does not depend on the
// ones before it and hundreds run each second.
#include <NetStack/Host/NetStackHost.h>
#include <Quadnet/Ip4Input.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Quadnet/Ip4Impl.h>
#include <cstdint>
#include <memory>
#include <vector>

namespace {
volatile UINT8 Sink;
std::shared_ptr<MemoryWire> Wire;
EFI_IP4_PROTOCOL *Children[2];
EFI_IP4_CONFIG_DATA Configs[2];
EFI_IP4_COMPLETION_TOKEN Tokens[2];
IP4_SERVICE_CONTEXT *Service;

VOID EFIAPI Done(EFI_EVENT, VOID *Ctx) {
  auto *T = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Ctx);
  // ICMP errors arrive with EFI_ICMP_ERROR and data of their own, which
  // must be recycled like any other.
  if ((T->Status == EFI_SUCCESS || T->Status == EFI_ICMP_ERROR) && T->Packet.RxData != nullptr) {
    UINT8 X = 0;
    for (UINT32 I = 0; I < T->Packet.RxData->FragmentCount; I++) {
      auto *B = static_cast<UINT8 *>(T->Packet.RxData->FragmentTable[I].FragmentBuffer);
      for (UINT32 J = 0; J < T->Packet.RxData->FragmentTable[I].FragmentLength; J++) X = static_cast<UINT8>(X ^ B[J]);
    }
    if (T->Packet.RxData->OptionsLength)
      X = static_cast<UINT8>(X ^ static_cast<UINT8 *>(T->Packet.RxData->Options)[T->Packet.RxData->OptionsLength - 1]);
    Sink = X;
    gBS->SignalEvent(T->Packet.RxData->RecycleSignal);
  }
}

void Setup() {
  HostFirmwareStart({});
  Wire = std::make_shared<MemoryWire>(HostMac{2, 0, 0, 0, 0, 1});
  EFI_HANDLE Controller = nullptr;
  std::vector<EFI_HANDLE> Images;
  if (HostNetworkAddController(Wire, &Controller) != EFI_SUCCESS ||
      NetStackHostLoad(NetStackHostLink | NetStackHostIp4, &Images) != EFI_SUCCESS ||
      NetStackHostConnect(Controller) != EFI_SUCCESS)
    __builtin_trap();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
  Service = Ip4ServiceFromBinding(Sb);
  for (int I = 0; I < 2; I++) {
    EFI_HANDLE H = nullptr;
    Sb->CreateChild(Sb, &H);
    gBS->HandleProtocol(H, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Children[I]));
    EFI_IP4_CONFIG_DATA C{};
    C.DefaultProtocol = 17;
    C.AcceptBroadcast = TRUE;
    C.AcceptAnyProtocol = I == 1;
    C.AcceptIcmpErrors = TRUE;
    C.RawData = I == 1;
    C.StationAddress = Ip4AddressFromHost(0xC0A80114);
    C.SubnetMask = Ip4AddressFromHost(0xFFFFFF00);
    C.ReceiveTimeout = 2000000;
    Configs[I] = C;
    if (Children[I]->Configure(Children[I], &C) != EFI_SUCCESS) __builtin_trap();
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Done, &Tokens[I], &Tokens[I].Event);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Ready = (Setup(), true);
  (void)Ready;
  // Frames: a 2-byte length, then that many bytes of IPv4 datagram.
  size_t Off = 0;
  while (Off + 2 <= Size) {
    size_t Len = static_cast<size_t>(Data[Off] << 8 | Data[Off + 1]) % 1501;
    Off += 2;
    if (Len > Size - Off) Len = Size - Off;
    HostFrame F = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0x99, 0x08, 0x00};
    F.insert(F.end(), Data + Off, Data + Off + Len);
    Wire->Inject(F);
    Off += Len;
  }
  for (int I = 0; I < 2; I++) {
    Tokens[I].Packet.RxData = nullptr;
    Children[I]->Receive(Children[I], &Tokens[I]);
  }
  // A few polls move the frames in and the replies out.
  HostClockAdvance(3 * 10000);
  for (int I = 0; I < 2; I++) Children[I]->Cancel(Children[I], &Tokens[I]);
  // What the input left: fragments held for reassembly, datagrams waiting
  // for a token (a child's configuration drops them), frames sent.
  if (Service->ReassemblyTable.Size != 0) {
    TplGuard Guard(TPL_CALLBACK);
    ReassemblyTableClean(&Service->ReassemblyTable);
    ReassemblyTableInit(&Service->ReassemblyTable);
  }
  for (int I = 0; I < 2; I++) {
    IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(Children[I]);
    if (IsListEmpty(&Instance->Received)) continue;
    if (Children[I]->Configure(Children[I], nullptr) != EFI_SUCCESS ||
        Children[I]->Configure(Children[I], &Configs[I]) != EFI_SUCCESS)
      __builtin_trap();
  }
  Wire->TakeSent();
  // Now and then time moves on, so timers (ARP, IGMP reports, route
  // cache) age what they hold.
  static UINTN Runs = 0;
  if (++Runs % 1024 == 0) HostClockAdvance(2 * 10000000ull);
  // Everything an input leaves behind must go: the pool stays bounded.
  static UINTN Baseline = 0;
  if (Runs == 200) Baseline = HostPoolOutstanding().Count;
  if (Runs > 200 && HostPoolOutstanding().Count > Baseline + 2000) __builtin_trap();
  return 0;
}
