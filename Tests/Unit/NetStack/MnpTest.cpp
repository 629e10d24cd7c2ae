// The MNP driver against the simulated NIC: binding, per-child filters and
// queues, transmit tokens and recycling, cancel and receive-buffer lifetime.
#include "NetStackFixture.h"

#include <algorithm>

namespace {

// Builds a child configuration from the EtherType to accept (0 matches every type) and the four
// receive switches. The value-initialised struct leaves both queue timeouts at zero, so nothing
// ages out of a queue unless a test sets a timeout itself.
EFI_MANAGED_NETWORK_CONFIG_DATA Config(UINT16 Type, bool Unicast, bool Broadcast, bool Multicast, bool Promiscuous) {
  EFI_MANAGED_NETWORK_CONFIG_DATA C{};
  C.ProtocolTypeFilter = Type;
  C.EnableUnicastReceive = Unicast;
  C.EnableBroadcastReceive = Broadcast;
  C.EnableMulticastReceive = Multicast;
  C.EnablePromiscuousReceive = Promiscuous;
  C.FlushQueuesOnReset = TRUE;
  return C;
}

// Each test starts with MNP already bound to the NIC and no children. Tests that must alter the
// NIC before MNP sees it cannot use this fixture, because SetUp has connected by then.
class MnpTest : public NetStackTest {
 protected:
  void SetUp() override {
    NetStackTest::SetUp();
    LoadMnp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // driver that did not bind.
    ASSERT_EQ(Connect(), EFI_SUCCESS);
  }
  // Creates an unconfigured child. The handle is passed out just for callers that later destroy
  // the child, since destruction goes by handle and not by protocol pointer.
  EFI_MANAGED_NETWORK_PROTOCOL *Child(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE H = nullptr;
    auto *P = NewChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                     gEfiManagedNetworkProtocolGuid, &H);
    if (Handle) *Handle = H;
    return P;
  }
  MNP_SERVICE *Service() { return MnpServiceOfController(Nic); }
  // Receives every queued frame of a child, recycling each.
  std::vector<std::vector<UINT8>> Take(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, size_t Max = 1000) {
    // Submits one fresh token per frame and relies on Receive completing a token at once when a
    // frame is already queued. An unsignalled token therefore means the queue is empty. Call Run
    // first, or injected frames may not have reached the queue yet.
    std::vector<std::vector<UINT8>> Out;
    while (Out.size() < Max) {
      CountedToken T;
      if (Mnp->Receive(Mnp, &T.Token) != EFI_SUCCESS) break;
      if (T.Signals == 0) {
        // The token is still pending in the driver and lives on this stack frame, so it has to be
        // withdrawn before the loop is left.
        EXPECT_EQ(Mnp->Cancel(Mnp, &T.Token), EFI_SUCCESS);
        break;
      }
      EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = T.Token.Packet.RxData;
      auto *P = static_cast<UINT8 *>(Rx->PacketData);
      // The payload is copied out before the recycle event is signalled, because that signal gives
      // the buffer back to the driver.
      Out.emplace_back(P, P + Rx->DataLength);
      gBS->SignalEvent(Rx->RecycleEvent);
    }
    return Out;
  }
};

TEST_F(MnpTest, BindsOnceAndStartsTheNic) {
  EXPECT_NE(Service(), nullptr);
  EXPECT_EQ(Snp()->Mode->State, EfiSimpleNetworkInitialized);
  // A second connect finds the service in place.
  EXPECT_EQ(Connect(), EFI_NOT_FOUND);
  EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(MnpImage, &gEfiComponentName2ProtocolGuid, reinterpret_cast<VOID **>(&Names)),
            EFI_SUCCESS);
  CHAR16 *Name = nullptr;
  ASSERT_EQ(Names->GetDriverName(Names, "en", &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), u"MNP Network Service Driver");
  // Component Name 2 takes RFC 4646 tags such as "en"; the three-letter ISO 639-2 form belongs to
  // the older protocol and is refused.
  EXPECT_EQ(Names->GetDriverName(Names, "eng", &Name), EFI_UNSUPPORTED);
  // Unbinding has to undo both steps taken at binding, shutdown and then stop, to bring the NIC
  // from initialized back to stopped.
  ASSERT_EQ(gBS->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Snp()->Mode->State, EfiSimpleNetworkStopped);
}

TEST_F(MnpTest, ChildFiltersPickTheirFrames) {
  const HostMac Group = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  // Differs from Group in its last byte alone, so a filter that looked just at the multicast bit
  // would let it through and fail the test.
  const HostMac OtherGroup = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x04};
  const HostMac Other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = Child();
  EFI_MANAGED_NETWORK_PROTOCOL *Arp = Child();
  EFI_MANAGED_NETWORK_PROTOCOL *Spy = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA IpConfig = Config(0x0800, true, true, true, false);
  EFI_MANAGED_NETWORK_CONFIG_DATA ArpConfig = Config(0x0806, true, true, false, false);
  // Type 0 with promiscuous as the sole switch: this child should see all eight frames, including
  // those for other stations and groups.
  EFI_MANAGED_NETWORK_CONFIG_DATA SpyConfig = Config(0, false, false, false, true);
  ASSERT_EQ(Ip->Configure(Ip, &IpConfig), EFI_SUCCESS);
  ASSERT_EQ(Arp->Configure(Arp, &ArpConfig), EFI_SUCCESS);
  ASSERT_EQ(Spy->Configure(Spy, &SpyConfig), EFI_SUCCESS);
  EFI_MAC_ADDRESS Join{};
  std::copy(Group.begin(), Group.end(), Join.Addr);
  ASSERT_EQ(Ip->Groups(Ip, TRUE, &Join), EFI_SUCCESS);
  // A second join of the same address is reported and not counted again, which the filter count of
  // 1 at the end also depends on.
  EXPECT_EQ(Ip->Groups(Ip, TRUE, &Join), EFI_ALREADY_STARTED);

  // One row per injected frame with the children that should get it. The promiscuous child has no
  // column because it gets every row.
  struct Frame {
    HostMac Dst;
    UINT16 Type;
    bool ToIp, ToArp;
  } Frames[] = {
      {kStationMac, 0x0800, true, false},   {kBroadcastMac, 0x0800, true, false}, {Group, 0x0800, true, false},
      {OtherGroup, 0x0800, false, false},   {Other, 0x0800, false, false},        {kStationMac, 0x0806, false, true},
      {kBroadcastMac, 0x0806, false, true}, {Other, 0x0806, false, false},
  };
  UINT8 Seed = 0;
  // Each frame carries its own seed, 0 to 7, so a payload identifies its row. By the table Ip
  // should end up with seeds 0, 1 and 2, and Arp with 5 and 6.
  for (const Frame &F : Frames) Wire->Inject(EtherFrame(F.Dst, kPeerMac, F.Type, Bytes(50, Seed++)));
  Run(3);
  std::vector<std::vector<UINT8>> GotIp = Take(Ip), GotArp = Take(Arp), GotSpy = Take(Spy);
  std::vector<std::vector<UINT8>> WantIp, WantArp, WantSpy;
  // Restarting the seed regenerates the same payloads in the same order, so the comparisons below
  // check order as well as content.
  Seed = 0;
  for (const Frame &F : Frames) {
    std::vector<UINT8> Payload = Bytes(50, Seed++);
    if (F.ToIp) WantIp.push_back(Payload);
    if (F.ToArp) WantArp.push_back(Payload);
    WantSpy.push_back(Payload);
  }
  EXPECT_EQ(GotIp, WantIp);
  EXPECT_EQ(GotArp, WantArp);
  EXPECT_EQ(GotSpy, WantSpy);
  // The NIC was asked for the union of what the children want.
  UINT32 Setting = Snp()->Mode->ReceiveFilterSetting;
  EXPECT_NE(Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0u);
  // The joined group is still handed to the NIC even though promiscuous mode would deliver it
  // anyway.
  EXPECT_EQ(Snp()->Mode->MCastFilterCount, 1u);
}

// Two children with equal filters receive one broadcast frame, and each must be able to hold or
// recycle its copy independently of the other.
TEST_F(MnpTest, ReceiveFlagsAndBufferLiveUntilRecycled) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_PROTOCOL *B = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &C), EFI_SUCCESS);
  CountedToken TA, TB;
  ASSERT_EQ(A->Receive(A, &TA.Token), EFI_SUCCESS);
  ASSERT_EQ(B->Receive(B, &TB.Token), EFI_SUCCESS);
  // A token that is still pending may not be submitted a second time; otherwise one event would
  // stand for two receives.
  EXPECT_EQ(A->Receive(A, &TA.Token), EFI_ACCESS_DENIED);
  Wire->Inject(EtherFrame(kBroadcastMac, kPeerMac, 0x0800, Bytes(300, 9)));
  Run(2);
  ASSERT_EQ(TA.Signals, 1);
  ASSERT_EQ(TB.Signals, 1);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = TA.Token.Packet.RxData;
  EXPECT_EQ(TA.Token.Status, EFI_SUCCESS);
  EXPECT_TRUE(Rx->BroadcastFlag);
  EXPECT_FALSE(Rx->MulticastFlag);
  EXPECT_FALSE(Rx->PromiscuousFlag);
  // 14 bytes are two 6-byte addresses and the 2-byte type. DataLength excludes them and
  // PacketLength includes them: 14 + 300 = 314.
  EXPECT_EQ(Rx->HeaderLength, 14u);
  EXPECT_EQ(Rx->DataLength, 300u);
  EXPECT_EQ(Rx->PacketLength, 314u);
  EXPECT_EQ(Rx->ProtocolType, 0x0800);
  // Header and payload lie in one contiguous buffer, so a receiver can step from one to the other.
  EXPECT_EQ(static_cast<UINT8 *>(Rx->PacketData), static_cast<UINT8 *>(Rx->MediaHeader) + 14);
  // B recycles and more frames flow; A's buffer is untouched meanwhile.
  gBS->SignalEvent(TB.Token.Packet.RxData->RecycleEvent);
  // These frames use seed 0 where the held one used 9, so if A's buffer were reused too early the
  // comparison below would show it.
  for (int I = 0; I < 20; ++I) Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(300, 0)));
  Run(5);
  std::vector<UINT8> Held(static_cast<UINT8 *>(Rx->PacketData), static_cast<UINT8 *>(Rx->PacketData) + 300);
  EXPECT_EQ(Held, Bytes(300, 9));
  // Neither child has a token pending now, so the 20 frames wait in both queues; B's draining them
  // must not take them from A.
  EXPECT_EQ(Take(B).size(), 20u);
  gBS->SignalEvent(Rx->RecycleEvent);
  EXPECT_EQ(Take(A).size(), 20u);
}

// Checks that a queue takes a whole datagram's fragments with nobody reading. A 65,535-byte IPv4
// datagram has 65,515 bytes after its 20-byte header, and at 1,480 per 1,500-byte frame that needs
// 45 frames.
TEST_F(MnpTest, EachChildQueueHoldsAWholeFragmentedDatagram) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_PROTOCOL *B = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &C), EFI_SUCCESS);
  // 45 full frames (a 64 KiB datagram's fragments) arrive before either
  // child asks for one.
  for (int I = 0; I < 45; ++I) Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(1500, UINT8(I))));
  Run(3);
  std::vector<std::vector<UINT8>> Got = Take(A);
  ASSERT_EQ(Got.size(), 45u);
  for (int I = 0; I < 45; ++I) EXPECT_EQ(Got[I], Bytes(1500, UINT8(I))) << I;
  EXPECT_EQ(Take(B).size(), 45u);
  EXPECT_EQ(Service()->Stats.RxQueueDrops, 0u);

  // Past its limit a queue loses its oldest frames, counted, and only its own.
  for (int Batch = 0; Batch < 2; ++Batch) {
    // Seeds run from 0 to 199 over the two batches and so stay distinct in a UINT8. The Run after
    // each batch moves its frames into the child queues before the next hundred arrive.
    for (int I = 0; I < 100; ++I)
      Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(60, UINT8(Batch * 100 + I))));
    Run(2);
  }
  MNP_INSTANCE *InstanceA = MnpInstanceFromProtocol(A);
  EXPECT_EQ(InstanceA->RxQueueCount, MNP_RX_QUEUE_LIMIT);
  // Of 200 frames the queue keeps the newest MNP_RX_QUEUE_LIMIT. With a limit of 128, for
  // instance, 72 would be dropped and the first survivor would carry seed 72. The arithmetic needs
  // a limit no greater than 200, and the first half of the test needs at least 45.
  EXPECT_EQ(InstanceA->RxQueueDrops, 200u - MNP_RX_QUEUE_LIMIT);
  Got = Take(A);
  ASSERT_EQ(Got.size(), MNP_RX_QUEUE_LIMIT);
  EXPECT_EQ(Got.front(), Bytes(60, UINT8(200 - MNP_RX_QUEUE_LIMIT)));
  // B was drained after the first 45 frames and then overflowed by itself; reading A must not have
  // changed what B holds.
  EXPECT_EQ(Take(B).size(), MNP_RX_QUEUE_LIMIT);
}

TEST_F(MnpTest, ReceiveQueueTimeoutDropsStaleFrames) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  // The field counts microseconds. No token is pending, so the frame has to sit in the queue, and
  // the Run below must outlast this value for it to expire there.
  C.ReceivedQueueTimeoutValue = 5000;  // 5 ms
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(60, 1)));
  Run(20);
  EXPECT_TRUE(Take(A).empty());
  EXPECT_EQ(Service()->Stats.RxTimeouts, 1u);
}

TEST_F(MnpTest, TransmitBuildsTheFrameAndCompletesEachTokenOnce) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  CountedToken T;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  T.Token.Packet.TxData = &Tx;
  // The descriptor is empty and would be invalid too, yet the answer is EFI_NOT_STARTED: the
  // child's state is checked before the token's contents.
  EXPECT_EQ(A->Transmit(A, &T.Token), EFI_NOT_STARTED);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);

  std::vector<UINT8> Head = Bytes(20, 1), Body = Bytes(1480, 2);
  EFI_MAC_ADDRESS Dst{};
  std::copy(kPeerMac.begin(), kPeerMac.end(), Dst.Addr);
  // The protocol's struct ends in a one-entry FragmentTable. Placing More directly behind it
  // supplies the next entries, so the driver finds More[0] when it reads FragmentTable[1]. That
  // works as long as no padding falls between the two members.
  struct Fragments {
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx;
    EFI_MANAGED_NETWORK_FRAGMENT_DATA More[2];
  } F{};
  F.Tx.DestinationAddress = &Dst;
  F.Tx.ProtocolType = 0x0800;
  F.Tx.DataLength = 1500;
  F.Tx.FragmentCount = 2;
  F.Tx.FragmentTable[0] = {20, Head.data()};
  F.More[0] = {1480, Body.data()};
  T.Token.Packet.TxData = &F.Tx;
  ASSERT_EQ(A->Transmit(A, &T.Token), EFI_SUCCESS);
  // No Run comes before this check: the token has completed by the time Transmit returns.
  EXPECT_EQ(T.Signals, 1);
  EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
  std::vector<UINT8> Payload = Head;
  Payload.insert(Payload.end(), Body.begin(), Body.end());
  std::vector<HostFrame> Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  // HeaderLength was 0 and no source address was given, so MNP wrote the 14-byte header itself
  // with the station's address as source.
  EXPECT_EQ(Sent[0], EtherFrame(kPeerMac, kStationMac, 0x0800, Payload));

  // The caller's own header, and the requests the protocol refuses.
  HostFrame Whole = EtherFrame(kPeerMac, kPeerMac, 0x88B5, Bytes(46, 5));
  // With HeaderLength 14 the header is already in the buffer: the fragment is 14 + 46 = 60 bytes
  // while DataLength counts only the 46. The frame's source and type differ from the station's
  // address and the child's 0x0800, which shows that MNP sends the header unchanged.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Raw{};
  Raw.HeaderLength = 14;
  Raw.DataLength = 46;
  Raw.FragmentCount = 1;
  Raw.FragmentTable[0] = {60, Whole.data()};
  T.Token.Packet.TxData = &Raw;
  ASSERT_EQ(A->Transmit(A, &T.Token), EFI_SUCCESS);
  Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0], Whole);
  EXPECT_EQ(T.Signals, 2);

  // Each row breaks one rule and keeps the others, so the refusal can be pinned to it. In the row
  // with header length 10, for example, 10 + 90 = 100 matches the fragment and only the header
  // size is wrong.
  struct Bad {
    UINT16 HeaderLength;
    UINT32 DataLength;
    UINT32 FragmentLength;
    bool NoBuffer, NoDestination;
  } Bads[] = {
      {0, 100, 99, false, false},     // fragments shorter than the data
      {0, 1501, 1501, false, false},  // more than the link's payload
      {0, 100, 100, true, false},     // a fragment without memory
      {0, 100, 100, false, true},     // nobody to send to
      {10, 90, 100, false, false},    // a header of the wrong size
      {0, 0, 0, false, false},        // an empty fragment
  };
  // Larger than the longest fragment in the table, 1,501 bytes, so the lengths under test never
  // reach past real memory.
  std::vector<UINT8> Big(1600);
  for (const Bad &B : Bads) {
    EFI_MANAGED_NETWORK_TRANSMIT_DATA X{};
    X.DestinationAddress = B.NoDestination ? nullptr : &Dst;
    X.HeaderLength = B.HeaderLength;
    X.DataLength = B.DataLength;
    X.FragmentCount = 1;
    X.FragmentTable[0] = {B.FragmentLength, B.NoBuffer ? nullptr : Big.data()};
    T.Token.Packet.TxData = &X;
    EXPECT_EQ(A->Transmit(A, &T.Token), EFI_INVALID_PARAMETER) << B.DataLength << " " << B.FragmentLength;
  }
  // A refused token is reported by the return value alone. Its event stays unsignalled, so the
  // count remains at the two earlier sends.
  EXPECT_EQ(T.Signals, 2);
  EXPECT_TRUE(Wire->TakeSent().empty());
}

TEST_F(MnpTest, ABurstOutrunsTheNicRingAndEveryFrameLeavesInOrder) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  EFI_MAC_ADDRESS Dst{};
  std::copy(kPeerMac.begin(), kPeerMac.end(), Dst.Addr);
  // Enough frames that some must wait in MNP's own queue for room in the NIC's ring. Payload seeds
  // repeat after 256 frames, but a swap between neighbours still shows.
  constexpr int Count = 300;
  // The driver keeps pointers to pending tokens, so each is allocated separately and keeps its
  // address while the vector grows. Tx is sized up front for the same reason.
  std::vector<std::unique_ptr<CountedToken>> Tokens;
  std::vector<EFI_MANAGED_NETWORK_TRANSMIT_DATA> Tx(Count);
  std::vector<std::vector<UINT8>> Data;
  for (int I = 0; I < Count; ++I) Data.push_back(Bytes(100, UINT8(I)));
  for (int I = 0; I < Count; ++I) {
    Tokens.push_back(std::make_unique<CountedToken>());
    Tx[I].DestinationAddress = &Dst;
    Tx[I].ProtocolType = 0x0800;
    Tx[I].DataLength = 100;
    Tx[I].FragmentCount = 1;
    Tx[I].FragmentTable[0] = {100, Data[I].data()};
    Tokens[I]->Token.Packet.TxData = &Tx[I];
    ASSERT_EQ(A->Transmit(A, &Tokens[I]->Token), EFI_SUCCESS);
  }
  Run(5);
  std::vector<HostFrame> Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), size_t(Count));
  for (int I = 0; I < Count; ++I) {
    EXPECT_EQ(Sent[I], EtherFrame(kPeerMac, kStationMac, 0x0800, Data[I])) << I;
    EXPECT_EQ(Tokens[I]->Signals, 1) << I;
  }
  // Both lists must be empty: a token left on TxQueue was never sent, and one left on TxInFlight
  // was never completed.
  EXPECT_TRUE(IsListEmpty(&Service()->TxQueue));
  EXPECT_TRUE(IsListEmpty(&Service()->TxInFlight));
}

TEST_F(MnpTest, CancelCompletesTheTokenBeforeReturning) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  CountedToken T1, T2, Unknown;
  ASSERT_EQ(A->Receive(A, &T1.Token), EFI_SUCCESS);
  ASSERT_EQ(A->Receive(A, &T2.Token), EFI_SUCCESS);
  {
    // From a caller at TPL_CALLBACK, as the IPv4 driver calls it.
    EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
    EXPECT_EQ(A->Cancel(A, &T1.Token), EFI_SUCCESS);
    // Read before the TPL is restored, so the notification must have run inside Cancel. One held
    // back until the TPL drops would still read 0 here.
    EXPECT_EQ(T1.Signals, 1);
    gBS->RestoreTPL(Old);
  }
  EXPECT_EQ(T1.Token.Status, EFI_ABORTED);
  EXPECT_EQ(A->Cancel(A, &Unknown.Token), EFI_NOT_FOUND);
  // Resetting the child aborts what is left.
  ASSERT_EQ(A->Configure(A, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T2.Signals, 1);
  EXPECT_EQ(T2.Token.Status, EFI_ABORTED);
  // A reset child refuses new tokens without signalling them, so T1 keeps the single signal it got
  // from Cancel.
  EXPECT_EQ(A->Receive(A, &T1.Token), EFI_NOT_STARTED);
  EXPECT_EQ(T1.Signals, 1);
}

TEST_F(MnpTest, DestroyingAChildAbortsItsTokensAndFreesItsQueue) {
  EFI_HANDLE Handle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child(&Handle);
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  // One of the five frames is delivered below and four are still queued when the child is
  // destroyed, so both cases are covered.
  for (int I = 0; I < 5; ++I) Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(60, 0)));
  Run(2);
  CountedToken Held;
  ASSERT_EQ(A->Receive(A, &Held.Token), EFI_SUCCESS);
  ASSERT_EQ(Held.Signals, 1);
  ASSERT_EQ(DestroyChild(gEfiManagedNetworkServiceBindingProtocolGuid, Handle), EFI_SUCCESS);
  // The delivered frame stays the receiver's until it recycles it.
  EXPECT_EQ(static_cast<UINT8 *>(Held.Token.Packet.RxData->PacketData)[0], 0);
  // The recycle event is signalled after the child is gone, so neither the event nor the buffer
  // may depend on the child's lifetime.
  gBS->SignalEvent(Held.Token.Packet.RxData->RecycleEvent);
}

TEST_F(MnpTest, MediaLossFailsTransmitsAndShowsInTheMode) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  Wire->SetCable(false);
  // Gives MNP time to notice the change of link before its mode is read; the same wait follows
  // when the cable is put back.
  Run(2);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  ASSERT_EQ(A->GetModeData(A, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);
  EFI_MAC_ADDRESS Dst{};
  std::vector<UINT8> Data = Bytes(60, 0);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = &Dst;
  Tx.DataLength = 60;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {60, Data.data()};
  CountedToken T;
  T.Token.Packet.TxData = &Tx;
  // The request itself is well formed and therefore accepted; the missing link is reported through
  // the token's status, with one signal.
  ASSERT_EQ(A->Transmit(A, &T.Token), EFI_SUCCESS);
  EXPECT_EQ(T.Signals, 1);
  EXPECT_EQ(T.Token.Status, EFI_NO_MEDIA);
  Wire->SetCable(true);
  Run(2);
  ASSERT_EQ(A->GetModeData(A, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(Mode.MediaPresent);
  // One change for the cable going out and one for its return.
  EXPECT_EQ(Service()->Stats.MediaChanges, 2u);
}

// A NIC like U-Boot's: stopped until started, a 1522-byte packet size, and
// no receive filters (every frame delivered, ReceiveFilters unsupported).
EFI_STATUS EFIAPI UnfilteredReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32, UINT32, BOOLEAN, UINTN,
                                           EFI_MAC_ADDRESS *) {
  // Leaves the mode showing promiscuous even though the call fails, so MNP has to go by the
  // returned status and sort the frames itself.
  This->Mode->ReceiveFilterSetting = EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  return EFI_UNSUPPORTED;
}

// A NIC as U-Boot's: no receive filters, every frame delivered.
class MnpUnfilteredNicTest : public NetStackTest {
 protected:
  // Patches the simulated NIC in place. Call it, and make any further change to the mode, before
  // StartChild, which connects MNP to whatever the NIC shows then.
  EFI_SIMPLE_NETWORK_PROTOCOL *UnfilteredSnp() {
    EFI_SIMPLE_NETWORK_PROTOCOL *S = Snp();
    S->ReceiveFilters = UnfilteredReceiveFilters;
    S->Mode->ReceiveFilterMask = 0;
    return S;
  }
  // MNP on the NIC and one child for IPv4 frames, broadcasts included.
  EFI_MANAGED_NETWORK_PROTOCOL *StartChild() {
    LoadMnp();
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(Connect(), EFI_SUCCESS);
    EFI_HANDLE H = nullptr;
    auto *A = NewChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                     gEfiManagedNetworkProtocolGuid, &H);
    EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, false, false);
    EXPECT_EQ(A->Configure(A, &C), EFI_SUCCESS);
    return A;
  }
};

TEST_F(MnpUnfilteredNicTest, FiltersInMnpAndClampsThePayloadSize) {
  UnfilteredSnp()->Mode->MaxPacketSize = 1522;
  EFI_MANAGED_NETWORK_PROTOCOL *A = StartChild();
  EFI_SIMPLE_NETWORK_MODE Mode{};
  ASSERT_EQ(A->GetModeData(A, nullptr, &Mode), EFI_SUCCESS);
  // MNP reports the payload size to its children, capped at Ethernet's 1,500 bytes whatever larger
  // packet size the NIC states.
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  const HostMac Other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};
  // The frame for another station goes first, so if MNP let it through, Receive would hand out
  // seed 1 in place of 2.
  Wire->Inject(EtherFrame(Other, kPeerMac, 0x0800, Bytes(60, 1)));
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(60, 2)));
  Run(3);
  CountedToken T;
  ASSERT_EQ(A->Receive(A, &T.Token), EFI_SUCCESS);
  ASSERT_EQ(T.Signals, 1);
  EXPECT_EQ(static_cast<UINT8 *>(T.Token.Packet.RxData->PacketData)[0], 2);
  gBS->SignalEvent(T.Token.Packet.RxData->RecycleEvent);
  EXPECT_FALSE(MnpServiceOfController(Nic)->SnpFiltersSet);
  // A frame that no child's filter accepts is counted once as unwanted.
  EXPECT_EQ(MnpServiceOfController(Nic)->Stats.RxUnwanted, 1u);
}

// U-Boot's Simple Network leaves the mode's broadcast address zero: the
// children still see Ethernet's, and broadcast frames reach them as such.
TEST_F(MnpUnfilteredNicTest, AZeroBroadcastAddressIsEthernets) {
  // Must be cleared before StartChild, so that MNP meets the zero address when it binds.
  UnfilteredSnp()->Mode->BroadcastAddress = {};
  EFI_MANAGED_NETWORK_PROTOCOL *A = StartChild();
  EFI_SIMPLE_NETWORK_MODE Mode{};
  ASSERT_EQ(A->GetModeData(A, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(kBroadcastMac.begin(), kBroadcastMac.end(), Mode.BroadcastAddress.Addr));
  Wire->Inject(EtherFrame(kBroadcastMac, kPeerMac, 0x0800, Bytes(60, 3)));
  Run(3);
  CountedToken T;
  ASSERT_EQ(A->Receive(A, &T.Token), EFI_SUCCESS);
  ASSERT_EQ(T.Signals, 1);
  EXPECT_TRUE(T.Token.Packet.RxData->BroadcastFlag);
  gBS->SignalEvent(T.Token.Packet.RxData->RecycleEvent);
  // The broadcast was matched to the child and not discarded as a frame for an unknown address.
  EXPECT_EQ(MnpServiceOfController(Nic)->Stats.RxUnwanted, 0u);
}

}  // namespace

TEST_F(MnpTest, GroupsFollowTheChildAndMapFromIpv4) {
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = Child();
  EFI_IP_ADDRESS Address{};
  // Only the low 23 bits of an IPv4 group enter the MAC address. The second octet, 129 = 0x81,
  // loses its top bit and becomes 0x01, giving 01:00:5e:01:02:03.
  Address.v4 = {{224, 129, 2, 3}};
  const HostMac Mapped = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  EFI_MAC_ADDRESS Group{};
  std::copy(Mapped.begin(), Mapped.end(), Group.Addr);
  EXPECT_EQ(Ip->McastIpToMac(Ip, FALSE, &Address, &Group), EFI_NOT_STARTED);
  EXPECT_EQ(Ip->Groups(Ip, TRUE, &Group), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA C = Config(0x0800, true, true, true, false);
  ASSERT_EQ(Ip->Configure(Ip, &C), EFI_SUCCESS);
  // Group already holds the expected address from the calls above, so it is cleared to make the
  // comparison prove that McastIpToMac wrote it.
  Group = {};
  ASSERT_EQ(Ip->McastIpToMac(Ip, FALSE, &Address, &Group), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Mapped.begin(), Mapped.end(), Group.Addr));
  EFI_IP_ADDRESS Unicast{};
  Unicast.v4 = {{10, 0, 0, 1}};
  EFI_MAC_ADDRESS Ignored{};
  EXPECT_EQ(Ip->McastIpToMac(Ip, FALSE, &Unicast, &Ignored), EFI_INVALID_PARAMETER);
  EFI_MAC_ADDRESS Peer{};
  std::copy(kPeerMac.begin(), kPeerMac.end(), Peer.Addr);
  // The peer's address is a unicast one, and only addresses with the multicast bit set can be
  // joined.
  EXPECT_EQ(Ip->Groups(Ip, TRUE, &Peer), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Ip->Groups(Ip, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Snp()->Mode->MCastFilterCount, 1u);
  Wire->Inject(EtherFrame(Mapped, kPeerMac, 0x0800, Bytes(50, 1)));
  Run(2);
  EXPECT_EQ(Take(Ip).size(), 1u);
  // Left, the group is gone from the NIC's list and its frames stay out.
  ASSERT_EQ(Ip->Groups(Ip, FALSE, &Group), EFI_SUCCESS);
  // Leaving a group the child no longer belongs to is an error, the counterpart of joining twice.
  EXPECT_EQ(Ip->Groups(Ip, FALSE, &Group), EFI_NOT_FOUND);
  EXPECT_EQ(Snp()->Mode->MCastFilterCount, 0u);
  Wire->Inject(EtherFrame(Mapped, kPeerMac, 0x0800, Bytes(50, 2)));
  Run(2);
  EXPECT_TRUE(Take(Ip).empty());
}

// Fragment tables of every shape a caller may hand in: each good one makes
// exactly its bytes on the wire, and each whose lengths or buffers do not
// add up is refused without being taken in.
TEST_F(MnpTest, FragmentTablesOfEveryShapeMakeTheFrameOnTheWire) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA Cfg = Config(0x0800, true, true, false, false);
  ASSERT_EQ(Mnp->Configure(Mnp, &Cfg), EFI_SUCCESS);
  const HostMac OtherSrc = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // 14 + 1500 bytes, enough for the longest case, a full frame with the caller's header in front.
  std::vector<UINT8> Data = Bytes(1514, 7);
  struct Case {
    const char *Name;
    bool CallerHeader;  // the first 14 bytes of the fragments are the Ethernet header
    bool OwnSource;
    // Covers every fragment, including the header bytes when CallerHeader is set; DataLength never
    // includes them.
    std::vector<UINT32> Lengths;
    UINT32 DataLength;  // as the caller states it
    bool Refused;
    // The default of -1 matches no index, so rows that leave it out have a buffer for every
    // fragment.
    int NullAt = -1;  // a fragment without a buffer
  };
  auto Many = [](size_t Count, UINT32 Each) { return std::vector<UINT32>(Count, Each); };
  // 11 × 136 + 4 = 1500, a full payload in twelve pieces. CallerFull puts a 14-byte header split 5
  // and 9 before it, which makes fourteen.
  std::vector<UINT32> FullSplit = Many(11, 136);
  FullSplit.push_back(4);
  std::vector<UINT32> CallerFull = {5, 9};
  CallerFull.insert(CallerFull.end(), FullSplit.begin(), FullSplit.end());
  const Case Cases[] = {
      {"one fragment", false, false, {100}, 100, false},
      {"own source", false, true, {3, 40}, 43, false},
      {"caller's header split", true, false, {5, 9, 3, 30}, 33, false},
      {"caller's header and source", true, true, {14, 1}, 1, false},
      {"full frame in two", false, false, {20, 1480}, 1500, false},
      {"full frame in twelve", false, false, FullSplit, 1500, false},
      {"caller's full frame in fourteen", true, false, CallerFull, 1500, false},
      {"twenty short fragments", false, false, Many(20, 2), 40, false},
      {"fragments short of the length", false, false, {10, 10}, 21, true},
      {"fragments beyond the length", false, false, {10, 10}, 19, true},
      {"an empty fragment", false, false, {10, 0, 10}, 20, true},
      {"an empty fragment in a long table", false, false, {2, 2, 2, 2, 2, 2, 2, 2, 0, 2}, 18, true},
      {"a long table beyond the length", false, false, Many(12, 5), 59, true},
      {"a long table short of the length", false, false, Many(12, 5), 61, true},
      {"a fragment without a buffer", false, false, {10, 10}, 20, true, 1},
      {"a long table with a fragment without a buffer", false, false, Many(10, 3), 30, true, 9},
      {"a caller's header short of its length", true, false, {10}, 0, true},
  };
  EFI_MAC_ADDRESS Dst{}, Src{};
  std::copy(kPeerMac.begin(), kPeerMac.end(), Dst.Addr);
  std::copy(OtherSrc.begin(), OtherSrc.end(), Src.Addr);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    size_t Total = 0;
    for (UINT32 L : C.Lengths) Total += L;
    // The transmit struct already contains one table entry, so this holds one more than needed.
    // The vector zeroes the memory, which leaves the fields not set below at zero.
    std::vector<UINT8> Storage(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) +
                               C.Lengths.size() * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
    auto *Tx = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
    Tx->DestinationAddress = C.CallerHeader ? nullptr : &Dst;
    Tx->SourceAddress = C.OwnSource ? &Src : nullptr;
    Tx->ProtocolType = 0x0800;
    Tx->DataLength = C.DataLength;
    Tx->HeaderLength = C.CallerHeader ? 14 : 0;
    Tx->FragmentCount = static_cast<UINT16>(C.Lengths.size());
    size_t At = 0;
    for (size_t I = 0; I < C.Lengths.size(); ++I) {
      Tx->FragmentTable[I].FragmentLength = C.Lengths[I];
      // Fragments are consecutive pieces of Data, so an accepted frame must carry exactly its
      // first Total bytes. The offset moves on past a null fragment too.
      Tx->FragmentTable[I].FragmentBuffer = static_cast<int>(I) == C.NullAt ? nullptr : Data.data() + At;
      At += C.Lengths[I];
    }
    CountedToken T;
    T.Token.Packet.TxData = Tx;
    if (C.Refused) {
      EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_INVALID_PARAMETER);
      // Gives a token that was wrongly kept the chance to be sent or signalled before the checks.
      Run(2);
      EXPECT_EQ(T.Signals, 0);
      EXPECT_TRUE(Wire->TakeSent().empty());
      continue;
    }
    ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
    Run(2);
    EXPECT_EQ(T.Signals, 1);
    EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
    HostFrame Expected;
    // With a caller's header, Data's first 14 bytes serve as the header and must go out as they
    // are, even in the row that also gives a source address. Otherwise MNP's header is expected in
    // front.
    if (!C.CallerHeader) Expected = EtherFrame(kPeerMac, C.OwnSource ? OtherSrc : kStationMac, 0x0800, {});
    Expected.insert(Expected.end(), Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(Total));
    // The NIC pads short frames to Ethernet's least.
    if (Expected.size() < 60) Expected.resize(60, 0);
    std::vector<HostFrame> Sent = Wire->TakeSent();
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0], Expected);
  }
}

// A transmit completion tears the child's work down from inside its
// notification: the completed token is no longer cancellable, nothing is
// signalled twice, and the frame received before stays the receiver's.
TEST_F(MnpTest, CancelAndResetFromInsideCompletionsSignalNothingTwice) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Child();
  EFI_MANAGED_NETWORK_CONFIG_DATA Cfg = Config(0x0800, true, true, false, false);
  ASSERT_EQ(Mnp->Configure(Mnp, &Cfg), EFI_SUCCESS);
  // Event context that records what the child answered from within the notification. Cancel and
  // Reset start with values other than the expected ones, so a notification that never ran cannot
  // pass.
  struct Teardown {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
    int Signals = 0;
    EFI_STATUS Cancel = EFI_SUCCESS, Reset = EFI_NOT_READY;
    static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
      auto *T = static_cast<Teardown *>(Context);
      // Counts a repeated signal but does not tear down again, so an extra completion shows in
      // Signals without recursing.
      if (++T->Signals > 1) return;
      // The token is being completed at this moment, so the driver must already have taken it off
      // its lists; the expected answer is EFI_NOT_FOUND.
      T->Cancel = T->Mnp->Cancel(T->Mnp, T->Token);
      T->Reset = T->Mnp->Configure(T->Mnp, nullptr);
    }
  };
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN A{};
  Teardown Inside{Mnp, &A};
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Teardown::Notify, &Inside, &A.Event), EFI_SUCCESS);
  CountedToken B, Rx;
  UINT8 Byte = 7;
  EFI_MAC_ADDRESS Dst{};
  std::copy(kPeerMac.begin(), kPeerMac.end(), Dst.Addr);
  // In field order: destination, no source address, type, one byte of data, no caller's header,
  // and a single fragment.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData{&Dst, nullptr, 0x0800, 1, 0, 1, {{1, &Byte}}};
  A.Packet.TxData = &TxData;
  B.Token.Packet.TxData = &TxData;
  ASSERT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_SUCCESS);
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Bytes(46, 6)));
  Run(2);
  ASSERT_EQ(Rx.Signals, 1);
  // Transmit must still report success even if its own completion resets the child before it
  // returns.
  ASSERT_EQ(Mnp->Transmit(Mnp, &A), EFI_SUCCESS);
  Run(2);
  EXPECT_EQ(Inside.Signals, 1);
  EXPECT_EQ(A.Status, EFI_SUCCESS);
  EXPECT_EQ(Inside.Cancel, EFI_NOT_FOUND);
  EXPECT_EQ(Inside.Reset, EFI_SUCCESS);
  // The reset made inside the notification has taken effect, so B is refused and its event stays
  // unsignalled.
  EXPECT_EQ(Mnp->Transmit(Mnp, &B.Token), EFI_NOT_STARTED);
  Run(2);
  EXPECT_EQ(Inside.Signals, 1);
  EXPECT_EQ(B.Signals, 0);
  // The frame handed over before the reset is still the receiver's.
  EXPECT_EQ(Rx.Signals, 1);
  ASSERT_EQ(Rx.Token.Status, EFI_SUCCESS);
  gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent);
  // This event was created by hand and not through a CountedToken, so the test closes it itself.
  gBS->CloseEvent(A.Event);
}
