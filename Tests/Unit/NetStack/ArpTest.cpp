// The ARP driver over the product MNP on the simulated NIC: requests with
// retries and time-outs, replies, learning, cancel, the cache members and
// packets of every malformed length.
#include "NetStackFixture.h"

namespace {

constexpr UINT32 kStationIp = Ip(10, 0, 0, 1);
constexpr UINT32 kPeerIp = Ip(10, 0, 0, 2);

// The fields of a sent ARP packet that the tests compare, with IP addresses in host order so that
// they match the Ip() constants.
struct ArpFrame {
  HostMac Dst;
  UINT16 Op;
  HostMac SenderMac;
  UINT32 SenderIp;
  HostMac TargetMac;
  UINT32 TargetIp;
};

// Keeps the ARP frames and skips the rest. 42 bytes are the 14 of the Ethernet header plus the 28
// of an IPv4 ARP packet, so the fixed offsets below stay inside the frame: the opcode, at byte 6
// of the packet, is at 14 + 6 = 20.
std::vector<ArpFrame> ArpFrames(const std::vector<HostFrame> &Frames) {
  std::vector<ArpFrame> Out;
  auto Ip32 = [](const UINT8 *P) { return UINT32(P[0]) << 24 | UINT32(P[1]) << 16 | UINT32(P[2]) << 8 | P[3]; };
  for (const HostFrame &F : Frames) {
    if (F.size() < 42 || F[12] != 0x08 || F[13] != 0x06) continue;
    ArpFrame A{};
    std::copy(F.begin(), F.begin() + 6, A.Dst.begin());
    A.Op = UINT16(F[20] << 8 | F[21]);
    std::copy(F.begin() + 22, F.begin() + 28, A.SenderMac.begin());
    A.SenderIp = Ip32(&F[28]);
    std::copy(F.begin() + 32, F.begin() + 38, A.TargetMac.begin());
    A.TargetIp = Ip32(&F[38]);
    Out.push_back(A);
  }
  return Out;
}

// One waiting request: the event to pass in, the number of times it was signalled and the place
// for the answer. The event keeps a pointer to this object, so the object must stay where it is
// until its destructor closes the event.
struct Resolved {
  EFI_EVENT Event = nullptr;
  int Signals = 0;
  EFI_MAC_ADDRESS Mac{};
  Resolved() { EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, this, &Event), EFI_SUCCESS); }
  ~Resolved() { gBS->CloseEvent(Event); }
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { ++static_cast<Resolved *>(Context)->Signals; }
  // Compares the six bytes of an Ethernet address; EFI_MAC_ADDRESS has room for longer ones.
  bool Is(const HostMac &M) const { return std::equal(M.begin(), M.end(), Mac.Addr); }
};

class ArpTest : public NetStackTest {
 protected:
  // The drivers are loaded before the controller is connected, and the child is created from the
  // service that connecting installs. The frames sent up to then are thrown away so that each test
  // starts with an empty wire.
  void SetUp() override {
    NetStackTest::SetUp();
    LoadMnp();
    LoadArp();
    ASSERT_EQ(Connect(), EFI_SUCCESS);
    Arp = NewChild<EFI_ARP_PROTOCOL>(gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid, &ArpChild);
    ASSERT_NE(Arp, nullptr);
    Station = IpBytes(kStationIp);
    // IPv4 with 4-byte addresses. The zeros leave entry lifetime, retry count and retry interval
    // to the driver's defaults, which the tests below see as five minutes, three sends and one
    // second.
    EFI_ARP_CONFIG_DATA Config{0x0800, 4, &Station, 0, 0, 0};
    ASSERT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);
    Service = ArpServiceOfController(Nic);
    Wire->TakeSent();
  }
  // The sender's hardware address is the peer's whatever SenderIp says. The target's is zero by
  // default, as in a request that does not know it yet.
  void InjectArp(UINT16 Op, const HostMac &Dst, UINT32 SenderIp, UINT32 TargetIp, const HostMac &TargetMac = {}) {
    Wire->Inject(EtherFrame(Dst, kPeerMac, 0x0806, ArpPayload(Op, kPeerMac, SenderIp, TargetMac, TargetIp)));
  }
  EFI_HANDLE ArpChild = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_IPv4_ADDRESS Station{};
  ARP_SERVICE *Service = nullptr;
};

TEST_F(ArpTest, RequestResolvesOnceThenAnswersFromTheCache) {
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  Resolved R;
  // A non-zero byte beforehand shows that Request itself clears the address while the answer is
  // pending.
  R.Mac.Addr[0] = 0xEE;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R.Event, &R.Mac), EFI_NOT_READY);
  EXPECT_EQ(R.Mac.Addr[0], 0);
  std::vector<ArpFrame> Sent = ArpFrames(Wire->TakeSent());
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Dst, kBroadcastMac);
  EXPECT_EQ(Sent[0].Op, 1);
  EXPECT_EQ(Sent[0].SenderMac, kStationMac);
  EXPECT_EQ(Sent[0].SenderIp, kStationIp);
  EXPECT_EQ(Sent[0].TargetMac, HostMac{});
  EXPECT_EQ(Sent[0].TargetIp, kPeerIp);
  // A second request for the same address joins the first.
  Resolved R2;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R2.Event, &R2.Mac), EFI_NOT_READY);
  EXPECT_TRUE(Wire->TakeSent().empty());

  // A single reply completes both waiting requests, each with its own event and address.
  InjectArp(2, kStationMac, kPeerIp, kStationIp, kStationMac);
  Run(5);
  EXPECT_EQ(R.Signals, 1);
  EXPECT_EQ(R2.Signals, 1);
  EXPECT_TRUE(R.Is(kPeerMac));
  EXPECT_TRUE(R2.Is(kPeerMac));
  // Long enough for retries to show up, had the answer not ended the request.
  Run(5000);
  EXPECT_EQ(R.Signals, 1);
  EXPECT_TRUE(ArpFrames(Wire->TakeSent()).empty());

  EFI_MAC_ADDRESS Mac{};
  // Answered from the cache, the call succeeds at once and needs no event.
  EXPECT_EQ(Arp->Request(Arp, &Peer, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), Mac.Addr));
  // Limited broadcast and groups need no request.
  EFI_IPv4_ADDRESS All = IpBytes(0xFFFFFFFF), Group = IpBytes(Ip(224, 1, 2, 3));
  EXPECT_EQ(Arp->Request(Arp, &All, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(Mac.Addr[0], 0xFF);
  EXPECT_EQ(Arp->Request(Arp, &Group, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(Mac.Addr[0], 0x01);
  EXPECT_EQ(Mac.Addr[3], 0x01);
  EXPECT_TRUE(Wire->TakeSent().empty());
}

TEST_F(ArpTest, UnansweredRequestIsRetriedThenFailsWithTheMacZero) {
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  Resolved R;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R.Event, &R.Mac), EFI_NOT_READY);
  // Sends go out at 0, 1 and 2 seconds. At 2.5 seconds the last one still has time for an answer;
  // the request gives up at 3, inside the next wait.
  Run(2500);
  EXPECT_EQ(R.Signals, 0);
  Run(1000);
  EXPECT_EQ(R.Signals, 1);
  // The event is signalled on failure just as on success, so the zero address is what tells the
  // waiter that nobody answered.
  EXPECT_TRUE(R.Is(HostMac{}));
  // Three requests in all, a second apart.
  EXPECT_EQ(ArpFrames(Wire->TakeSent()).size(), 3u);
  Run(5000);
  EXPECT_EQ(R.Signals, 1);
  EXPECT_TRUE(Wire->TakeSent().empty());
}

TEST_F(ArpTest, ConfiguredRetriesAndTimeoutsAreHonoured) {
  // A configured child does not accept other settings, so it is unconfigured first.
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EFI_ARP_CONFIG_DATA Config{0x0800, 4, &Station, 0, 4, 2000000};  // 5 sends, 200 ms apart
  ASSERT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  Resolved R;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R.Event, &R.Mac), EFI_NOT_READY);
  // Times are in units of 100 ns, so 2000000 is 200 ms. The first send and four retries go out
  // from 0 to 800 ms, and the request fails at 1000.
  Run(1100);
  EXPECT_EQ(R.Signals, 1);
  EXPECT_EQ(ArpFrames(Wire->TakeSent()).size(), 5u);
}

TEST_F(ArpTest, CancelSignalsWithTheMacZeroAndStopsTheRequest) {
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  Resolved R;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R.Event, &R.Mac), EFI_NOT_READY);
  // The refused call leaves the request waiting, as the successful cancel below shows.
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_INVALID_PARAMETER);
  {
    // The notify function runs at TPL_NOTIFY, above TPL_CALLBACK, so the signal must be visible as
    // soon as Cancel returns, even to a caller at this raised level.
    EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
    EXPECT_EQ(Arp->Cancel(Arp, &Peer, R.Event), EFI_SUCCESS);
    EXPECT_EQ(R.Signals, 1);
    gBS->RestoreTPL(Old);
  }
  EXPECT_TRUE(R.Is(HostMac{}));
  EXPECT_EQ(Arp->Cancel(Arp, &Peer, R.Event), EFI_NOT_FOUND);
  // Removes the request sent before the cancel, so that what appears afterwards could only be a
  // retry.
  Wire->TakeSent();
  Run(5000);
  EXPECT_TRUE(Wire->TakeSent().empty());
  EXPECT_EQ(R.Signals, 1);
}

TEST_F(ArpTest, RepliesToRequestsForTheStationAndLearnsTheAsker) {
  InjectArp(1, kBroadcastMac, kPeerIp, kStationIp);
  InjectArp(1, kBroadcastMac, kPeerIp, Ip(10, 0, 0, 77));  // someone else's
  Run(5);
  std::vector<ArpFrame> Sent = ArpFrames(Wire->TakeSent());
  ASSERT_EQ(Sent.size(), 1u);
  // The reply goes straight to the asker although the request was a broadcast.
  EXPECT_EQ(Sent[0].Dst, kPeerMac);
  EXPECT_EQ(Sent[0].Op, 2);
  EXPECT_EQ(Sent[0].SenderMac, kStationMac);
  EXPECT_EQ(Sent[0].SenderIp, kStationIp);
  EXPECT_EQ(Sent[0].TargetMac, kPeerMac);
  EXPECT_EQ(Sent[0].TargetIp, kPeerIp);
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  EFI_MAC_ADDRESS Mac{};
  // Success without an event shows that the asker's address was learnt from its own request.
  EXPECT_EQ(Arp->Request(Arp, &Peer, nullptr, &Mac), EFI_SUCCESS);
  // A request between other hosts teaches nothing new.
  InjectArp(1, kBroadcastMac, Ip(10, 0, 0, 9), Ip(10, 0, 0, 77));
  Run(5);
  EFI_IPv4_ADDRESS Nine = IpBytes(Ip(10, 0, 0, 9));
  // With no output arguments Find only tells whether a matching entry exists.
  EXPECT_EQ(Arp->Find(Arp, TRUE, &Nine, nullptr, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Learnt entries live five minutes.
  Run(301000);
  // 301000 ms is one second past the five minutes.
  EXPECT_EQ(Arp->Find(Arp, TRUE, &Peer, nullptr, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, MalformedPacketsAreDroppedWhateverTheirLength) {
  // A request for the station that would be answered if whole, so silence can only come from the
  // damage done below.
  std::vector<UINT8> Good = ArpPayload(1, kPeerMac, kPeerIp, HostMac{}, kStationIp);
  struct Case {
    const char *What;
    std::vector<UINT8> Packet;
  };
  std::vector<Case> Cases;
  // The lengths sit around the limits: 7 is one short of the 8-byte fixed part, 8 has no addresses
  // at all, and 27 is one short of the full 28.
  for (size_t Length : {0, 1, 7, 8, 20, 27}) Cases.push_back({"truncated", {Good.begin(), Good.begin() + Length}});
  // Changes one byte of a fresh copy, so each case has a single defect and the rest of the packet
  // stays valid.
  auto Patched = [&Good](size_t At, UINT8 Value) {
    std::vector<UINT8> P = Good;
    P[At] = Value;
    return P;
  };
  Cases.push_back({"hardware type", Patched(1, 6)});
  Cases.push_back({"protocol type", Patched(2, 0x86)});
  Cases.push_back({"hardware length", Patched(4, 8)});
  Cases.push_back({"protocol length", Patched(5, 16)});
  Cases.push_back({"opcode", Patched(7, 3)});
  // The lowest bit of the first byte marks a group address, which cannot be the address of a
  // single sender.
  Cases.push_back({"group sender", Patched(8, 0x01)});
  for (const Case &C : Cases) Wire->Inject(EtherFrame(kBroadcastMac, kPeerMac, 0x0806, C.Packet));
  Run(5);
  EXPECT_TRUE(ArpFrames(Wire->TakeSent()).empty());
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  EXPECT_EQ(Arp->Find(Arp, TRUE, &Peer, nullptr, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // All but the group sender, which is well formed and refused later.
  EXPECT_EQ(Service->RxMalformed, Cases.size() - 1);
  // The same packet whole is answered.
  Wire->Inject(EtherFrame(kBroadcastMac, kPeerMac, 0x0806, Good));
  Run(5);
  EXPECT_EQ(ArpFrames(Wire->TakeSent()).size(), 1u);
}

TEST_F(ArpTest, AddFindDeleteFlushAndDeny) {
  EFI_IPv4_ADDRESS A = IpBytes(Ip(10, 0, 0, 5)), B = IpBytes(Ip(10, 0, 0, 6)), D = IpBytes(Ip(10, 0, 0, 7));
  HostMac MacA = {2, 0, 0, 0, 0, 5}, MacB = {2, 0, 0, 0, 0, 6};
  EXPECT_EQ(Arp->Add(Arp, FALSE, &A, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Arp->Add(Arp, FALSE, &A, MacA.data(), 0, FALSE), EFI_SUCCESS);         // static
  ASSERT_EQ(Arp->Add(Arp, FALSE, &B, MacB.data(), 10000000, FALSE), EFI_SUCCESS);  // one second
  // The last argument permits overwriting. Without it an existing entry for the address is kept
  // and the call is refused.
  EXPECT_EQ(Arp->Add(Arp, FALSE, &A, MacB.data(), 0, FALSE), EFI_ACCESS_DENIED);
  // A deny entry: it has no hardware address and makes requests for the address fail.
  ASSERT_EQ(Arp->Add(Arp, TRUE, &D, nullptr, 0, FALSE), EFI_SUCCESS);

  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  // Length is the size of one entry and not of all three: the header, 4 bytes of IP address and 6
  // of hardware address.
  EXPECT_EQ(Length, sizeof(EFI_ARP_FIND_DATA) + 10);
  gBS->FreePool(Entries);
  // FALSE searches by hardware address, which only the static entry matches. Find allocates the
  // result from pool, so the caller frees it after each successful search.
  ASSERT_EQ(Arp->Find(Arp, FALSE, MacA.data(), &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EFI_ARP_FIND_DATA Found;
  std::memcpy(&Found, Entries, sizeof(Found));
  // The addresses follow the header directly, the IP address first and the hardware address after
  // it.
  auto *Addresses = reinterpret_cast<UINT8 *>(Entries) + sizeof(EFI_ARP_FIND_DATA);
  EXPECT_TRUE(Found.StaticFlag);
  EXPECT_FALSE(Found.DenyFlag);
  EXPECT_EQ(Found.SwAddressType, 0x0800);
  EXPECT_EQ(std::vector<UINT8>(Addresses, Addresses + 4), std::vector<UINT8>(A.Addr, A.Addr + 4));
  EXPECT_EQ(std::vector<UINT8>(Addresses + 4, Addresses + 10), std::vector<UINT8>(MacA.begin(), MacA.end()));
  gBS->FreePool(Entries);

  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Arp->Request(Arp, &D, nullptr, &Mac), EFI_ACCESS_DENIED);
  // Outlasts the one-second lifetime of B, while the static entry stays.
  Run(1500);
  EXPECT_EQ(Arp->Find(Arp, TRUE, &B, nullptr, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_FOUND);  // only static and deny entries are left
  ASSERT_EQ(Arp->Delete(Arp, TRUE, &A), EFI_SUCCESS);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, &A), EFI_NOT_FOUND);
  // A null address removes all that is left, including the deny entry.
  ASSERT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, AddCompletesAWaitingRequest) {
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  Resolved R;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R.Event, &R.Mac), EFI_NOT_READY);
  // Add signals the waiter before it returns, so no time has to pass here. The cast is needed
  // because the parameter is not const.
  ASSERT_EQ(Arp->Add(Arp, FALSE, &Peer, const_cast<UINT8 *>(kPeerMac.data()), 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(R.Signals, 1);
  EXPECT_TRUE(R.Is(kPeerMac));
}

TEST_F(ArpTest, ConfigureRules) {
  EFI_IPv4_ADDRESS Other = IpBytes(Ip(10, 0, 0, 50));
  EFI_ARP_CONFIG_DATA Change{0x0800, 4, &Other, 0, 0, 0};
  // The station address cannot be changed in place. The same data is accepted at the end, once the
  // child has been unconfigured.
  EXPECT_EQ(Arp->Configure(Arp, &Change), EFI_ACCESS_DENIED);
  EFI_ARP_CONFIG_DATA Ipv6{0x86DD, 16, &Other, 0, 0, 0};
  EXPECT_EQ(Arp->Configure(Arp, &Ipv6), EFI_UNSUPPORTED);
  EFI_ARP_CONFIG_DATA NoStation{0x0800, 4, nullptr, 0, 0, 0};
  EXPECT_EQ(Arp->Configure(Arp, &NoStation), EFI_INVALID_PARAMETER);
  // Unconfiguring ends the child's waits.
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  Resolved R;
  ASSERT_EQ(Arp->Request(Arp, &Peer, R.Event, &R.Mac), EFI_NOT_READY);
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(R.Signals, 1);
  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Arp->Request(Arp, &Peer, nullptr, &Mac), EFI_NOT_STARTED);
  ASSERT_EQ(Arp->Configure(Arp, &Change), EFI_SUCCESS);
}

TEST_F(ArpTest, ParserChecksEveryLength) {
  std::vector<UINT8> Good = ArpPayload(2, kPeerMac, kPeerIp, kStationMac, kStationIp);
  ARP_PACKET_VIEW View;
  // Every length from 0 to 27 must be refused; only the full 28 bytes are accepted below.
  for (UINT32 Length = 0; Length < Good.size(); ++Length)
    EXPECT_FALSE(ArpParsePacket(Good.data(), Length, &View)) << Length;
  ASSERT_TRUE(ArpParsePacket(Good.data(), static_cast<UINT32>(Good.size()), &View));
  EXPECT_EQ(View.Opcode, 2);
  EXPECT_EQ(std::vector<UINT8>(View.TargetIp, View.TargetIp + 4), std::vector<UINT8>({10, 0, 0, 1}));
}

}  // namespace

TEST_F(ArpTest, OverwrittenEntriesAndTheChildsEntryLifetime) {
  EFI_IPv4_ADDRESS Peer = IpBytes(kPeerIp);
  const HostMac Newer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  ASSERT_EQ(Arp->Add(Arp, FALSE, &Peer, const_cast<UINT8 *>(kPeerMac.data()), 10000000, TRUE), EFI_SUCCESS);
  // With overwriting allowed the second address replaces the first, and the request that follows
  // gets the newer one.
  ASSERT_EQ(Arp->Add(Arp, FALSE, &Peer, const_cast<UINT8 *>(Newer.data()), 10000000, TRUE), EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Arp->Request(Arp, &Peer, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Newer.begin(), Newer.end(), Mac.Addr));
  // The entry has a lifetime and is not static, so there is something to flush, and the part below
  // starts with an empty cache.
  ASSERT_EQ(Arp->Flush(Arp), EFI_SUCCESS);

  // Entries learnt live as long as the child's configuration says.
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  // 2 * 10000000 units of 100 ns are two seconds: the entry learnt below is still found after 1
  // second and gone after 2.5.
  EFI_ARP_CONFIG_DATA Config{0x0800, 4, &Station, 2 * 10000000, 0, 0};
  ASSERT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);
  InjectArp(1, kBroadcastMac, kPeerIp, kStationIp);
  Run(1000);
  EXPECT_EQ(Arp->Find(Arp, TRUE, &Peer, nullptr, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Run(1500);
  EXPECT_EQ(Arp->Find(Arp, TRUE, &Peer, nullptr, nullptr, nullptr, FALSE), EFI_NOT_FOUND);

  // Unconfigured, the child's address is no longer answered.
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  // Clears the reply to the earlier request, so that any ARP frame found below would be an answer
  // to the new one.
  Wire->TakeSent();
  InjectArp(1, kBroadcastMac, kPeerIp, kStationIp);
  Run(5);
  EXPECT_TRUE(ArpFrames(Wire->TakeSent()).empty());
}
