// ICMP on the in-memory wire: echo replies, the checks every message goes
// through, errors and queries passed up to the children that accept them,
// and redirects applied to the route caches of the children.
#include <Quadnet/Ip4Icmp.h>

#include "IcmpFixture.h"

namespace {

// Sends ICMP messages from simulated peers and judges the driver by two outlets: the datagrams it
// puts on the wire and the receive tokens it completes on children. Echo requests show up on the
// wire, errors and other queries show up at the children, and refused messages at neither.
// Redirects have no direct output, so RedirectTest sends a datagram before and after and compares
// the next hop's MAC. A token left pending across several messages proves that none of them was
// passed up. Received data goes back through its recycle event.
class IcmpTest : public IcmpDatapathTest {
 protected:
  void Recycle(TestToken *T) {
    ASSERT_NE(T->Token.Packet.RxData, nullptr);
    gBS->SignalEvent(T->Token.Packet.RxData->RecycleSignal);
  }
};

TEST_F(IcmpTest, EchoRepliesCarryTheRequestBack) {
  struct Case {
    const char *Name;
    size_t Data;
    std::vector<UINT8> Options;
    UINT32 Dst;
    HostMac DstMac;
    UINT8 Code;
  } Cases[] = {
      {"no data", 0, {}, kStation, kQuadnetMac, 0},
      {"odd length", 57, {}, kStation, kQuadnetMac, 0},
      {"1000 bytes", 1000, {}, kStation, kQuadnetMac, 0},
      {"odd length with options", 333, {7, 7, 4, 0, 0, 0, 0, 0}, kStation, kQuadnetMac, 0},
      {"code kept", 8, {1, 1, 1, 1}, kStation, kQuadnetMac, 9},
      {"to the subnet broadcast", 21, {}, Ip(192, 168, 1, 255), HostMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"to the all-systems group", 21, {}, IP4_ALLSYSTEMS_ADDRESS, HostMac{0x01, 0x00, 0x5E, 0, 0, 1}, 0},
  };
  UINT16 Seq = 1;
  for (const Case &C : Cases) {
    // The sequence number also starts the data pattern, so a reply left over from an earlier case
    // would not match this request.
    std::vector<UINT8> Request = EchoRequest(0xBEEF, Seq, Pattern(C.Data, static_cast<UINT8>(Seq)), C.Code);
    InjectIcmp(Request, kPeer, C.Dst, C.Options, C.DstMac);
    Run(5);
    std::vector<SentDatagram> Sent = SentIcmp();
    ASSERT_EQ(Sent.size(), 1u) << C.Name;
    const SentDatagram &R = Sent[0];
    // The source is the station even where the request went to a broadcast or group address, which
    // may not be used as a source.
    EXPECT_EQ(R.First.Src, kStation) << C.Name;
    EXPECT_EQ(R.First.Dst, kPeer) << C.Name;
    EXPECT_EQ(R.First.DstMac, kQuadnetPeerMac) << C.Name;
    EXPECT_TRUE(R.First.Options.empty()) << C.Name;
    ASSERT_EQ(R.Payload.size(), Request.size()) << C.Name;
    EXPECT_EQ(R.Payload[0], 0) << C.Name;
    EXPECT_EQ(R.Payload[1], C.Code) << C.Name;
    // Summing a message together with its correct checksum gives 0.
    EXPECT_EQ(RefChecksum(R.Payload.data(), R.Payload.size()), 0) << C.Name << ": reply checksum";
    // Type, code and checksum take bytes 0 to 3. From byte 4 on, identifier, sequence and data
    // must come back unchanged.
    EXPECT_TRUE(std::equal(R.Payload.begin() + 4, R.Payload.end(), Request.begin() + 4)) << C.Name;
    Seq++;
  }
  // The request is answered, not passed up: a child taking all ICMP sees nothing.
  EFI_IP4_PROTOCOL *IcmpChild = NewStationChild(1, true);
  TestToken *T = PostReceive(IcmpChild);
  InjectIcmp(EchoRequest(1, 1, Pattern(10)));
  Run(5);
  EXPECT_EQ(SentIcmp().size(), 1u);
  EXPECT_EQ(T->Signals, 0);
  // The token is still pending; cancelling it successfully also confirms that it was never
  // completed.
  EXPECT_EQ(IcmpChild->Cancel(IcmpChild, &T->Token), EFI_SUCCESS);
}

// 8000 bytes of data and the 8-byte ICMP header make 8008. At 1480 per fragment that is five full
// ones, 7400 bytes, and a sixth with 608, in both directions.
TEST_F(IcmpTest, LargeEchoIsReassembledAndTheReplyFragmented) {
  std::vector<UINT8> Request = EchoRequest(7, 9, Pattern(8000));
  InjectIcmpFragments(Request, 1480);
  Run(10);
  std::vector<SentDatagram> Sent = SentIcmp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Fragments, 6u);
  ASSERT_EQ(Sent[0].Payload.size(), Request.size());
  EXPECT_EQ(RefChecksum(Sent[0].Payload.data(), Sent[0].Payload.size()), 0);
  EXPECT_TRUE(std::equal(Sent[0].Payload.begin() + 4, Sent[0].Payload.end(), Request.begin() + 4));
}

// Replies only go to a single host: requests from addresses that name many
// hosts (or none) would turn one request into a storm.
TEST_F(IcmpTest, EchoRequestsFromNonUnicastSourcesAreDropped) {
  // In order: no address, the limited broadcast, the subnet's broadcast, a multicast group and an
  // address from the reserved range.
  for (UINT32 Src :
       {Ip(0, 0, 0, 0), Ip(255, 255, 255, 255), Ip(192, 168, 1, 255), Ip(224, 0, 0, 9), Ip(240, 0, 0, 1)}) {
    InjectIcmp(EchoRequest(1, 2, Pattern(16)), Src);
    Run(5);
    EXPECT_TRUE(SentIcmp().empty()) << std::hex << Src;
  }
  InjectIcmp(EchoRequest(1, 2, Pattern(16)), Ip(192, 168, 1, 77));
  // Added before Run, during which the driver asks for this MAC. The ordinary host is the control
  // that shows the silence above was due to the source addresses.
  Neighbours[Ip(192, 168, 1, 77)] = HostMac{2, 0, 0, 0, 0, 0x77};
  Run(5);
  EXPECT_EQ(SentIcmp().size(), 1u);
}

TEST_F(IcmpTest, MessagesAreCheckedBeforeTheyAreRead) {
  EFI_IP4_PROTOCOL *IcmpChild = NewStationChild(1, true);
  TestToken *T = PostReceive(IcmpChild);
  std::vector<UINT8> BadSum = EchoRequest(1, 1, Pattern(20));
  // Flips one data bit after the checksum was computed, so nothing but the sum is wrong.
  BadSum[9] ^= 1;
  std::vector<UINT8> ZeroSum = IcmpMessage(8, 0, 0x10001, Pattern(20), true);
  std::vector<UINT8> Unreachable = IcmpError(3, 3, 0, kStation, kPeer);
  // An embedded header that claims options the message does not hold.
  std::vector<UINT8> TruncatedInner(Unreachable.begin(), Unreachable.begin() + 28);
  // Byte 8 is the first of the quoted header. 0x4F claims 15 words, or 60 bytes, while the message
  // holds only 20 after its own header.
  TruncatedInner[8] = 0x4F;
  Put16(TruncatedInner, 2, 0);
  // The checksum is made right again, so the message can be refused only for its lengths and not
  // for its sum.
  Put16(TruncatedInner, 2, RefChecksum(TruncatedInner.data(), TruncatedInner.size()));
  // One byte short of the minimum for an error: 8 bytes of ICMP header and 20 of quoted IPv4
  // header.
  std::vector<UINT8> ShortError(Unreachable.begin(), Unreachable.begin() + 27);
  Put16(ShortError, 2, 0);
  Put16(ShortError, 2, RefChecksum(ShortError.data(), ShortError.size()));
  // The query of 7 bytes carries the correct sum, 0xF7FF being the complement of 0x0800, so its
  // length alone rules it out.
  struct Case {
    const char *Name;
    std::vector<UINT8> Message;
    bool Replied;
  } Cases[] = {
      {"three bytes", {8, 0, 0}, false},
      {"type 17", IcmpMessage(17, 0, 0, Pattern(8)), false},
      {"type 14", IcmpMessage(14, 0, 0, Pattern(12)), false},
      {"type 1", IcmpMessage(1, 0, 0, Pattern(12)), false},
      {"wrong checksum", BadSum, false},
      {"checksum field 0", ZeroSum, true},
      {"query of 7 bytes", {8, 0, 0xF7, 0xFF, 0, 0, 0}, false},
      {"error of 27 bytes", ShortError, false},
      {"error with a truncated inner header", TruncatedInner, false},
  };
  for (const Case &C : Cases) {
    InjectIcmp(C.Message);
    Run(5);
    EXPECT_EQ(SentIcmp().size(), C.Replied ? 1u : 0u) << C.Name;
    // One token stays posted through all the cases. It must not complete for the answered request
    // either, since the driver handles echo requests itself.
    EXPECT_EQ(T->Signals, 0) << C.Name;
  }
  EXPECT_EQ(IcmpChild->Cancel(IcmpChild, &T->Token), EFI_SUCCESS);
}

TEST_F(IcmpTest, ErrorsReachTheChildrenWhoseFiltersAcceptThem) {
  // The fixture's UDP child does not accept errors; these do, or take ICMP.
  EFI_IP4_PROTOCOL *Udp = NewStationChild(17, true);
  // Accepts errors but is bound to protocol 6, so the protocol of the quoted datagram, not that of
  // the ICMP message, must decide.
  EFI_IP4_PROTOCOL *Tcp = NewStationChild(6, true);
  EFI_IP4_PROTOCOL *Icmp = NewStationChild(1, false);
  TestToken *Plain = PostReceive(Child);
  TestToken *UdpT = PostReceive(Udp);
  TestToken *TcpT = PostReceive(Tcp);
  TestToken *IcmpT = PostReceive(Icmp);

  std::vector<UINT8> Error = IcmpError(3, 3, 0, kStation, kPeer, 17);
  InjectIcmp(Error);
  Run(5);
  EXPECT_EQ(Plain->Signals, 0) << "AcceptIcmpErrors FALSE";
  EXPECT_EQ(TcpT->Signals, 0) << "about another protocol";
  ASSERT_EQ(UdpT->Signals, 1);
  EXPECT_EQ(UdpT->Token.Status, EFI_ICMP_ERROR);
  // The child gets the whole ICMP message, including its header, and not just the quoted datagram.
  EXPECT_EQ(Data(UdpT->Token.Packet.RxData), Error);
  ASSERT_EQ(IcmpT->Signals, 1) << "a child of protocol ICMP takes errors as ICMP";
  EXPECT_EQ(IcmpT->Token.Status, EFI_ICMP_ERROR);
  Recycle(UdpT);
  Recycle(IcmpT);

  // A time exceeded about TCP goes to the TCP child only.
  UdpT = PostReceive(Udp);
  IcmpT = PostReceive(Icmp);
  // The TCP child's token from the first round is still posted and is the one completed here.
  InjectIcmp(IcmpError(11, 0, 0, kStation, kPeer, 6));
  Run(5);
  EXPECT_EQ(UdpT->Signals, 0);
  ASSERT_EQ(TcpT->Signals, 1);
  EXPECT_EQ(TcpT->Token.Status, EFI_ICMP_ERROR);
  Recycle(TcpT);
  ASSERT_EQ(IcmpT->Signals, 1);
  Recycle(IcmpT);

  // Queries other than echo requests go up with a success status, unanswered.
  IcmpT = PostReceive(Icmp);
  std::vector<UINT8> Info = IcmpMessage(15, 0, 0x00050006, {});
  InjectIcmp(Info);
  Run(5);
  EXPECT_TRUE(SentIcmp().empty());
  ASSERT_EQ(IcmpT->Signals, 1);
  EXPECT_EQ(IcmpT->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Data(IcmpT->Token.Packet.RxData), Info);
  Recycle(IcmpT);
  // This token has waited since the error about TCP, so neither that nor the query reached the UDP
  // child.
  EXPECT_EQ(UdpT->Signals, 0);
  EXPECT_EQ(Udp->Cancel(Udp, &UdpT->Token), EFI_SUCCESS);
  EXPECT_EQ(Child->Cancel(Child, &Plain->Token), EFI_SUCCESS);
}

// Gives the fixture's child a default route through kPeer, so traffic to kFar first goes to that
// router and a redirect has something to change.
class RedirectTest : public IcmpTest {
 protected:
  static constexpr UINT32 kFar = Ip(10, 0, 0, 5);
  static constexpr UINT32 kBetter = Ip(192, 168, 1, 2);
  inline static const HostMac kBetterMac = {2, 0, 0, 0, 0, 0x22};

  void SetUp() override {
    IcmpTest::SetUp();
    Neighbours[kBetter] = kBetterMac;
    EFI_IPv4_ADDRESS Zero = Ip4AddressFromHost(0), Via = Ip4AddressFromHost(kPeer);
    // FALSE adds the route. Address 0 with mask 0 matches every destination, and kPeer is the next
    // hop.
    ASSERT_EQ(Child->Routes(Child, FALSE, &Zero, &Zero, &Via), EFI_SUCCESS);
  }

  // The next hop's MAC of one datagram to kFar (or another destination).
  HostMac SendFar(UINT32 Dst = kFar) {
    Tx &X = NewTx(Dst, Pattern(40));
    EXPECT_EQ(Send(Child, X), EFI_SUCCESS);
    Run(5);
    HostMac Mac{};
    int Count = 0;
    for (const SentIp4 &F : SentIpv4()) {
      // Matches on the IPv4 destination, which stays the far host, while the Ethernet destination
      // shows the router chosen.
      if (F.Dst == Dst) {
        Mac = F.DstMac;
        Count++;
      }
    }
    // With no datagram the MAC would be all zeros, and with several the last would win, so exactly
    // one is required.
    EXPECT_EQ(Count, 1);
    return Mac;
  }

  IP4_CHILD_INSTANCE *Instance() { return Ip4InstanceFromProtocol(Child); }
};

TEST_F(RedirectTest, ValidRedirectMovesTheNextDatagram) {
  // This first send also puts the route to kFar in use, which the redirect then changes.
  ASSERT_EQ(SendFar(), kQuadnetPeerMac);
  // Type 5 code 1 redirects a single host. The 32-bit field names the new gateway, and the quoted
  // datagram is the one the station sent to kFar.
  InjectIcmp(IcmpError(5, 1, kBetter, kStation, kFar));
  Run(5);
  EXPECT_EQ(SendFar(), kBetterMac);
  // The route table itself still names the first router.
  ROUTE_ENTRY *Route = RouteFindLongest(Instance()->RouteTable, kFar);
  ASSERT_NE(Route, nullptr);
  EXPECT_EQ(Route->NextHop, kPeer);
  // The lookup hands out a reference that the caller has to release.
  RouteEntryRelease(Route);
}

TEST_F(RedirectTest, RedirectsThatCannotBeTrustedChangeNothing) {
  ASSERT_EQ(SendFar(), kQuadnetPeerMac);
  // Each case departs from the accepted redirect in one respect: its sender, its gateway or the
  // quoted datagram.
  struct Case {
    const char *Name;
    std::vector<UINT8> Message;
    UINT32 From;
  } Cases[] = {
      {"not from the router used", IcmpError(5, 1, kBetter, kStation, kFar), Ip(192, 168, 1, 3)},
      {"gateway off-link", IcmpError(5, 1, Ip(192, 168, 2, 2), kStation, kFar), kPeer},
      {"gateway is the subnet broadcast", IcmpError(5, 1, Ip(192, 168, 1, 255), kStation, kFar), kPeer},
      {"gateway is this host", IcmpError(5, 1, kStation, kStation, kFar), kPeer},
      {"about another host's datagram", IcmpError(5, 1, kBetter, Ip(192, 168, 1, 30), kFar), kPeer},
      {"about another destination", IcmpError(5, 1, kBetter, kStation, Ip(10, 0, 0, 6)), kPeer},
  };
  for (const Case &C : Cases) {
    InjectIcmp(C.Message, C.From);
    Run(5);
    // Sending again after every message catches a wrong change at the case that caused it.
    EXPECT_EQ(SendFar(), kQuadnetPeerMac) << C.Name;
  }
}

// A neighbour reached directly has no first-hop gateway: a redirect "from"
// it about traffic to itself, naming a gateway that does not exist, would
// cut it off for good.
TEST_F(RedirectTest, RedirectForAnOnLinkDestinationIsRefused) {
  ASSERT_EQ(SendFar(kPeer), kQuadnetPeerMac);
  for (UINT8 Code : {0, 1}) {
    // The gateway is inside the subnet and the sender is the next hop in use, so those checks
    // alone would let the redirect through. Codes 0 and 1 cover the network and the host form.
    InjectIcmp(IcmpError(5, Code, Ip(192, 168, 1, 99), kStation, kPeer), kPeer);
    Run(5);
    EXPECT_EQ(SendFar(kPeer), kQuadnetPeerMac) << int(Code);
  }
  // The gateway used for far traffic may still redirect it.
  ASSERT_EQ(SendFar(), kQuadnetPeerMac);
  InjectIcmp(IcmpError(5, 1, kBetter, kStation, kFar), kPeer);
  Run(5);
  // The same sender is obeyed for kFar, so the refusal depends on the destination being on-link
  // and not on who sent it.
  EXPECT_EQ(SendFar(), kBetterMac);
}

}  // namespace

namespace {

// A reply that cannot be made leaves neither the request nor a copy behind.
TEST_F(IcmpTest, EchoReplyWithoutMemoryFreesTheRequest) {
  std::vector<UINT8> Request = EchoRequest(1, 1, Pattern(100));
  // The buffer is built by hand so that IcmpInput can be called directly, with the pool failing
  // from its first allocation on.
  PACKET_BUF *P = PacketBufAllocate(static_cast<UINT32>(Request.size()));
  ASSERT_NE(P, nullptr);
  std::copy(Request.begin(), Request.end(), PacketBufExtend(P, static_cast<UINT32>(Request.size()), PACKET_BUF_TAIL));
  // Set here because the message skips the IPv4 input path.
  Ip4GetClip(P)->CastType = CAST_LOCAL_HOST;
  EFI_IP4_HEADER Head{};
  Head.Protocol = IP4_PROTO_ICMP;
  Ip4SetHeadAddress(Head.SourceAddress, kPeer);
  Ip4SetHeadAddress(Head.DestinationAddress, kStation);
  FailPoolAfter(0);
  // IcmpInput takes over the packet even when it fails, so the case must not free it. A packet
  // left behind would show in TearDown's pool comparison.
  EXPECT_EQ(IcmpInput(Service, &Head, P), EFI_OUT_OF_RESOURCES);
  StopFailing();
  Run(5);
  EXPECT_TRUE(SentIcmp().empty());
}

}  // namespace
