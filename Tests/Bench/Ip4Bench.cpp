// The IPv4 driver beside lwIP on the same work, in the same run:
//  receive: unfragmented 1472-byte UDP datagrams, each from the frame's
//  bytes in a buffer the driver receives to the payload held by the upper
//  layer (a child's completed receive token) and handed back (its recycle
//  signal); lwIP from a receive ring's slot through ethernet_input to a UDP
//  receive callback that takes and frees the payload. The simulated
//  controller and the MNP driver beneath are timed apart, on the same loop
//  with the driver's work left out (a bare MNP child that hands every frame
//  straight back), and taken off the driver's time; the pool the driver
//  allocates stays on its side, as lwIP's pbufs on lwIP's;
//  transmit: 64 KiB datagrams fragmented to 1500-byte frames onto an
//  in-memory link, and lwIP's ip4_output_if onto a netif whose link output
//  only counts.
//  reassembly: datagrams of two fragments with 1, 1000 and 2500 datagrams
//  open beside them (their cost should not grow with the open ones), and a
//  flood of tiny first fragments with distinct identifications beside lwIP
//  under the same flood, each side at its own bound.
// The last lines printed are the ratios ours/peer (lwIP's time over the
// driver's) over the interleaved repetitions, the firmware's share, the
// memory reassembly holds at its peak under floods of first fragments, and
// the pool bytes the driver holds per queued datagram, per fragment under
// reassembly and per child. Both loops are driven as an upper layer drives
// them, by polling: the driver's child, or the bare MNP child.
// With --loop=driver|firmware|lwip --datagrams=N the program instead
// receives N datagrams in MeasuredLoop and nothing else is timed, for an
// instruction count under callgrind (Tests/Bench/ip4-instructions.sh).
#include <Library/UefiBootServicesTableLib.h>
#include <NetStack/Host/NetStackHost.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Quadnet/Ip4Impl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FigureReporter.h"
#include "LwipReference.h"

namespace {

constexpr unsigned kBatch = 32;        // frames the controller moves per poll
constexpr UINT32 kUdpPayload = 1472;   // the largest unfragmented UDP payload on Ethernet
constexpr UINT32 kBigPayload = 65515;  // a 64 KiB datagram: the largest IPv4 payload
const HostMac kStationMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const HostMac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
constexpr UINT32 kStation = 0xC0A80114;  // 192.168.1.20
constexpr UINT32 kPeer = 0xC0A80101;     // 192.168.1.1

void Put16(UINT8 *P, UINT32 V) {
  P[0] = static_cast<UINT8>(V >> 8);
  P[1] = static_cast<UINT8>(V);
}
void Put32(UINT8 *P, UINT32 V) {
  Put16(P, V >> 16);
  Put16(P + 2, V);
}

UINT16 HeaderChecksum(const UINT8 *P, size_t Len) {
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Len; I += 2) Sum += static_cast<UINT32>(P[I] << 8 | P[I + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(~Sum);
}

// A new identification in an IPv4 header, with its checksum mended.
void SetIdentification(UINT8 *Ip, UINT16 Id) {
  Put16(Ip + 4, Id);
  Put16(Ip + 10, 0);
  Put16(Ip + 10, HeaderChecksum(Ip, 20));
}

// An Ethernet frame from the peer carrying one IPv4 datagram of Payload bytes
// of protocol 17 (a UDP header to port 7 without a checksum, then data);
// Fragment holds the flags and offset field.
HostFrame PeerFrame(UINT32 Payload, UINT16 Id, UINT16 Fragment = 0) {
  HostFrame F(14 + 20 + Payload);
  std::memcpy(F.data(), kStationMac.data(), 6);
  std::memcpy(F.data() + 6, kPeerMac.data(), 6);
  Put16(F.data() + 12, 0x0800);
  UINT8 *Ip = F.data() + 14;
  Ip[0] = 0x45;
  Put16(Ip + 2, 20 + Payload);
  Put16(Ip + 4, Id);
  Put16(Ip + 6, Fragment);
  Ip[8] = 64;
  Ip[9] = 17;
  Put32(Ip + 12, kPeer);
  Put32(Ip + 16, kStation);
  Put16(Ip + 10, HeaderChecksum(Ip, 20));
  UINT8 *Udp = Ip + 20;
  for (UINT32 I = 0; I < Payload; I++) Udp[I] = static_cast<UINT8>(I * 7 + 3);
  if ((Fragment & 0x1FFF) == 0) {
    Put16(Udp, 5000);
    Put16(Udp + 2, 7);
    Put16(Udp + 4, Payload);
    Put16(Udp + 6, 0);
  }
  return F;
}

// The link beneath the simulated controller: sends are counted (ARP
// requests for the peer are answered), and the next Pending receives are
// copies of Template, as a NIC fills its buffers from the medium.
class BenchWire : public HostWire {
 public:
  explicit BenchWire(const HostMac &Mac) { StationMac = Mac; }
  bool Send(const uint8_t *Frame, size_t Length) override {
    Sent++;
    if (Length >= 42 && Frame[12] == 0x08 && Frame[13] == 0x06 && Frame[21] == 1) AnswerArp(Frame);
    return true;
  }
  // The frame's pieces are read only as far as telling a frame that may
  // be an ARP request, as a link output that only counts leaves the rest
  // untouched.
  bool SendGather(const HostWireSegment *Segments, size_t Count, size_t Length) override {
    Sent++;
    const HostWireSegment &Head = Segments[0];
    if (Length >= 42 && (Head.Length < 14 || (Head.Data[12] == 0x08 && Head.Data[13] == 0x06))) {
      AnswerGathered(Segments, Count);
    }
    return true;
  }
  bool Receive(HostFrame &Frame) override {
    if (!Replies.empty()) {
      Frame = std::move(Replies.back());
      Replies.pop_back();
      return true;
    }
    if (Pending == 0) return false;
    Pending--;
    // Into the storage the controller hands over, as a NIC's DMA fills its
    // ring buffer.
    const HostFrame &From = Sequence.empty() ? Template : Sequence[Received % Sequence.size()];
    Frame.resize(From.size());
    std::memcpy(Frame.data(), From.data(), From.size());
    if (!Sequence.empty()) {
      SetIdentification(Frame.data() + 14, static_cast<UINT16>(IdFrom + (Received / Sequence.size()) % IdSpan));
      Received++;
    }
    return true;
  }
  bool MediaPresent() const override { return true; }

  HostFrame Template;
  unsigned Pending = 0;
  UINT64 Sent = 0;
  // When not empty, the frames to receive instead of Template, in turn; each
  // round of them is one datagram with identification IdFrom, IdFrom + 1, ...
  // up to IdSpan values and round again.
  std::vector<HostFrame> Sequence;
  UINT16 IdFrom = 0;
  UINT32 IdSpan = 0x10000;
  UINT64 Received = 0;

 private:
  // Joins the first 42 bytes of the frame and answers it when it is an
  // ARP request.
  [[gnu::noinline]] void AnswerGathered(const HostWireSegment *Segments, size_t Count) {
    uint8_t Request[42];
    size_t At = 0;
    for (size_t I = 0; I < Count && At < sizeof(Request); ++I) {
      size_t Take = Segments[I].Length < sizeof(Request) - At ? Segments[I].Length : sizeof(Request) - At;
      std::memcpy(Request + At, Segments[I].Data, Take);
      At += Take;
    }
    if (Request[12] == 0x08 && Request[13] == 0x06 && Request[21] == 1) AnswerArp(Request);
  }
  void AnswerArp(const uint8_t *Request) {
    HostFrame A(42);
    std::memcpy(A.data(), Request + 6, 6);
    std::memcpy(A.data() + 6, kPeerMac.data(), 6);
    const UINT8 Head[] = {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 2};
    std::memcpy(A.data() + 12, Head, sizeof(Head));
    std::memcpy(A.data() + 22, kPeerMac.data(), 6);
    std::memcpy(A.data() + 28, Request + 38, 4);
    std::memcpy(A.data() + 32, Request + 22, 10);
    Replies.push_back(std::move(A));
  }
  std::vector<HostFrame> Replies;
};

// The driver loaded and connected to one controller over the MNP and ARP
// drivers, with one configured UDP child on 192.168.1.20/24.
struct QuadnetRig {
  std::shared_ptr<BenchWire> Wire;
  EFI_HANDLE Controller = nullptr;
  std::vector<EFI_HANDLE> Images;  // MNP, ARP, the driver
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  EFI_IP4_PROTOCOL *Child = nullptr;
};
QuadnetRig gRig;

EFI_IP4_CONFIG_DATA ChildConfig() {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.AcceptBroadcast = TRUE;
  Config.UseDefaultAddress = FALSE;
  Config.StationAddress = Ip4AddressFromHost(kStation);
  Config.SubnetMask = Ip4AddressFromHost(0xFFFFFF00);
  Config.TimeToLive = 64;
  return Config;
}

bool RigStart() {
  gRig.Wire = std::make_shared<BenchWire>(kStationMac);
  if (HostNetworkAddController(gRig.Wire, &gRig.Controller) != EFI_SUCCESS) return false;
  if (NetStackHostLoad(NetStackHostLink | NetStackHostIp4, &gRig.Images) != EFI_SUCCESS) return false;
  if (NetStackHostConnect(gRig.Controller) != EFI_SUCCESS) return false;
  if (gBS->HandleProtocol(gRig.Controller, &gEfiIp4ServiceBindingProtocolGuid,
                          reinterpret_cast<VOID **>(&gRig.Binding)) != EFI_SUCCESS) {
    return false;
  }
  if (gRig.Binding->CreateChild(gRig.Binding, &gRig.ChildHandle) != EFI_SUCCESS) return false;
  if (gBS->HandleProtocol(gRig.ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&gRig.Child)) !=
      EFI_SUCCESS) {
    return false;
  }
  EFI_IP4_CONFIG_DATA Config = ChildConfig();
  if (gRig.Child->Configure(gRig.Child, &Config) != EFI_SUCCESS) return false;
  HostClockAdvance(10 * 10000);
  return true;
}

// Moves the frames waiting on the wire up to the child, and completes what
// was sent, as an upper layer's poll does.
void PollRig() { gRig.Child->Poll(gRig.Child); }

// A receive token that counts its completions, gives the data back and
// posts itself again, as an upper layer keeps one receive outstanding.
struct RxCounter {
  EFI_IP4_COMPLETION_TOKEN Token{};
  UINT64 Completed = 0;
  UINT64 Failed = 0;
  bool Repost = true;
  UINT32 Expected = kUdpPayload + 8;
};

VOID EFIAPI RxCounterNotify(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<RxCounter *>(Context);
  if (C->Token.Status == EFI_SUCCESS && C->Token.Packet.RxData != nullptr &&
      C->Token.Packet.RxData->DataLength == C->Expected) {
    C->Completed++;
  } else {
    C->Failed++;
  }
  if (C->Token.Packet.RxData != nullptr) gBS->SignalEvent(C->Token.Packet.RxData->RecycleSignal);
  if (C->Repost) gRig.Child->Receive(gRig.Child, &C->Token);
}

void BM_QuadnetReceive(benchmark::State &State) {
  RxCounter Rx;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxCounterNotify, &Rx, &Rx.Token.Event);
  gRig.Wire->Template = PeerFrame(kUdpPayload + 8, 1);
  gRig.Child->Receive(gRig.Child, &Rx.Token);
  for (auto _ : State) {
    gRig.Wire->Pending = kBatch;
    PollRig();
  }
  if (Rx.Completed != static_cast<UINT64>(State.iterations()) * kBatch || Rx.Failed != 0) {
    State.SkipWithError("a datagram was not delivered");
  }
  Rx.Repost = false;
  gRig.Child->Cancel(gRig.Child, &Rx.Token);
  gBS->CloseEvent(Rx.Token.Event);
  State.SetItemsProcessed(static_cast<int64_t>(Rx.Completed));
}

// The same controller and MNP work with the driver left out: a second
// controller, bound by the MNP driver alone, whose MNP child, configured as
// the driver configures its own, hands every frame straight back and
// receives again.
struct FirmwareRig {
  std::shared_ptr<BenchWire> Wire;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  UINT64 Completed = 0;
  UINT64 Failed = 0;
  UINT32 Expected = 20 + kUdpPayload + 8;
  bool Repost = true;
};
FirmwareRig gFirmware;

VOID EFIAPI FirmwareRxNotify(EFI_EVENT, VOID *) {
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = gFirmware.Token.Packet.RxData;
  if (gFirmware.Token.Status == EFI_SUCCESS && RxData != nullptr && RxData->DataLength == gFirmware.Expected) {
    gFirmware.Completed++;
  } else {
    gFirmware.Failed++;
  }
  if (RxData != nullptr) gBS->SignalEvent(RxData->RecycleEvent);
  if (gFirmware.Repost) gFirmware.Mnp->Receive(gFirmware.Mnp, &gFirmware.Token);
}

// A station of its own: two controllers may not share a device path.
const HostMac kBareStationMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

bool FirmwareRigStart() {
  gFirmware.Wire = std::make_shared<BenchWire>(kBareStationMac);
  if (HostNetworkAddController(gFirmware.Wire, &gFirmware.Controller) != EFI_SUCCESS) return false;
  EFI_HANDLE MnpOnly[] = {gRig.Images.front(), nullptr};
  if (gBS->ConnectController(gFirmware.Controller, MnpOnly, nullptr, FALSE) != EFI_SUCCESS) return false;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (gBS->HandleProtocol(gFirmware.Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                          reinterpret_cast<VOID **>(&Binding)) != EFI_SUCCESS ||
      Binding->CreateChild(Binding, &gFirmware.ChildHandle) != EFI_SUCCESS ||
      gBS->HandleProtocol(gFirmware.ChildHandle, &gEfiManagedNetworkProtocolGuid,
                          reinterpret_cast<VOID **>(&gFirmware.Mnp)) != EFI_SUCCESS) {
    return false;
  }
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  Config.ProtocolTypeFilter = 0x0800;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableMulticastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  if (gFirmware.Mnp->Configure(gFirmware.Mnp, &Config) != EFI_SUCCESS) return false;
  if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FirmwareRxNotify, nullptr, &gFirmware.Token.Event) !=
      EFI_SUCCESS) {
    return false;
  }
  gFirmware.Wire->Template = PeerFrame(kUdpPayload + 8, 1);
  std::memcpy(gFirmware.Wire->Template.data(), kBareStationMac.data(), 6);
  return gFirmware.Mnp->Receive(gFirmware.Mnp, &gFirmware.Token) == EFI_SUCCESS;
}

void BM_FirmwareReceive(benchmark::State &State) {
  UINT64 Before = gFirmware.Completed;
  for (auto _ : State) {
    gFirmware.Wire->Pending = kBatch;
    gFirmware.Mnp->Poll(gFirmware.Mnp);
  }
  UINT64 Completed = gFirmware.Completed - Before;
  if (Completed != static_cast<UINT64>(State.iterations()) * kBatch || gFirmware.Failed != 0) {
    State.SkipWithError("a frame was not delivered");
  }
  State.SetItemsProcessed(static_cast<int64_t>(Completed));
}

// lwIP's receive ring: one slot a frame of a batch, each holding the
// peer's frame as the NIC wrote it.
struct LwipRing {
  std::vector<HostFrame> Frames;
  std::vector<uint8_t *> Slots;
  LwipRing() : Frames(kBatch, PeerFrame(kUdpPayload + 8, 1)) {
    for (HostFrame &F : Frames) Slots.push_back(F.data());
  }
};

UINT64 LwipReceiveBatch(LwipRing &Ring) {
  return LwipReceiveFrames(Ring.Slots.data(), Ring.Frames[0].size(), kBatch, kUdpPayload);
}

void BM_LwipReceive(benchmark::State &State) {
  LwipRing Ring;
  UINT64 Received = 0;
  for (auto _ : State) {
    Received += LwipReceiveBatch(Ring);
  }
  if (Received != static_cast<UINT64>(State.iterations()) * kBatch) State.SkipWithError("a datagram was not delivered");
  State.SetItemsProcessed(static_cast<int64_t>(Received));
}

struct TxCounter {
  EFI_IP4_COMPLETION_TOKEN Token{};
  UINT64 Completed = 0;
};

VOID EFIAPI TxCounterNotify(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<TxCounter *>(Context);
  if (C->Token.Status == EFI_SUCCESS) C->Completed++;
}

std::vector<UINT8> &BigPayload() {
  static std::vector<UINT8> Bytes = [] {
    std::vector<UINT8> B(kBigPayload);
    for (UINT32 I = 0; I < kBigPayload; I++) B[I] = static_cast<UINT8>(I * 13 + (I >> 8));
    return B;
  }();
  return Bytes;
}

constexpr UINT64 kFramesPerBig = (kBigPayload + 1479) / 1480;

void BM_QuadnetTransmit(benchmark::State &State) {
  TxCounter Tx;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxCounterNotify, &Tx, &Tx.Token.Event);
  EFI_IP4_TRANSMIT_DATA Data{};
  Data.DestinationAddress = Ip4AddressFromHost(kPeer);
  Data.TotalDataLength = kBigPayload;
  Data.FragmentCount = 1;
  Data.FragmentTable[0].FragmentBuffer = BigPayload().data();
  Data.FragmentTable[0].FragmentLength = kBigPayload;
  Tx.Token.Packet.TxData = &Data;
  // One datagram first, which waits for the peer's ARP answer.
  gRig.Child->Transmit(gRig.Child, &Tx.Token);
  HostClockAdvance(5 * 10000);
  Tx.Completed = 0;
  UINT64 SentBefore = gRig.Wire->Sent;
  UINT64 Refused = 0;
  for (auto _ : State) {
    if (gRig.Child->Transmit(gRig.Child, &Tx.Token) != EFI_SUCCESS) Refused++;
    // The poll completes the link's tokens, and with the last of them the
    // datagram's.
    PollRig();
  }
  UINT64 Frames = gRig.Wire->Sent - SentBefore;
  if (Refused != 0 || Tx.Completed != static_cast<UINT64>(State.iterations()) ||
      Frames != Tx.Completed * kFramesPerBig) {
    State.SkipWithError("a datagram did not go out whole");
  }
  gBS->CloseEvent(Tx.Token.Event);
  State.SetItemsProcessed(static_cast<int64_t>(Tx.Completed));
  State.counters["frames"] = static_cast<double>(Frames) / static_cast<double>(Tx.Completed ? Tx.Completed : 1);
}

void BM_LwipTransmit(benchmark::State &State) {
  UINT64 Frames = 0;
  for (auto _ : State) {
    Frames += LwipTransmit(BigPayload().data(), kBigPayload);
  }
  if (Frames != static_cast<UINT64>(State.iterations()) * kFramesPerBig)
    State.SkipWithError("a datagram did not go out whole");
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
  State.counters["frames"] = static_cast<double>(Frames) / static_cast<double>(State.iterations());
}

BENCHMARK(BM_QuadnetReceive);
BENCHMARK(BM_FirmwareReceive);
BENCHMARK(BM_LwipReceive);
BENCHMARK(BM_QuadnetTransmit);
BENCHMARK(BM_LwipTransmit);

IP4_SERVICE_CONTEXT *RigService() { return Ip4ServiceFromBinding(gRig.Binding); }

size_t OpenDatagrams() {
  size_t Count = 0;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &RigService()->ReassemblyTable.AgeList) { Count++; }
  return Count;
}

// Frames of the sequence through the controller, no more per poll than its
// receive queue takes.
void FeedSequence(std::vector<HostFrame> Frames, UINT16 IdFrom, UINT64 Count,
                  const std::function<void()> &AfterPoll = nullptr) {
  gRig.Wire->Sequence = std::move(Frames);
  gRig.Wire->IdFrom = IdFrom;
  gRig.Wire->Received = 0;
  for (UINT64 Done = 0; Done < Count; Done += kBatch) {
    gRig.Wire->Pending = static_cast<unsigned>(std::min<UINT64>(kBatch, Count - Done));
    PollRig();
    if (AfterPoll) AfterPoll();
  }
  gRig.Wire->Sequence.clear();
}

// Entries live 120 ticks of the service's timer.
void AgeOutReassembly() { HostClockAdvance(130ull * 1000 * 10000); }

constexpr UINT32 kTinyFragment = 8;        // the least data a first fragment carries
constexpr UINT16 kBackgroundIds = 0x8000;  // identifications of the open datagrams

// Datagrams of two fragments (1480 bytes with More Fragments, then 32
// bytes) completed and delivered one after the other, while Open - 1
// datagrams wait for their missing pieces: the cost of a fragment must
// not grow with the datagrams open beside it.
void BM_QuadnetFragment(benchmark::State &State) {
  const UINT64 Open = static_cast<UINT64>(State.range(0));
  FeedSequence({PeerFrame(kTinyFragment, 0, 0x2000)}, kBackgroundIds, Open - 1);
  if (OpenDatagrams() != Open - 1) {
    State.SkipWithError("the open datagrams were not all held");
    AgeOutReassembly();
    return;
  }
  RxCounter Rx;
  Rx.Expected = 1480 + 32;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxCounterNotify, &Rx, &Rx.Token.Event);
  gRig.Child->Receive(gRig.Child, &Rx.Token);
  gRig.Wire->Sequence = {PeerFrame(1480, 0, 0x2000), PeerFrame(32, 0, 1480 / 8)};
  gRig.Wire->IdFrom = 1;
  gRig.Wire->IdSpan = kBackgroundIds - 1;
  gRig.Wire->Received = 0;
  for (auto _ : State) {
    gRig.Wire->Pending = kBatch;
    PollRig();
  }
  gRig.Wire->Sequence.clear();
  gRig.Wire->IdSpan = 0x10000;
  if (Rx.Completed != static_cast<UINT64>(State.iterations()) * kBatch / 2 || Rx.Failed != 0 ||
      OpenDatagrams() != Open - 1) {
    State.SkipWithError("a datagram was not delivered, or an open one was lost");
  }
  Rx.Repost = false;
  gRig.Child->Cancel(gRig.Child, &Rx.Token);
  gBS->CloseEvent(Rx.Token.Event);
  AgeOutReassembly();
  State.SetItemsProcessed(static_cast<int64_t>(Rx.Completed * 2));
}

// Tiny first fragments with distinct identifications, none ever completed:
// the table is full before the timing starts, so every fragment evicts.
void BM_QuadnetFirstFragmentFlood(benchmark::State &State) {
  const UINT64 Fill = IP4_REASSEMBLY_MAX_ENTRIES + 1000;
  FeedSequence({PeerFrame(kTinyFragment, 0, 0x2000)}, 0, Fill);
  gRig.Wire->Sequence = {PeerFrame(kTinyFragment, 0, 0x2000)};
  gRig.Wire->IdFrom = static_cast<UINT16>(Fill);
  gRig.Wire->Received = 0;
  UINT64 RxFramesBefore = HostNetworkGetStats(gRig.Controller).RxFrames;
  for (auto _ : State) {
    gRig.Wire->Pending = kBatch;
    PollRig();
  }
  gRig.Wire->Sequence.clear();
  UINT64 Fragments = HostNetworkGetStats(gRig.Controller).RxFrames - RxFramesBefore;
  if (Fragments != static_cast<UINT64>(State.iterations()) * kBatch ||
      RigService()->ReassemblyTable.Size > IP4_REASSEMBLY_MEMORY_LIMIT) {
    State.SkipWithError("a fragment was not taken, or the bound was passed");
  }
  AgeOutReassembly();
  State.SetItemsProcessed(static_cast<int64_t>(Fragments));
}

void BM_LwipFirstFragmentFlood(benchmark::State &State) {
  HostFrame Frame = PeerFrame(kTinyFragment, 0, 0x2000);
  UINT16 Id = 0;
  for (auto _ : State) {
    LwipReceiveFirstFragments(Frame.data() + 14, Frame.size() - 14, kBatch, Id);
    Id = static_cast<UINT16>(Id + kBatch);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * kBatch);
}

// Thousands of open datagrams make these sensitive to what else shares the
// processor's caches: the median of a few runs stands.
BENCHMARK(BM_QuadnetFragment)->Arg(1)->Arg(1000)->Arg(2500)->Repetitions(5);
BENCHMARK(BM_QuadnetFirstFragmentFlood)->Repetitions(5);
BENCHMARK(BM_LwipFirstFragmentFlood)->Repetitions(5);

// Pool the driver holds for Count things, each made by Make, released by
// Release, measured between the two.
struct PoolFigure {
  double Bytes = 0;
  double Allocations = 0;
};

PoolFigure PerQueuedDatagram(unsigned Count) {
  HostClockAdvance(5 * 10000);
  HostPoolStats Before = HostPoolOutstanding();
  gRig.Wire->Template = PeerFrame(kUdpPayload + 8, 1);
  gRig.Wire->Pending = Count;
  PollRig();
  HostPoolStats After = HostPoolOutstanding();
  // Reconfiguring drops what the child had queued.
  gRig.Child->Configure(gRig.Child, nullptr);
  EFI_IP4_CONFIG_DATA Config = ChildConfig();
  gRig.Child->Configure(gRig.Child, &Config);
  return {static_cast<double>(After.Bytes - Before.Bytes) / Count,
          static_cast<double>(After.Count - Before.Count) / Count};
}

// Fragments of 1480 bytes that never complete their datagrams: Count
// datagrams with one fragment each (the entry's share included), then Count
// further fragments of one datagram.
void PerFragmentUnderReassembly(unsigned Count, PoolFigure *First, PoolFigure *Further) {
  auto Feed = [](UINT16 Id, UINT16 Fragment) {
    gRig.Wire->Template = PeerFrame(1480, Id, Fragment);
    gRig.Wire->Pending = 1;
    PollRig();
  };
  HostPoolStats Before = HostPoolOutstanding();
  for (unsigned I = 0; I < Count; I++) Feed(static_cast<UINT16>(0x4000 + I), 0x2000);
  HostPoolStats Middle = HostPoolOutstanding();
  for (unsigned I = 1; I <= Count; I++) Feed(0x4000, static_cast<UINT16>(0x2000 | I * 185));
  HostPoolStats After = HostPoolOutstanding();
  *First = {static_cast<double>(Middle.Bytes - Before.Bytes) / Count,
            static_cast<double>(Middle.Count - Before.Count) / Count};
  *Further = {static_cast<double>(After.Bytes - Middle.Bytes) / Count,
              static_cast<double>(After.Count - Middle.Count) / Count};
  // The entries live 120 ticks of the service's timer.
  HostClockAdvance(130ull * 1000 * 10000);
}

// What reassembly holds at its peak while Count first fragments of Payload
// bytes with distinct identifications arrive, and what is left once the
// entries have aged out.
struct FloodFigure {
  UINTN PeakCharged = 0;  // bytes the table charged
  UINTN PeakPool = 0;     // pool held, the MNP buffers of the frames kept included
  INTN PoolLeft = 0;      // pool still held after aging
};

FloodFigure FirstFragmentFlood(UINT64 Count, UINT32 Payload) {
  HostClockAdvance(5 * 10000);
  FloodFigure F;
  HostPoolStats Before = HostPoolOutstanding();
  HostFrame Frame = PeerFrame(Payload, 0, 0x2000);
  FeedSequence({Frame}, 0, Count, [&] {
    F.PeakCharged = std::max(F.PeakCharged, RigService()->ReassemblyTable.Size);
    F.PeakPool = std::max(F.PeakPool, HostPoolOutstanding().Bytes - Before.Bytes);
  });
  AgeOutReassembly();
  F.PoolLeft = static_cast<INTN>(HostPoolOutstanding().Bytes) - static_cast<INTN>(Before.Bytes);
  return F;
}

PoolFigure PerChild(unsigned Count) {
  HostPoolStats Before = HostPoolOutstanding();
  std::vector<EFI_HANDLE> Handles(Count, nullptr);
  for (EFI_HANDLE &Handle : Handles) {
    gRig.Binding->CreateChild(gRig.Binding, &Handle);
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    gBS->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4));
    EFI_IP4_CONFIG_DATA Config = ChildConfig();
    Ip4->Configure(Ip4, &Config);
  }
  HostPoolStats After = HostPoolOutstanding();
  for (EFI_HANDLE Handle : Handles) gRig.Binding->DestroyChild(gRig.Binding, Handle);
  return {static_cast<double>(After.Bytes - Before.Bytes) / Count,
          static_cast<double>(After.Count - Before.Count) / Count};
}

enum class LOOP { Driver, Firmware, Lwip };

// Batches of kBatch datagrams received by one side; returns the datagrams
// its upper layer took.
UINT64 ReceiveBatches(LOOP Loop, UINT64 Batches, RxCounter &Rx, LwipRing &Ring) {
  UINT64 Before = Loop == LOOP::Driver ? Rx.Completed : gFirmware.Completed;
  UINT64 Lwip = 0;
  for (UINT64 Batch = 0; Batch < Batches; Batch++) {
    if (Loop == LOOP::Lwip) {
      Lwip += LwipReceiveBatch(Ring);
      continue;
    }
    std::shared_ptr<BenchWire> &Wire = Loop == LOOP::Driver ? gRig.Wire : gFirmware.Wire;
    Wire->Pending = kBatch;
    if (Loop == LOOP::Driver)
      PollRig();
    else
      gFirmware.Mnp->Poll(gFirmware.Mnp);
  }
  if (Loop == LOOP::Lwip) return Lwip;
  return (Loop == LOOP::Driver ? Rx.Completed : gFirmware.Completed) - Before;
}

// The measured datagrams, under a name of their own for callgrind's
// --toggle-collect.
[[gnu::noinline]] UINT64 MeasuredLoop(LOOP Loop, UINT64 Batches, RxCounter &Rx, LwipRing &Ring) {
  return ReceiveBatches(Loop, Batches, Rx, Ring);
}

// The --loop mode: a warm-up, then the measured datagrams.
int RunLoop(LOOP Loop, UINT64 Datagrams) {
  RxCounter Rx;
  LwipRing Ring;
  if (Loop == LOOP::Driver) {
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxCounterNotify, &Rx, &Rx.Token.Event);
    gRig.Wire->Template = PeerFrame(kUdpPayload + 8, 1);
    gRig.Child->Receive(gRig.Child, &Rx.Token);
  }
  UINT64 Batches = (Datagrams + kBatch - 1) / kBatch;
  UINT64 WarmUp = ReceiveBatches(Loop, 16, Rx, Ring);
  UINT64 Taken = MeasuredLoop(Loop, Batches, Rx, Ring);
  bool Whole = WarmUp == 16 * kBatch && Taken == Batches * kBatch && Rx.Failed == 0 && gFirmware.Failed == 0;
  if (Loop == LOOP::Driver) {
    Rx.Repost = false;
    gRig.Child->Cancel(gRig.Child, &Rx.Token);
    gBS->CloseEvent(Rx.Token.Event);
  }
  std::printf("datagrams %llu\n", static_cast<unsigned long long>(Taken));
  return Whole ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Repetitions of different benchmarks take turns, so that a burst of
  // other work on the machine falls on them alike; a flag given on the
  // command line still decides.
  const char *LoopName = nullptr;
  UINT64 Datagrams = 20000;
  std::vector<char *> Rest;
  for (int I = 0; I < argc; I++) {
    std::string Arg = argv[I];
    if (Arg.rfind("--loop=", 0) == 0) {
      LoopName = argv[I] + 7;
    } else if (Arg.rfind("--datagrams=", 0) == 0) {
      Datagrams = std::strtoull(argv[I] + 12, nullptr, 10);
    } else {
      Rest.push_back(argv[I]);
    }
  }
  argc = static_cast<int>(Rest.size());
  std::vector<char *> Args;
  if (!BenchInitialize(&argc, Rest.data(), 9, &Args)) return 1;
  if (!LwipStart()) {
    std::fprintf(stderr, "lwIP did not start\n");
    return 1;
  }
  // A profiler may hold the usual range of the simulated memory; the
  // next one down serves as well.
  HostFirmwareOptions Options;
  EFI_SYSTEM_TABLE *System = HostFirmwareStart(Options);
  if (System == nullptr) {
    Options.MemoryBase = 0x10000000;
    System = HostFirmwareStart(Options);
  }
  if (System == nullptr || !RigStart() || !FirmwareRigStart()) {
    std::fprintf(stderr, "the driver did not start on the simulated controller\n");
    return 1;
  }
  if (LoopName != nullptr) {
    const std::string Name = LoopName;
    if (Name != "driver" && Name != "firmware" && Name != "lwip") {
      std::fprintf(stderr, "--loop takes driver, firmware or lwip\n");
      return 1;
    }
    return RunLoop(Name == "driver" ? LOOP::Driver : Name == "firmware" ? LOOP::Firmware : LOOP::Lwip, Datagrams);
  }
  FigureReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  PoolFigure Queued = PerQueuedDatagram(16);
  PoolFigure FirstFragment, FurtherFragment;
  PerFragmentUnderReassembly(16, &FirstFragment, &FurtherFragment);
  PoolFigure Child = PerChild(16);
  constexpr UINT64 kFlood = 20000;
  FloodFigure TinyFlood = FirstFragmentFlood(kFlood, kTinyFragment);
  FloodFigure FullFlood = FirstFragmentFlood(kFlood, 1480);

  gRig.Binding->DestroyChild(gRig.Binding, gRig.ChildHandle);
  gFirmware.Repost = false;
  gFirmware.Mnp->Cancel(gFirmware.Mnp, &gFirmware.Token);
  gBS->CloseEvent(gFirmware.Token.Event);
  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding = nullptr;
  if (gBS->HandleProtocol(gFirmware.Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                          reinterpret_cast<VOID **>(&MnpBinding)) == EFI_SUCCESS)
    MnpBinding->DestroyChild(MnpBinding, gFirmware.ChildHandle);
  NetStackHostUnload(&gRig.Images);
  HostNetworkRemoveAll();
  HostFirmwareStop();

  // The driver's own time: its loop less the same loop without it.
  const std::vector<double> &Driver = Reporter.NsPerItem("BM_QuadnetReceive");
  const std::vector<double> &Firmware = Reporter.NsPerItem("BM_FirmwareReceive");
  std::vector<double> Own;
  for (size_t I = 0; I < Driver.size() && I < Firmware.size(); I++) Own.push_back(Driver[I] - Firmware[I]);
  FigureReporter::PrintRatio("Receive datagrams, driver alone, peer lwIP",
                             FigureReporter::RatioOf(Own, Reporter.NsPerItem("BM_LwipReceive")));
  Reporter.PrintRatio("Receive datagrams, driver with firmware, peer lwIP", "BM_QuadnetReceive", "BM_LwipReceive");
  Reporter.PrintRatio("Transmit datagrams, driver with firmware, peer lwIP", "BM_QuadnetTransmit", "BM_LwipTransmit");
  Reporter.PrintRatio("FirstFragmentFlood fragments, peer lwIP", "BM_QuadnetFirstFragmentFlood",
                      "BM_LwipFirstFragmentFlood");
  Spread Alone = SpreadOf(Own);
  Spread Apart = Reporter.NsPerItemSpread("BM_FirmwareReceive");
  Spread Lwip = Reporter.NsPerItemSpread("BM_LwipReceive");
  if (Alone.Valid() && Apart.Valid() && Lwip.Valid()) {
    std::printf(
        "receive per datagram (median): driver %.0f ns, simulated controller and MNP apart %.0f ns, "
        "lwIP %.0f ns\n",
        Alone.Median, Apart.Median, Lwip.Median);
  }
  double PerFragment[3] = {};
  const int OpenCounts[3] = {1, 1000, 2500};
  for (int I = 0; I < 3; I++) {
    PerFragment[I] = Reporter.NsPerItemSpread("BM_QuadnetFragment/" + std::to_string(OpenCounts[I])).Median;
  }
  std::printf("reassembly per fragment with 1, 1000, 2500 datagrams open  %.0f, %.0f, %.0f ns (median)\n",
              PerFragment[0], PerFragment[1], PerFragment[2]);
  // The datagrams open beside it should not slow a fragment down: 1.00 is
  // a cost that does not grow.
  Reporter.PrintRatio("reassembly per fragment, 2500 open, peer 1 open", "BM_QuadnetFragment/2500",
                      "BM_QuadnetFragment/1");
  for (const auto &[Name, F] : {std::pair<const char *, FloodFigure>{"8-byte", TinyFlood}, {"1480-byte", FullFlood}}) {
    std::printf(
        "reassembly peak under %llu %s first fragments: %.1f KiB charged (bound %u KiB), %.1f KiB pool "
        "with the frames' MNP buffers; after aging %+lld bytes pool\n",
        static_cast<unsigned long long>(kFlood), Name, F.PeakCharged / 1024.0, IP4_REASSEMBLY_MEMORY_LIMIT / 1024u,
        F.PeakPool / 1024.0, static_cast<long long>(F.PoolLeft));
  }
  std::printf("pool per queued datagram (1472-byte UDP)   %7.1f bytes in %.1f allocations\n", Queued.Bytes,
              Queued.Allocations);
  std::printf("pool per first fragment under reassembly   %7.1f bytes in %.1f allocations\n", FirstFragment.Bytes,
              FirstFragment.Allocations);
  std::printf("pool per further fragment under reassembly %7.1f bytes in %.1f allocations\n", FurtherFragment.Bytes,
              FurtherFragment.Allocations);
  std::printf("pool per configured child                  %7.1f bytes in %.1f allocations\n", Child.Bytes,
              Child.Allocations);
  return Reporter.Failed ? 1 : 0;
}
