/*
 * Drives the ARP protocol against a peer that exists only as frames on an in-memory wire. The
 * fixture configures one child for the station address; a test then calls the protocol, injects
 * the peer's frames and uses Run to let time pass. A request that misses the cache returns
 * EFI_NOT_READY and fills in the MAC later, so the event and the MAC buffer must stay valid until
 * it ends. Taking the sent frames empties the wire's list, so a count covers what was sent since
 * the last take.
 */
#include "NetFixture.h"

namespace {

const UINT8 kStationIp[4] = {198, 18, 0, 2};
const UINT8 kPeerIp[4] = {198, 18, 0, 1};

// Builds the 28-byte ARP payload for Ethernet and IPv4: 8 bytes of fixed fields, then the sender's
// MAC and IP, then the target's. Only the low byte of Op is used, which is enough for request (1)
// and reply (2).
std::vector<UINT8> ArpPacket(UINT16 Op, const HostMac &SenderMac, const UINT8 *SenderIp, const HostMac &TargetMac,
                             const UINT8 *TargetIp) {
  std::vector<UINT8> P = {0, 1, 8, 0, 6, 4, 0, static_cast<UINT8>(Op)};
  P.insert(P.end(), SenderMac.begin(), SenderMac.end());
  P.insert(P.end(), SenderIp, SenderIp + 4);
  P.insert(P.end(), TargetMac.begin(), TargetMac.end());
  P.insert(P.end(), TargetIp, TargetIp + 4);
  return P;
}

class HostArpTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    Arp = NewArp(&Child);
  }

  EFI_ARP_PROTOCOL *NewArp(EFI_HANDLE *Handle) {
    auto *A = CreateChild<EFI_ARP_PROTOCOL>(gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid, Handle);
    // 0x0800 with length 4 stands for IPv4 addresses. The three zeros leave the entry lifetime,
    // retry count and retry interval at the driver's defaults.
    EFI_ARP_CONFIG_DATA C{0x0800, 4, const_cast<UINT8 *>(kStationIp), 0, 0, 0};
    EXPECT_EQ(A->Configure(A, &C), EFI_SUCCESS);
    return A;
  }

  // Counts ARP requests and discards the other frames taken with them. 42 bytes are the 14-byte
  // Ethernet header plus the ARP payload, bytes 12 and 13 hold the EtherType 0x0806, and byte 21
  // is the low byte of the operation (14 + 7).
  size_t RequestsOnWire() {
    size_t N = 0;
    for (const HostFrame &F : Wire->TakeSent())
      if (F.size() >= 42 && F[12] == 0x08 && F[13] == 0x06 && F[21] == 1) ++N;
    return N;
  }

  void PeerReplies() {
    Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0806, ArpPacket(2, kPeerMac, kPeerIp, kStationMac, kStationIp)));
  }

  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_HANDLE Child = nullptr;
};

TEST_F(HostArpTest, RequestResolvesOnceThenHitsTheCache) {
  SignalCounter Resolved;
  EFI_EVENT Event = NewEvent(&Resolved);
  UINT8 Mac[6] = {};
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), Event, Mac), EFI_NOT_READY);

  auto Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  const HostFrame &Req = Sent[0];
  ASSERT_GE(Req.size(), 42u);
  // The target's MAC is not known yet, so the request goes to the broadcast address.
  EXPECT_EQ(std::memcmp(Req.data(), "\xff\xff\xff\xff\xff\xff", 6), 0);
  EXPECT_EQ(std::memcmp(&Req[22], kStationMac.data(), 6), 0);  // sender MAC
  EXPECT_EQ(std::memcmp(&Req[28], kStationIp, 4), 0);          // sender IP
  EXPECT_EQ(std::memcmp(&Req[38], kPeerIp, 4), 0);             // target IP

  PeerReplies();
  Run(2);
  EXPECT_EQ(Resolved.Count, 1);
  EXPECT_EQ(std::memcmp(Mac, kPeerMac.data(), 6), 0);

  UINT8 Again[6] = {};
  // A cache hit fills in the MAC before returning and does not signal the event, so the count
  // stays at 1.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), Event, Again), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Again, kPeerMac.data(), 6), 0);
  // A retry timer left running after the reply would show up as further requests in this time.
  Run(5000);
  EXPECT_EQ(Resolved.Count, 1);
  EXPECT_EQ(RequestsOnWire(), 0u);
}

TEST_F(HostArpTest, SilentTargetRetriesThenSignalsOnceWithZeroMac) {
  SignalCounter Resolved;
  UINT8 Mac[6] = {};
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), NewEvent(&Resolved), Mac), EFI_NOT_READY);
  Run(1500);
  EXPECT_EQ(Resolved.Count, 0);
  Run(10000);
  EXPECT_EQ(Resolved.Count, 1);
  // Nothing was taken from the wire before, so the three requests include the first one.
  EXPECT_EQ(RequestsOnWire(), 3u);
  const UINT8 Zero[6] = {};
  // The event is signalled on failure too; the zero MAC is what tells the caller that the target
  // did not answer.
  EXPECT_EQ(std::memcmp(Mac, Zero, 6), 0);
  // A late reply changes nothing for the ended request.
  PeerReplies();
  Run(2);
  EXPECT_EQ(Resolved.Count, 1);
  EXPECT_EQ(std::memcmp(Mac, Zero, 6), 0);
}

TEST_F(HostArpTest, CancelSignalsAtOnceAndOnlyTheMatchingWaiter) {
  EFI_HANDLE OtherChild = nullptr;
  EFI_ARP_PROTOCOL *Other = NewArp(&OtherChild);
  SignalCounter Mine, Theirs;
  UINT8 MyMac[6] = {}, TheirMac[6] = {};
  EFI_EVENT MyEvent = NewEvent(&Mine);
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), MyEvent, MyMac), EFI_NOT_READY);
  ASSERT_EQ(Other->Request(Other, const_cast<UINT8 *>(kPeerIp), NewEvent(&Theirs), TheirMac), EFI_NOT_READY);
  EXPECT_EQ(RequestsOnWire(), 1u);  // one resolution for both children

  // At this TPL no callback at TPL_CALLBACK can run, so the signal seen below has to come from
  // within Cancel itself.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Arp->Cancel(Arp, const_cast<UINT8 *>(kPeerIp), MyEvent), EFI_SUCCESS);
  EXPECT_EQ(Mine.Count, 1);
  EXPECT_EQ(Arp->Cancel(Arp, const_cast<UINT8 *>(kPeerIp), MyEvent), EFI_NOT_FOUND);
  Bs->RestoreTPL(Old);

  // The other child's request must have outlived the cancel, and the cancelled one must not have
  // its buffer written any more.
  PeerReplies();
  Run(2);
  EXPECT_EQ(Mine.Count, 1);
  EXPECT_EQ(Theirs.Count, 1);
  const UINT8 Zero[6] = {};
  EXPECT_EQ(std::memcmp(MyMac, Zero, 6), 0);
  EXPECT_EQ(std::memcmp(TheirMac, kPeerMac.data(), 6), 0);
}

TEST_F(HostArpTest, AnswersRequestsForConfiguredStationsOnly) {
  // No station has this address. Both questions are injected before time runs, so the single frame
  // found afterwards must be the answer to the second one.
  const UINT8 Elsewhere[4] = {198, 18, 0, 77};
  Wire->Inject(EtherFrame(HostMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kPeerMac, 0x0806,
                          ArpPacket(1, kPeerMac, kPeerIp, HostMac{}, Elsewhere)));
  Wire->Inject(EtherFrame(HostMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kPeerMac, 0x0806,
                          ArpPacket(1, kPeerMac, kPeerIp, HostMac{}, kStationIp)));
  Run(2);
  auto Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  const HostFrame &Reply = Sent[0];
  EXPECT_EQ(std::memcmp(Reply.data(), kPeerMac.data(), 6), 0);
  EXPECT_EQ(Reply[21], 2);                                       // reply
  EXPECT_EQ(std::memcmp(&Reply[22], kStationMac.data(), 6), 0);  // our MAC
  EXPECT_EQ(std::memcmp(&Reply[28], kStationIp, 4), 0);
  // The target MAC lies at 14 + 18 = 32, after the sender's MAC and IP.
  EXPECT_EQ(std::memcmp(&Reply[32], kPeerMac.data(), 6), 0);

  // The asker was learnt: resolving it needs no request.
  UINT8 Mac[6] = {};
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_SUCCESS);

  // Unconfigured, the address is no longer answered.
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  Wire->Inject(EtherFrame(HostMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kPeerMac, 0x0806,
                          ArpPacket(1, kPeerMac, kPeerIp, HostMac{}, kStationIp)));
  Run(2);
  // The sent frames were taken before the request above, so this also confirms that the request
  // was answered from the cache.
  EXPECT_EQ(Wire->SentCount(), 0u);
}

TEST_F(HostArpTest, CacheEntriesExpireAfterTheConfiguredTime) {
  EFI_HANDLE Short = nullptr;
  auto *A = CreateChild<EFI_ARP_PROTOCOL>(gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid, &Short);
  const UINT8 Other[4] = {198, 18, 0, 9};
  // The lifetime is in units of 100 ns.
  EFI_ARP_CONFIG_DATA C{0x0800, 4, const_cast<UINT8 *>(Other), 2 * 10000000, 0, 0};  // entries live 2 s
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  UINT8 Mac[6] = {};
  ASSERT_EQ(A->Request(A, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_NOT_READY);
  PeerReplies();
  Run(1000);
  EXPECT_EQ(A->Request(A, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_SUCCESS);
  // The entry is now 2.5 s old. Only 1.5 s have passed since its last use, so a hit does not
  // extend the lifetime.
  Run(1500);
  EXPECT_EQ(A->Request(A, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_NOT_READY);
}

// An entry just used stops answering once it leaves the cache, whichever
// way it leaves, and an overwritten entry answers with its new address.
TEST_F(HostArpTest, RemovedEntriesStopAnsweringAtOnce) {
  const HostMac Newer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  enum Way { BySwAddress, ByHwAddress, All, Flush };
  // Each round ends with the peer's address unresolved and no request pending, so the next one
  // starts without a cache entry.
  for (Way W : {BySwAddress, ByHwAddress, All, Flush}) {
    SCOPED_TRACE(static_cast<int>(W));
    // The entry lives for 1 s, and the loop lets no time run, so an entry that disappears was
    // removed and did not expire. The final TRUE permits overwriting.
    ASSERT_EQ(Arp->Add(Arp, FALSE, const_cast<UINT8 *>(kPeerIp), const_cast<UINT8 *>(kPeerMac.data()), 10000000, TRUE),
              EFI_SUCCESS);
    UINT8 Mac[6] = {};
    ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_SUCCESS);
    ASSERT_EQ(Arp->Add(Arp, FALSE, const_cast<UINT8 *>(kPeerIp), const_cast<UINT8 *>(Newer.data()), 10000000, TRUE),
              EFI_SUCCESS);
    ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(Mac, Newer.data(), 6), 0);
    switch (W) {
      case BySwAddress:
        ASSERT_EQ(Arp->Delete(Arp, TRUE, const_cast<UINT8 *>(kPeerIp)), EFI_SUCCESS);
        break;
      case ByHwAddress:
        // With FALSE the address is a MAC. It has to be the newer one, since the entry was
        // overwritten above.
        ASSERT_EQ(Arp->Delete(Arp, FALSE, const_cast<UINT8 *>(Newer.data())), EFI_SUCCESS);
        break;
      case All:
        ASSERT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_SUCCESS);
        break;
      case Flush:
        ASSERT_EQ(Arp->Flush(Arp), EFI_SUCCESS);
        break;
    }
    EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_NOT_READY);
    // Exactly one new request shows that the lookup missed and a fresh resolution began. Taking
    // the frames also resets the count for the next round.
    EXPECT_EQ(RequestsOnWire(), 1u);
    // Nobody waits for the resolution: cancelling stops its retries.
    ASSERT_EQ(Arp->Cancel(Arp, const_cast<UINT8 *>(kPeerIp), nullptr), EFI_NOT_FOUND);
  }
}

TEST_F(HostArpTest, ArgumentAndStateErrors) {
  UINT8 Mac[6];
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null target address means broadcast and needs no resolution.
  EXPECT_EQ(Arp->Request(Arp, nullptr, nullptr, Mac), EFI_SUCCESS);  // broadcast
  EXPECT_EQ(std::memcmp(Mac, "\xff\xff\xff\xff\xff\xff", 6), 0);
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_NOT_FOUND);
  const UINT8 OtherIp[4] = {198, 18, 0, 3};
  EFI_ARP_CONFIG_DATA C{0x0800, 4, const_cast<UINT8 *>(OtherIp), 0, 0, 0};
  // A configured child cannot change its address directly; it must first be reset with a null
  // configuration, as below.
  EXPECT_EQ(Arp->Configure(Arp, &C), EFI_ACCESS_DENIED);
  C.SwAddressType = 0x86dd;
  // The child is still configured here, so the address type is checked before the conflict with
  // the existing configuration.
  EXPECT_EQ(Arp->Configure(Arp, &C), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, Mac), EFI_NOT_STARTED);
}

}  // namespace
