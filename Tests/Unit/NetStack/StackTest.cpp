// The IPv4 driver over the product MNP and ARP drivers on a controller that
// carries only the simulated NIC: the drivers are loaded through their
// image entries and connected as a firmware connects them, and a child
// sends, receives and has echo requests answered on the in-memory wire.
#include <Quadnet/Ip4Impl.h>

#include "NetStackFixture.h"
#include "Tests/Unit/Quadnet/DatapathFixture.h"

namespace {

// A datagram goes from the child through the IPv4 driver, MNP and the NIC to the wire, whose
// OnSend hook calls AnswerArp; an ARP reply injected there comes back up the same way and releases
// the waiting datagram. Frames from the peer are injected directly, and Run gives the drivers the
// time to poll for them.
class StackTest : public NetStackTest {
 protected:
  void SetUp() override {
    NetStackTest::SetUp();
    LoadMnp();
    LoadArp();
    ASSERT_EQ(HostLoadImage(Ip4DriverEntryPoint, nullptr, &QuadnetImage), EFI_SUCCESS);
    ASSERT_EQ(HostStartImage(QuadnetImage), EFI_SUCCESS);
    // One recursive connect, once all three drivers are started, binds them on top of each other.
    ASSERT_EQ(Connect(), EFI_SUCCESS);
    Ip4 = NewChild<EFI_IP4_PROTOCOL>(gEfiIp4ServiceBindingProtocolGuid, gEfiIp4ProtocolGuid, &Ip4Child);
    ASSERT_NE(Ip4, nullptr);
    EFI_IP4_CONFIG_DATA Config{};
    // Protocol 17 is UDP. AcceptAnyProtocol stays false, so the child gets only UDP datagrams and
    // the ICMP echo request is left to the driver itself.
    Config.DefaultProtocol = 17;
    Config.AcceptBroadcast = TRUE;
    Config.StationAddress = Ip4AddressFromHost(kStation);
    Config.SubnetMask = Ip4AddressFromHost(kMask);
    Config.TimeToLive = 64;
    ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    // The hook is set last, so requests sent while the stack comes up are neither answered nor
    // counted.
    Wire->OnSend = [this](const HostFrame &F) { AnswerArp(F); };
  }
  void TearDown() override {
    // The hook captures this fixture; clearing it first keeps frames sent during the unload from
    // reaching it.
    Wire->OnSend = nullptr;
    // The IPv4 driver goes first: it completes the tokens still pending,
    // whose events must exist until then.
    if (QuadnetImage != nullptr) {
      EXPECT_EQ(gBS->UnloadImage(QuadnetImage), EFI_SUCCESS);
    }
    for (TestToken *T : Tokens) {
      gBS->CloseEvent(T->Token.Event);
      delete T;
    }
    // The base unloads ARP and then MNP, which the IPv4 driver above them no longer uses by now.
    NetStackTest::TearDown();
  }
  void AnswerArp(const HostFrame &F) {
    // 42 is the 14-byte Ethernet header plus 28 bytes of ARP. Bytes 12 and 13 are the type, and
    // byte 21 is the low byte of the operation, 1 for a request.
    if (F.size() < 42 || F[12] != 0x08 || F[13] != 0x06 || F[21] != 1) return;
    // The target address is the last ARP field, at 14 + 24 = 38. Requests for any address but the
    // peer's go unanswered.
    UINT32 Target = UINT32(F[38]) << 24 | UINT32(F[39]) << 16 | UINT32(F[40]) << 8 | F[41];
    if (Target != kPeer) return;
    ++ArpRequests;
    Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0806, ArpPayload(2, kPeerMac, kPeer, kStationMac, kStation)));
  }
  TestToken *NewToken() {
    // The event keeps this pointer as its context, so tokens are allocated one by one: growing the
    // vector moves the pointers, not the tokens. TearDown deletes them.
    auto *T = new TestToken;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TestTokenSignal, T, &T->Token.Event), EFI_SUCCESS);
    Tokens.push_back(T);
    return T;
  }
  void InjectIp(const Ip4Spec &S) { Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Ip4Datagram(S))); }
  std::vector<SentIp4> SentIpv4() {
    std::vector<SentIp4> Out;
    // 34 is an Ethernet header plus the smallest IPv4 header, 14 + 20. TakeSent empties the wire's
    // list, so ARP frames skipped here are gone too.
    for (const HostFrame &F : Wire->TakeSent())
      if (F.size() >= 34 && F[12] == 0x08 && F[13] == 0x00) Out.push_back(ParseSent(F));
    return Out;
  }
  static std::vector<UINT8> Data(const EFI_IP4_RECEIVE_DATA *Rx) {
    std::vector<UINT8> D;
    // A received datagram may be spread over several buffers. They must be copied out before
    // RecycleSignal is signalled, which returns them to the driver.
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      D.insert(D.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    return D;
  }

  EFI_HANDLE QuadnetImage = nullptr;
  EFI_HANDLE Ip4Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  std::vector<TestToken *> Tokens;
  int ArpRequests = 0;
};

TEST_F(StackTest, ConnectBindsEachDriverOnTheController) {
  for (const EFI_GUID *Guid : {&gEfiManagedNetworkServiceBindingProtocolGuid, &gEfiArpServiceBindingProtocolGuid,
                               &gEfiIp4ServiceBindingProtocolGuid}) {
    VOID *Interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Nic, const_cast<EFI_GUID *>(Guid), &Interface), EFI_SUCCESS);
  }
}

TEST_F(StackTest, ChildSendsAfterArpAndReceives) {
  std::vector<UINT8> Payload = Pattern(200);
  TestToken *Tx = NewToken();
  // The token only points at TxData, and TxData at Payload, so both must live until the token is
  // signalled; here they last the whole test.
  EFI_IP4_TRANSMIT_DATA TxData{};
  TxData.DestinationAddress = Ip4AddressFromHost(kPeer);
  TxData.TotalDataLength = static_cast<UINT32>(Payload.size());
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0] = {static_cast<UINT32>(Payload.size()), Payload.data()};
  Tx->Token.Packet.TxData = &TxData;
  ASSERT_EQ(Ip4->Transmit(Ip4, &Tx->Token), EFI_SUCCESS);
  Run(20);
  // Transmit returned before the peer's address was known. The datagram waited for this one
  // request and its reply, and only then was the token completed.
  EXPECT_EQ(ArpRequests, 1);
  ASSERT_EQ(Tx->Signals, 1);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  std::vector<SentIp4> Sent = SentIpv4();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].DstMac, kPeerMac);
  EXPECT_EQ(Sent[0].Dst, kPeer);
  EXPECT_TRUE(Sent[0].ChecksumOk);
  EXPECT_EQ(Sent[0].Payload, Payload);

  // A datagram of 41 fragments, all on the wire before the driver polls.
  TestToken *Rx = NewToken();
  ASSERT_EQ(Ip4->Receive(Ip4, &Rx->Token), EFI_SUCCESS);
  std::vector<UINT8> Big = Pattern(60000, 3);
  // 60000 bytes make 40 fragments of 1480 and a last one of 800. 1480 is a multiple of 8, as each
  // fragment but the last must be.
  for (size_t Off = 0; Off < Big.size(); Off += 1480) {
    Ip4Spec S;
    size_t Len = std::min<size_t>(1480, Big.size() - Off);
    S.Payload.assign(Big.begin() + static_cast<long>(Off), Big.begin() + static_cast<long>(Off + Len));
    // The offset counts in units of 8 bytes, and 0x2000 says more fragments follow. The second
    // fragment gets 1480 / 8 = 185 with the flag, 0x20B9; the last gets 59200 / 8 = 7400 without
    // it.
    S.Fragment = static_cast<UINT16>(Off / 8 | (Off + Len < Big.size() ? 0x2000 : 0));
    InjectIp(S);
  }
  Run(20);
  ASSERT_EQ(Rx->Signals, 1);
  ASSERT_EQ(Rx->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Data(Rx->Token.Packet.RxData), Big);
  // This gives the receive buffers back to the driver, and the short Run lets it act on that.
  // RxData must not be read afterwards.
  gBS->SignalEvent(Rx->Token.Packet.RxData->RecycleSignal);
  Run(1);
}

TEST_F(StackTest, EchoRequestsAreAnswered) {
  // Type 8 is an echo request. The checksum bytes are zero while the sum is taken and filled in
  // afterwards; the identifier is 0x1234 and the sequence number 1.
  std::vector<UINT8> Icmp = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  std::vector<UINT8> Body = Pattern(56);
  Icmp.insert(Icmp.end(), Body.begin(), Body.end());
  UINT16 Sum = RefChecksum(Icmp.data(), Icmp.size());
  Icmp[2] = static_cast<UINT8>(Sum >> 8);
  Icmp[3] = static_cast<UINT8>(Sum);
  Ip4Spec S;
  S.Protocol = 1;
  S.Payload = Icmp;
  InjectIp(S);
  Run(20);
  std::vector<SentIp4> Sent = SentIpv4();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Protocol, 1);
  EXPECT_EQ(Sent[0].Dst, kPeer);
  EXPECT_EQ(Sent[0].DstMac, kPeerMac);
  ASSERT_EQ(Sent[0].Payload.size(), Icmp.size());
  EXPECT_EQ(Sent[0].Payload[0], 0);
  // A sum taken over a message that includes its correct checksum comes out as 0.
  EXPECT_EQ(RefChecksum(Sent[0].Payload.data(), Sent[0].Payload.size()), 0);
  // From byte 4 on, the identifier, sequence number and data must come back unchanged; only the
  // type and checksum before them differ.
  EXPECT_TRUE(std::equal(Icmp.begin() + 4, Icmp.end(), Sent[0].Payload.begin() + 4));
}

TEST_F(StackTest, DisconnectTearsTheStackDownWithoutLeaks) {
  // Null driver and child handles disconnect everything on the controller. The images stay loaded,
  // so the later Connect can bind them again.
  ASSERT_EQ(gBS->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_NE(gBS->HandleProtocol(Nic, const_cast<EFI_GUID *>(&gEfiManagedNetworkServiceBindingProtocolGuid), &Interface),
            EFI_SUCCESS);
  // MNP had started the interface, and it must leave it stopped as it found it.
  EXPECT_EQ(Snp()->Mode->State, EfiSimpleNetworkStopped);
  // And it comes back.
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(Nic, const_cast<EFI_GUID *>(&gEfiIp4ServiceBindingProtocolGuid), &Interface),
            EFI_SUCCESS);
}

}  // namespace
