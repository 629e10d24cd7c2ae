// IGMP on the in-memory wire and the virtual clock: reports on join and
// after the unsolicited delay, answers to queries, suppression by another
// member's report, leave messages, the version 1 router fallback and the
// link layer's multicast filter.
#include <Quadnet/Ip4Igmp.h>

#include <set>

#include "IcmpFixture.h"

namespace {

constexpr UINT32 kGroupA = Ip(239, 1, 1, 1);
constexpr UINT32 kGroupB = Ip(239, 2, 2, 2);
constexpr UINT32 kSameMacAsA = Ip(224, 1, 1, 1);  // 01-00-5E-01-01-01 as well

// Type, Group and ChecksumOk are filled in only for messages of exactly 8 bytes. Any other length
// keeps these defaults, and MaxResp 0xFF then fails ExpectReport, which wants 0.
struct SentIgmp {
  UINT32 Dst = 0;
  UINT8 Type = 0;
  UINT8 MaxResp = 0xFF;
  UINT32 Group = 0;
  bool ChecksumOk = false;
  std::vector<UINT8> Options;
};

class IgmpTest : public IcmpDatapathTest {
 protected:
  void SetUp() override {
    IcmpDatapathTest::SetUp();
    // The link layer's filter as the driver programs it.
    Mnp = Service->Mnp;
    // The real function is saved before the recorder takes its place, because the recorder
    // forwards to it. Filter is static and outlives a single test, so it is cleared here, before
    // any join of the test is recorded.
    RealGroups = Mnp->Groups;
    Mnp->Groups = RecordingGroups;
    Filter.clear();
    Second = NewStationChild(17, false);
  }
  void TearDown() override {
    // Put back before the base class tears down, so that group changes made from there on reach
    // the real function directly.
    Mnp->Groups = RealGroups;
    IcmpDatapathTest::TearDown();
  }

  // Stands in for a protocol function pointer that carries no fixture pointer, which is why
  // RealGroups and Filter are static. Only calls that succeeded and named a MAC change the set. A
  // set keeps no count, so a single leave removes the address however often it was joined.
  static EFI_STATUS EFIAPI RecordingGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Join, EFI_MAC_ADDRESS *Mac) {
    EFI_STATUS Status = RealGroups(This, Join, Mac);
    if (!EFI_ERROR(Status) && Mac != nullptr) {
      HostMac M;
      std::copy(Mac->Addr, Mac->Addr + 6, M.begin());
      if (Join) {
        Filter.insert(M);
      } else {
        Filter.erase(M);
      }
    }
    return Status;
  }

  static HostMac MacOf(UINT32 Group) {
    return HostMac{0x01,
                   0x00,
                   0x5E,
                   static_cast<UINT8>((Group >> 16) & 0x7F),
                   static_cast<UINT8>(Group >> 8),
                   static_cast<UINT8>(Group)};
  }

  static EFI_STATUS Join(EFI_IP4_PROTOCOL *Ip4, UINT32 Group, BOOLEAN JoinFlag = TRUE) {
    EFI_IPv4_ADDRESS A = Ip4AddressFromHost(Group);
    return Ip4->Groups(Ip4, JoinFlag, &A);
  }

  // Each call returns the IGMP messages sent since the previous one, so tests also call it just to
  // discard earlier traffic. Source, destination MAC and IP checksum are checked for every message
  // on the way.
  std::vector<SentIgmp> Sent() {
    std::vector<SentIgmp> Out;
    for (const SentIp4 &F : SentIpv4()) {
      if (F.Protocol != 2) continue;
      SentIgmp M;
      M.Dst = F.Dst;
      M.Options = F.Options;
      EXPECT_TRUE(F.ChecksumOk);
      EXPECT_EQ(F.DstMac, MacOf(F.Dst));
      EXPECT_EQ(F.Src, kStation);
      if (F.Payload.size() == 8) {
        M.Type = F.Payload[0];
        M.MaxResp = F.Payload[1];
        M.Group = static_cast<UINT32>(Get16(F.Payload, 4)) << 16 | Get16(F.Payload, 6);
        // Summing over the message with its checksum field included gives 0 when the checksum is
        // right.
        M.ChecksumOk = RefChecksum(F.Payload.data(), 8) == 0;
      }
      Out.push_back(M);
    }
    return Out;
  }

  // Exactly one report (of Type) for Group was sent, and nothing else.
  // The all-systems group's answers to general queries are left out here;
  // the query tests count them.
  void ExpectReport(UINT32 Group, UINT8 Type, const char *What) {
    std::vector<SentIgmp> S = Sent();
    // A leave (0x17) for the all-systems group is kept, so sending one would still fail the count
    // below.
    std::erase_if(S, [](const SentIgmp &M) { return M.Group == IP4_ALLSYSTEMS_ADDRESS && M.Type != 0x17; });
    ASSERT_EQ(S.size(), 1u) << What;
    EXPECT_EQ(S[0].Type, Type) << What;
    EXPECT_EQ(S[0].Dst, Group) << What;
    EXPECT_EQ(S[0].Group, Group) << What;
    EXPECT_EQ(S[0].MaxResp, 0) << What;
    EXPECT_TRUE(S[0].ChecksumOk) << What;
    // The Router Alert option, which makes routers look at a datagram not addressed to them.
    EXPECT_EQ(S[0].Options, (std::vector<UINT8>{0x94, 0x04, 0x00, 0x00})) << What;
  }

  void Ticks(UINT64 Count) { Run(Count * 1000); }

  // A message from another host on the link.
  void InjectIgmp(UINT8 Type, UINT8 MaxResp, UINT32 Group, UINT32 Dst, size_t Length = 8, bool BadSum = false) {
    std::vector<UINT8> M(8, 0);
    M[0] = Type;
    M[1] = MaxResp;
    Put16(M, 4, Group >> 16);
    Put16(M, 6, Group);
    // The checksum is taken over all 8 bytes before the resize. With group 0 the byte cut off by
    // Length 7 is zero, so the sum still holds and only the length is wrong.
    Put16(M, 2, RefChecksum(M.data(), 8) ^ (BadSum ? 1 : 0));
    M.resize(Length);
    Ip4Spec S;
    S.Src = kPeer;
    S.Dst = Dst;
    S.Protocol = 2;
    S.Options = {0x94, 0x04, 0x00, 0x00};
    S.Payload = M;
    InjectIp(S, MacOf(Dst));
  }

  // Gives the driver's live record, or null when the group is not joined. Tests write DelayTime
  // through it, so they must have joined the group first.
  IGMP_GROUP_RECORD *Record(UINT32 Group) { return IgmpFindGroup(&Service->IgmpData, Group); }

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_IP4_PROTOCOL *Second = nullptr;
  static inline EFI_MANAGED_NETWORK_GROUPS RealGroups = nullptr;
  static inline std::set<HostMac> Filter;
};

TEST_F(IgmpTest, JoinReportsTwiceAndTheLastLeaveSendsTheLeave) {
  EXPECT_EQ(Filter.count(MacOf(IP4_ALLSYSTEMS_ADDRESS)), 0u) << "joined before the recorder, at service start";
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  ExpectReport(kGroupA, 0x16, "at once");
  EXPECT_EQ(Filter.count(MacOf(kGroupA)), 1u);
  ASSERT_EQ(Join(Second, kGroupA), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty()) << "the group was already reported";
  // The second report is due on the tenth tick: nine ticks must stay silent and the next one sends
  // it.
  Ticks(9);
  EXPECT_TRUE(Sent().empty());
  Ticks(1);
  ExpectReport(kGroupA, 0x16, "ten ticks later");
  Ticks(30);
  EXPECT_TRUE(Sent().empty()) << "nothing more unasked";

  // The second child is still a member, so this leave sends nothing and keeps both the record and
  // the filter entry.
  ASSERT_EQ(Join(Child, kGroupA, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty());
  ASSERT_NE(Record(kGroupA), nullptr);
  EXPECT_EQ(Filter.count(MacOf(kGroupA)), 1u);
  ASSERT_EQ(Join(Second, kGroupA, FALSE), EFI_SUCCESS);
  std::vector<SentIgmp> S = Sent();
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].Type, 0x17);
  EXPECT_EQ(S[0].Dst, IP4_ALLROUTERS_ADDRESS);
  EXPECT_EQ(S[0].Group, kGroupA);
  EXPECT_EQ(Record(kGroupA), nullptr);
  EXPECT_EQ(Filter.count(MacOf(kGroupA)), 0u);
}

TEST_F(IgmpTest, QueriesScheduleReportsAfterTheirMaximumResponseTime) {
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  ASSERT_EQ(Join(Child, kGroupB), EFI_SUCCESS);
  ASSERT_EQ(Join(Second, kSameMacAsA), EFI_SUCCESS);
  // Lets the unsolicited second reports go out, so that no timer is left running when the cases
  // set their own.
  Ticks(11);
  (VOID) Sent();
  struct Case {
    const char *Name;
    UINT8 MaxResp;
    UINT32 Group;
    INTN Before[4];  // A, B, same-MAC group, all-systems group
    INTN After[4];
  } Cases[] = {
      {"general, 10 s", 100, 0, {0, 15, 5, 0}, {10, 10, 5, 10}},
      {"general, 0.5 s", 5, 0, {0, 0, 3, 0}, {1, 1, 1, 1}},
      {"for A only", 30, kGroupA, {0, 0, 0, 0}, {3, 0, 0, 0}},
      {"for the all-systems group", 30, IP4_ALLSYSTEMS_ADDRESS, {0, 7, 0, 0}, {0, 7, 0, 0}},
      {"for a group not joined", 30, Ip(239, 9, 9, 9), {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  UINT32 Groups[4] = {kGroupA, kGroupB, kSameMacAsA, IP4_ALLSYSTEMS_ADDRESS};
  for (const Case &C : Cases) {
    for (int I = 0; I < 4; I++) Record(Groups[I])->DelayTime = C.Before[I];
    InjectIgmp(0x11, C.MaxResp, C.Group, C.Group == 0 ? IP4_ALLSYSTEMS_ADDRESS : C.Group);
    // Long enough to deliver the query but far below a tick of 1000, so the delays are read before
    // they count down.
    Run(5);
    for (int I = 0; I < 4; I++) EXPECT_EQ(Record(Groups[I])->DelayTime, C.After[I]) << C.Name << " group " << I;
    // Stops the timers so that no report scheduled by one case reaches the wire check at the end.
    for (UINT32 G : Groups) Record(G)->DelayTime = 0;
  }
  EXPECT_EQ(Service->IgmpData.V1RouterTimer, 0);

  // On the wire: a general query of 2 s brings one report of each group,
  // the all-systems group included, two ticks later, version 2 while no
  // version 1 router is heard.
  InjectIgmp(0x11, 20, 0, IP4_ALLSYSTEMS_ADDRESS);
  Run(5);
  Ticks(1);
  EXPECT_TRUE(Sent().empty());
  Ticks(1);
  std::vector<SentIgmp> S = Sent();
  ASSERT_EQ(S.size(), 4u);
  std::set<UINT32> Reported;
  for (const SentIgmp &M : S) {
    EXPECT_EQ(M.Type, 0x16);
    EXPECT_EQ(M.Dst, M.Group);
    Reported.insert(M.Group);
  }
  EXPECT_EQ(Reported, (std::set<UINT32>{kGroupA, kGroupB, kSameMacAsA, IP4_ALLSYSTEMS_ADDRESS}));
}

TEST_F(IgmpTest, AnotherMembersReportSuppressesOursAndTheLeave) {
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  ASSERT_EQ(Join(Child, kGroupB), EFI_SUCCESS);
  (VOID) Sent();
  InjectIgmp(0x16, 0, kGroupA, kGroupA);
  InjectIgmp(0x12, 0, kGroupB, kGroupB);
  Run(5);
  EXPECT_EQ(Record(kGroupA)->DelayTime, 0);
  EXPECT_FALSE(Record(kGroupA)->ReportedLast);
  EXPECT_EQ(Record(kGroupB)->DelayTime, 0) << "a version 1 report counts too";
  // Past the ten ticks after which the second reports would have gone out.
  Ticks(15);
  EXPECT_TRUE(Sent().empty()) << "the unsolicited reports were cancelled";
  ASSERT_EQ(Join(Child, kGroupA, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty()) << "the member that reported last owes the leave";

  // Once we answer a query ourselves, the leave is ours again.
  InjectIgmp(0x11, 10, 0, IP4_ALLSYSTEMS_ADDRESS);
  Run(5);
  Ticks(1);
  ExpectReport(kGroupB, 0x16, "answer to the query");
  ASSERT_EQ(Join(Child, kGroupB, FALSE), EFI_SUCCESS);
  std::vector<SentIgmp> S = Sent();
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].Type, 0x17);
}

TEST_F(IgmpTest, VersionOneRouterMakesReportsVersionOneForFourHundredTicks) {
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  Ticks(11);
  (VOID) Sent();
  InjectIgmp(0x11, 0, 0, IP4_ALLSYSTEMS_ADDRESS);
  Run(5);
  // A query with MaxResp 0 comes from a version 1 router. It restarts the 400 tick timer and is
  // answered as if it had asked for 100, hence the delay of 10.
  EXPECT_EQ(Service->IgmpData.V1RouterTimer, 400);
  EXPECT_EQ(Record(kGroupA)->DelayTime, 10);
  Ticks(10);
  ExpectReport(kGroupA, 0x12, "answer to a version 1 query");
  ASSERT_EQ(Join(Child, kGroupB), EFI_SUCCESS);
  ExpectReport(kGroupB, 0x12, "join while a version 1 router is present");
  ASSERT_EQ(Join(Child, kGroupA, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Sent().empty()) << "version 1 routers know no leave";
  EXPECT_EQ(Record(kGroupA), nullptr);

  // Ten of the 400 ticks have already passed, so this runs beyond the end of the timer. Reports
  // sent meanwhile are discarded.
  Ticks(400);
  (VOID) Sent();
  EXPECT_EQ(Service->IgmpData.V1RouterTimer, 0);
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  ExpectReport(kGroupA, 0x16, "after the router is gone");
}

TEST_F(IgmpTest, GroupsSharingAMacKeepTheLinkFilterUntilTheLastLeaves) {
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  ASSERT_EQ(Join(Second, kSameMacAsA), EFI_SUCCESS);
  // Two records hold the same MAC. The driver may take it out of the link filter only when the
  // last of them goes.
  EXPECT_EQ(IgmpCountMac(&Service->IgmpData, &Record(kGroupA)->Mac), 2u);
  ASSERT_EQ(Join(Child, kGroupA, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Filter.count(MacOf(kGroupA)), 1u);
  // The remaining group still gets its datagrams.
  TestToken *T = PostReceive(Second);
  Ip4Spec S;
  S.Dst = kSameMacAsA;
  S.Payload = Pattern(20);
  InjectIp(S, MacOf(kSameMacAsA));
  Run(5);
  ASSERT_EQ(T->Signals, 1);
  gBS->SignalEvent(T->Token.Packet.RxData->RecycleSignal);
  ASSERT_EQ(Join(Second, kSameMacAsA, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Filter.count(MacOf(kGroupA)), 0u);
}

TEST_F(IgmpTest, ShortOrCorruptMessagesAreDropped) {
  ASSERT_EQ(Join(Child, kGroupA), EFI_SUCCESS);
  Ticks(11);
  (VOID) Sent();
  struct Case {
    const char *Name;
    std::vector<UINT8> Message;
    EFI_STATUS Status;
  } Cases[] = {
      {"a query", {0x11, 100, 0xEE, 0x9B, 0, 0, 0, 0}, EFI_SUCCESS},
      {"wrong checksum", {0x11, 100, 0xEE, 0x9C, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"seven bytes", {0x11, 100, 0xEE, 0x9B, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"empty", {}, EFI_INVALID_PARAMETER},
      {"unknown type", {0x22, 0, 0xDD, 0xFF, 0, 0, 0, 0}, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    Record(kGroupA)->DelayTime = 0;
    // One byte more than the message, so the empty case does not ask for a buffer of size zero. It
    // then skips the extend and passes a packet with no data.
    PACKET_BUF *P = PacketBufAllocate(static_cast<UINT32>(C.Message.size()) + 1);
    if (!C.Message.empty()) {
      UINT8 *D = PacketBufExtend(P, static_cast<UINT32>(C.Message.size()), PACKET_BUF_TAIL);
      std::copy(C.Message.begin(), C.Message.end(), D);
    }
    // The packet is not freed here, on success or on error, since it is handed over to IgmpInput.
    EXPECT_EQ(IgmpInput(Service, nullptr, P), C.Status) << C.Name;
    // The status is tested first, so the empty message is never indexed. An unknown type returns
    // success yet schedules nothing.
    EXPECT_EQ(Record(kGroupA)->DelayTime, C.Status == EFI_SUCCESS && C.Message[0] == 0x11 ? 10 : 0) << C.Name;
  }
  // The good query above started this group's timer too, and its report would break the silence
  // expected at the end.
  Record(IP4_ALLSYSTEMS_ADDRESS)->DelayTime = 0;
  // The same through the wire: nothing is scheduled by the bad ones.
  InjectIgmp(0x11, 100, 0, IP4_ALLSYSTEMS_ADDRESS, 8, true);
  InjectIgmp(0x11, 100, 0, IP4_ALLSYSTEMS_ADDRESS, 7);
  Run(5);
  EXPECT_EQ(Record(kGroupA)->DelayTime, 0);
  Ticks(12);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace

namespace {

// Whatever allocation fails during a join, the join fails whole: no record,
// no link filter, and the child's own list unchanged.
TEST_F(IgmpTest, FailedJoinLeavesNothingBehind) {
  bool Joined = false;
  // Each round lets one more allocation succeed, so the failure moves through every step of the
  // join until none is left to fail. The bound of 12 only ends the loop if the join never
  // succeeds.
  for (UINTN Budget = 0; Budget < 12 && !Joined; Budget++) {
    FailPoolAfter(Budget);
    EFI_STATUS Status = Join(Child, kGroupA);
    // Ended before the checks, so that they and the driver's later work allocate normally.
    StopFailing();
    Joined = Status == EFI_SUCCESS;
    if (!Joined) {
      EXPECT_EQ(Record(kGroupA), nullptr) << Budget;
      EXPECT_EQ(Filter.count(MacOf(kGroupA)), 0u) << Budget;
      // A leave that finds nothing shows that the child's own list did not keep the group.
      EXPECT_EQ(Join(Child, kGroupA, FALSE), EFI_NOT_FOUND) << Budget;
    }
    Run(5);
  }
  ASSERT_TRUE(Joined);
  EXPECT_NE(Record(kGroupA), nullptr);
  ASSERT_EQ(Join(Child, kGroupA, FALSE), EFI_SUCCESS);
}

}  // namespace
