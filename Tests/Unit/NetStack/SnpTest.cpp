// The simulated NIC's Simple Network Protocol: its state machine, the
// receive filter, header filling on transmit, buffer recycling and the
// bounded receive queue.
#include "NetStackFixture.h"

namespace {

// S is fetched while the interface is still stopped. Tests other than the state machine call Up
// first, then set receive filters, put frames on the wire with Inject and read them back through
// Receive or Drain; sent frames are collected from the wire.
class SnpTest : public NetStackTest {
 protected:
  void SetUp() override {
    NetStackTest::SetUp();
    S = Snp();
  }
  void Up() {
    // Start must come first: on a stopped interface Initialize returns EFI_NOT_STARTED. The zeros
    // passed to Initialize ask for no extra receive or transmit buffer space.
    ASSERT_EQ(S->Start(S), EFI_SUCCESS);
    ASSERT_EQ(S->Initialize(S, 0, 0), EFI_SUCCESS);
  }
  // What Receive delivers now, one frame a call.
  std::vector<HostFrame> Drain() {
    std::vector<HostFrame> Out;
    for (;;) {
      UINT8 Buffer[1600];
      // Receive overwrites Size with the frame's length, so it is set again on each round. 1600
      // bytes hold the largest frame, 14 + 1500 = 1514, so a full-sized frame does not end the
      // loop early as too large.
      UINTN Size = sizeof(Buffer);
      if (S->Receive(S, nullptr, &Size, Buffer, nullptr, nullptr, nullptr) != EFI_SUCCESS) break;
      Out.emplace_back(Buffer, Buffer + Size);
    }
    return Out;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *S = nullptr;
};

// Two errors tell the states apart: a call that needs more than a stopped interface gets
// EFI_NOT_STARTED, while one that needs an initialized interface gets EFI_DEVICE_ERROR once it is
// merely started.
TEST_F(SnpTest, StateMachine) {
  EXPECT_EQ(S->Mode->State, EfiSimpleNetworkStopped);
  UINT8 Frame[60] = {};
  // Members that need an initialized interface, in each state before that.
  EXPECT_EQ(S->Transmit(S, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(S->Initialize(S, 0, 0), EFI_NOT_STARTED);
  EXPECT_EQ(S->Stop(S), EFI_NOT_STARTED);
  EXPECT_EQ(S->Start(S), EFI_SUCCESS);
  EXPECT_EQ(S->Start(S), EFI_ALREADY_STARTED);
  EXPECT_EQ(S->Transmit(S, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(S->Shutdown(S), EFI_DEVICE_ERROR);
  EXPECT_EQ(S->Initialize(S, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(S->Mode->State, EfiSimpleNetworkInitialized);
  // An initialized interface can't be stopped directly. Shutdown first takes it back to started,
  // and only then does Stop succeed.
  EXPECT_EQ(S->Stop(S), EFI_DEVICE_ERROR);
  EXPECT_EQ(S->Reset(S, FALSE), EFI_SUCCESS);
  EXPECT_EQ(S->Shutdown(S), EFI_SUCCESS);
  EXPECT_EQ(S->Mode->State, EfiSimpleNetworkStarted);
  EXPECT_EQ(S->Stop(S), EFI_SUCCESS);
  EXPECT_EQ(S->Mode->MaxPacketSize, 1500u);
  EXPECT_EQ(S->Mode->MediaHeaderSize, 14u);
}

TEST_F(SnpTest, ReceiveFiltersDecideWhatArrives) {
  Up();
  // The low bit of the first byte marks a group address; 0x01 has it, while the 0x02 of the
  // station addresses does not.
  const HostMac Group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  const HostMac OtherGroup = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
  const HostMac Other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};
  struct Case {
    UINT32 Filters;
    bool List;
    // Delivered: to the station, broadcast, the listed group, another group, another station.
    bool Expect[5];
  } Cases[] = {
      {0, false, {false, false, false, false, false}},
      {EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, false, {true, false, false, false, false}},
      {EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, false, {false, true, false, false, false}},
      {EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, true, {false, false, true, false, false}},
      {EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, false, {false, false, true, true, false}},
      {EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, false, {true, true, true, true, true}},
  };
  for (const Case &C : Cases) {
    EFI_MAC_ADDRESS List{};
    std::copy(Group.begin(), Group.end(), List.Addr);
    UINT32 All = S->Mode->ReceiveFilterMask;
    // The disable mask is every supported filter the case does not enable, so nothing carries over
    // from the case before. The multicast list is either reset or replaced by the single entry
    // Group, which is what separates Group from OtherGroup in the plain multicast case.
    ASSERT_EQ(S->ReceiveFilters(S, C.Filters, All & ~C.Filters, !C.List, C.List ? 1 : 0, C.List ? &List : nullptr),
              EFI_SUCCESS);
    const HostMac *Dst[] = {&kStationMac, &kBroadcastMac, &Group, &OtherGroup, &Other};
    for (const HostMac *D : Dst) Wire->Inject(EtherFrame(*D, kPeerMac, 0x0800, Bytes(46, 0)));
    std::vector<HostFrame> Got = Drain();
    size_t At = 0;
    for (int I = 0; I < 5; ++I) {
      if (!C.Expect[I]) continue;
      ASSERT_LT(At, Got.size()) << "filters " << C.Filters << " frame " << I;
      // A frame starts with its destination address, so comparing the first six bytes identifies
      // which of the five it is.
      EXPECT_TRUE(std::equal(Dst[I]->begin(), Dst[I]->end(), Got[At].begin())) << "filters " << C.Filters;
      ++At;
    }
    // Anything left over is a frame the filter should have held back.
    EXPECT_EQ(At, Got.size()) << "filters " << C.Filters;
  }
  EFI_MAC_ADDRESS Unicast{};
  // A zeroed address has no group bit, so it is refused as a multicast list entry.
  EXPECT_EQ(S->ReceiveFilters(S, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, &Unicast), EFI_INVALID_PARAMETER);
}

TEST_F(SnpTest, TransmitFillsTheHeaderAndRecyclesThroughGetStatus) {
  Up();
  UINT8 Frame[14 + 46] = {};
  // Only the payload is filled in. The 14 header bytes stay zero, so a correct header on the wire
  // must come from the NIC.
  for (size_t I = 14; I < sizeof(Frame); ++I) Frame[I] = static_cast<UINT8>(I);
  EFI_MAC_ADDRESS Dst{};
  std::copy(kPeerMac.begin(), kPeerMac.end(), Dst.Addr);
  UINT16 Protocol = 0x0806;
  // A nonzero header size asks the NIC to build the header. That needs a destination, missing
  // here, and a size equal to the media header's 14 bytes, which the next call breaks with 10.
  EXPECT_EQ(S->Transmit(S, 14, sizeof(Frame), Frame, nullptr, nullptr, &Protocol), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->Transmit(S, 10, sizeof(Frame), Frame, nullptr, &Dst, &Protocol), EFI_INVALID_PARAMETER);
  // The source is null, so the NIC uses its own address, as the comparison with kStationMac below
  // shows.
  ASSERT_EQ(S->Transmit(S, 14, sizeof(Frame), Frame, nullptr, &Dst, &Protocol), EFI_SUCCESS);
  std::vector<HostFrame> Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0], EtherFrame(kPeerMac, kStationMac, 0x0806, std::vector<UINT8>(Frame + 14, Frame + 60)));

  UINT32 Interrupts = 0;
  VOID *Recycled = nullptr;
  ASSERT_EQ(S->GetStatus(S, &Interrupts, &Recycled), EFI_SUCCESS);
  EXPECT_NE(Interrupts & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT, 0u);
  // The NIC hands back the caller's own pointer, which tells the caller that this buffer may be
  // reused.
  EXPECT_EQ(Recycled, Frame);
  // Each sent buffer is reported once; with none outstanding the result is null. It also means the
  // ring is empty when the loop below starts counting.
  ASSERT_EQ(S->GetStatus(S, &Interrupts, &Recycled), EFI_SUCCESS);
  EXPECT_EQ(Recycled, nullptr);

  // Buffers not taken back fill the ring until the NIC refuses more.
  int Accepted = 0;
  // Header size 0 sends the frame as it stands, so no addresses are needed. The bound of 1000 ends
  // the loop if the NIC never refuses.
  while (S->Transmit(S, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr) == EFI_SUCCESS && Accepted < 1000)
    ++Accepted;
  EXPECT_EQ(Accepted, 64);
  // One GetStatus takes back one buffer and so frees one of the 64 places, just enough for the
  // transmit that follows.
  ASSERT_EQ(S->GetStatus(S, nullptr, &Recycled), EFI_SUCCESS);
  EXPECT_EQ(S->Transmit(S, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(SnpTest, ReceiveIsOneFrameACallFromABoundedQueue) {
  Up();
  ASSERT_EQ(S->ReceiveFilters(S, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, TRUE, 0, nullptr), EFI_SUCCESS);
  UINT8 Buffer[1600];
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(S->Receive(S, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_NOT_READY);
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(100, 3)));
  // With too little room the NIC reports the size it needs, 14 + 100 = 114, and keeps the frame
  // queued; the second Receive, with Size restored, gets the same frame.
  Size = 10;
  EXPECT_EQ(S->Receive(S, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 114u);
  UINTN Header = 0;
  EFI_MAC_ADDRESS Src{}, Dst{};
  UINT16 Protocol = 0;
  Size = sizeof(Buffer);
  ASSERT_EQ(S->Receive(S, &Header, &Size, Buffer, &Src, &Dst, &Protocol), EFI_SUCCESS);
  EXPECT_EQ(Header, 14u);
  EXPECT_EQ(Size, 114u);
  EXPECT_EQ(Protocol, 0x0800);
  EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), Src.Addr));
  EXPECT_TRUE(std::equal(kStationMac.begin(), kStationMac.end(), Dst.Addr));

  // The NIC's ring takes what the poll finds; the rest is dropped and counted.
  for (int I = 0; I < 200; ++I) Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(46, 0)));
  // One poll moves the frames from the wire into the ring before any Receive makes room. The ring
  // holds 128, so 200 - 128 = 72 are dropped, and both sets of statistics must say so.
  HostNetworkPoll(Nic);
  EXPECT_EQ(Drain().size(), 128u);
  EFI_NETWORK_STATISTICS Stats{};
  UINTN StatsSize = sizeof(Stats);
  ASSERT_EQ(S->Statistics(S, FALSE, &StatsSize, &Stats), EFI_SUCCESS);
  EXPECT_EQ(Stats.RxDroppedFrames, 72u);
  EXPECT_EQ(HostNetworkGetStats(Nic).RxQueueDrops, 72u);
}

TEST_F(SnpTest, WaitForPacketSignalsWhenAFrameWaits) {
  Up();
  ASSERT_EQ(S->ReceiveFilters(S, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, TRUE, 0, nullptr), EFI_SUCCESS);
  // No time passes between these checks: checking the event is itself enough to find the injected
  // frame, without a Run.
  EXPECT_EQ(gBS->CheckEvent(S->WaitForPacket), EFI_NOT_READY);
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(46, 0)));
  EXPECT_EQ(gBS->CheckEvent(S->WaitForPacket), EFI_SUCCESS);
}

}  // namespace

namespace {

// Controllers are independent: each NIC sees its own wire only, and one
// removed takes its protocols with it while the other carries on.
TEST_F(SnpTest, ControllersAreIndependentAndRemovable) {
  Up();
  ASSERT_EQ(S->ReceiveFilters(S, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, TRUE, 0, nullptr), EFI_SUCCESS);
  // The second NIC has kPeerMac as its own address, so the frames injected below are addressed to
  // it and not to Nic.
  auto Second = std::make_shared<MemoryWire>(kPeerMac);
  EFI_HANDLE Other = nullptr;
  ASSERT_EQ(HostNetworkAddController(Second, &Other), EFI_SUCCESS);
  ASSERT_NE(Other, Nic);
  Second->Inject(EtherFrame(kPeerMac, kStationMac, 0x0800, Bytes(46, 1)));
  // Nobody calls Receive on the second NIC, so its timer has to fetch the frame. Its interface was
  // never started either, yet the frame is counted.
  Run(2);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(HostNetworkGetStats(Other).RxFrames, 1u);

  // S belongs to the removed controller and must not be used after this. The second controller is
  // left for HostNetworkRemoveAll in TearDown.
  ASSERT_EQ(HostNetworkRemoveController(Nic), EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_NE(gBS->HandleProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, &Interface), EFI_SUCCESS);
  // A handle already removed is reported as not found, so removing twice does no harm.
  EXPECT_EQ(HostNetworkRemoveController(Nic), EFI_NOT_FOUND);
  Second->Inject(EtherFrame(kPeerMac, kStationMac, 0x0800, Bytes(46, 1)));
  Run(2);
  EXPECT_EQ(HostNetworkGetStats(Other).RxFrames, 2u);
}

// A controller left by a firmware that stopped is forgotten, with a word,
// when the next firmware adds one.
TEST_F(SnpTest, ControllersLeftByAStoppedFirmwareAreForgotten) {
  // The firmware stops without HostNetworkRemoveAll, which leaves the fixture's first controller
  // registered.
  HostFirmwareStop();
  StartFirmware();
  ASSERT_NE(St, nullptr);
  testing::internal::CaptureStderr();
  // Wire and Nic are replaced by the new firmware's, so Run and TearDown work on live objects. S
  // still points into the old firmware and stays unused.
  Wire = std::make_shared<MemoryWire>(kPeerMac);
  ASSERT_EQ(HostNetworkAddController(Wire, &Nic), EFI_SUCCESS);
  // The message names the call that was left out, and the test looks for that name only.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HostNetworkRemoveAll"), std::string::npos);
  Wire->Inject(EtherFrame(kPeerMac, kStationMac, 0x88b5, Bytes(46, 0)));
  Run(2);
  EXPECT_EQ(HostNetworkGetStats(Nic).RxFrames, 1u);
}

}  // namespace
