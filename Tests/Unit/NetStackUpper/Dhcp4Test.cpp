// The DHCP4 driver on UDP4 over the IPv4 driver, against a DHCP server
// scripted here: the four-message exchange, a refusal, the lease timers on
// the virtual clock, release, a silent server, and the IPv4 driver's own
// automatic configuration through this driver.
#include "UpperFixture.h"

namespace {

constexpr UINT32 kLeased = IpOf(198, 18, 0, 100);

// What Serve notes from one client message. A Type of 0 means the message carried no type option.
struct DhcpSeen {
  UINT8 Type = 0;
  UINT32 Ciaddr = 0;
  UINT32 DstIp = 0;
  std::vector<UINT8> ParameterList;
  bool ServerId = false;
};

// Frames the client sends reach Serve through OnFrame. It records each DHCP message in Seen and,
// unless Silent is set, injects the answer straight away. Tests steer it through Silent, NakNext
// and Mangles, then check Seen for what went out and State for where the client ended up.
class Dhcp4Test : public UpperTest {
 protected:
  std::vector<EFI_IMAGE_ENTRY_POINT> UpperDrivers() const override { return {Dhcp4DriverEntryPoint}; }

  void SetUp() override {
    UpperTest::SetUp();
    OnFrame = [this](const HostFrame &F) { Serve(F); };
    Dhcp = NewChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid, &DhcpHandle);
    ASSERT_NE(Dhcp, nullptr);
  }
  void TearDown() override {
    if (DhcpHandle != nullptr) {
      // The child is destroyed while its driver is still loaded and the server still listens. A
      // test that loses the child earlier must null DhcpHandle, or it would be destroyed twice.
      EXPECT_EQ(DestroyChild(gEfiDhcp4ServiceBindingProtocolGuid, DhcpHandle), EFI_SUCCESS);
    }
    OnFrame = nullptr;
    UpperTest::TearDown();
  }

  void Serve(const HostFrame &F) {
    TestUdp U = ParseUdp(F);
    // Port 67 is the server's. 240 bytes are the 236 fixed ones plus the four-byte cookie, after
    // which the options start.
    if (!U.Valid || U.DstPort != 67 || U.Payload.size() < 240) return;
    DhcpSeen S;
    S.DstIp = U.DstIp;
    // Bytes 12 to 15 hold the address the client already uses, zero while it has none.
    S.Ciaddr = UINT32(U.Payload[12]) << 24 | U.Payload[13] << 16 | U.Payload[14] << 8 | U.Payload[15];
    for (size_t I = 240; I + 1 < U.Payload.size() && U.Payload[I] != 255;) {
      if (U.Payload[I] == 0) {
        I++;
        continue;
      }
      size_t Len = U.Payload[I + 1];
      if (U.Payload[I] == 53) S.Type = U.Payload[I + 2];
      if (U.Payload[I] == 54) S.ServerId = true;
      if (U.Payload[I] == 55)
        S.ParameterList.assign(U.Payload.begin() + long(I + 2), U.Payload.begin() + long(I + 2 + Len));
      I += 2 + Len;
    }
    // Recording comes before the Silent check, so tests can count the attempts a silent server
    // leaves unanswered.
    Seen.push_back(S);
    if (Silent) return;
    UINT8 Reply = 0;
    // A discover (1) gets an offer (2), and a request (3) an acknowledgement (5) or a refusal (6).
    // Other types, such as a release (7), get no answer.
    if (S.Type == 1) Reply = 2;
    if (S.Type == 3) Reply = NakNext ? 6 : 5;
    // The refusal is used up at once, so the client's next request succeeds.
    if (S.Type == 3 && NakNext) NakNext = false;
    if (Reply == 0) return;
    std::vector<UINT8> M(240, 0);
    M[0] = 2, M[1] = 1, M[2] = 6;
    // The transaction number is copied back, since a client takes only replies that carry its own.
    std::copy(U.Payload.begin() + 4, U.Payload.begin() + 8, M.begin() + 4);
    // A refusal grants no address, so the field at 16 stays zero. Otherwise it takes the leased
    // address, high byte first.
    if (Reply != 6)
      for (int I = 0; I < 4; I++) M[16 + I] = UINT8(kLeased >> (24 - 8 * I));
    // The client's hardware address field, 16 bytes from 28, is echoed back.
    std::copy(U.Payload.begin() + 28, U.Payload.begin() + 44, M.begin() + 28);
    M[236] = 99, M[237] = 130, M[238] = 83, M[239] = 99;
    std::vector<UINT8> O = {53, 1, Reply, 54, 4, 198, 18, 0, 1};
    if (Reply != 6) {
      std::vector<UINT8> Lease = {51, 4, 0, 0, 0, 100, 1, 4, 255, 255, 255, 0, 3, 4, 198, 18, 0, 1};
      O.insert(O.end(), Lease.begin(), Lease.end());
    }
    O.push_back(255);
    M.insert(M.end(), O.begin(), O.end());
    // Only offers are altered, and each entry is used once, so offers go out intact again when the
    // list is empty.
    if (Reply == 2 && !Mangles.empty()) {
      Mangles.front()(M);
      Mangles.erase(Mangles.begin());
    }
    // A client that has an address and wrote to the server directly, as in a renewal, is answered
    // at that address. A first request (no address yet) and a rebinding (sent to broadcast) are
    // answered by broadcast.
    UINT32 Dst = S.Ciaddr != 0 && S.DstIp != 0xFFFFFFFF ? S.Ciaddr : 0xFFFFFFFF;
    Wire->Inject(UdpFrame(Dst == 0xFFFFFFFF ? kBroadcastMac : kStationMac, kPeerMac, kPeer, 67, Dst, 68, M));
  }

  EFI_STATUS ConfigureAsked(UINT32 Tries = 0, UINT32 *Timeouts = nullptr) {
    // Code 55 with three bytes asks for options 1, 3 and 6. Both arrays are static, so the
    // pointers in the configuration stay valid after this function returns.
    static UINT8 Request[] = {55, 3, 1, 3, 6};
    static EFI_DHCP4_PACKET_OPTION *List[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Request)};
    EFI_DHCP4_CONFIG_DATA C{};
    // Zero tries and a null list leave the retry scheme to the driver. Otherwise Timeouts must
    // hold one entry, in seconds, for each of the Tries; discover and request share it.
    C.DiscoverTryCount = Tries;
    C.DiscoverTimeout = Timeouts;
    C.RequestTryCount = Tries;
    C.RequestTimeout = Timeouts;
    C.OptionCount = 1;
    C.OptionList = List;
    return Dhcp->Configure(Dhcp, &C);
  }
  std::vector<UINT8> Types() {
    std::vector<UINT8> T;
    for (const DhcpSeen &S : Seen) T.push_back(S.Type);
    return T;
  }
  EFI_DHCP4_STATE State() {
    EFI_DHCP4_MODE_DATA M{};
    EXPECT_EQ(Dhcp->GetModeData(Dhcp, &M), EFI_SUCCESS);
    return M.State;
  }

  EFI_HANDLE DhcpHandle = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  std::vector<DhcpSeen> Seen;
  bool Silent = false;
  bool NakNext = false;
  // Applied to the next offers, one each.
  std::vector<std::function<void(std::vector<UINT8> &)>> Mangles;
};

struct CallbackLog {
  std::vector<EFI_DHCP4_EVENT> Events;
  // AbortAt counts only when Abort is set; otherwise every event is let through.
  EFI_DHCP4_EVENT AbortAt = Dhcp4BoundCompleted;
  bool Abort = false;
};

EFI_STATUS EFIAPI LogEvent(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                           EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
  auto *Log = static_cast<CallbackLog *>(Context);
  // The event is logged before the verdict, so the one that aborts the exchange also shows up in
  // Events.
  Log->Events.push_back(Event);
  return Log->Abort && Event == Log->AbortAt ? EFI_ABORTED : EFI_SUCCESS;
}

TEST_F(Dhcp4Test, BlockingStartBindsAndReportsTheLease) {
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_NOT_STARTED) << "not configured";
  ASSERT_EQ(ConfigureAsked(), EFI_SUCCESS);
  // Without an event Start blocks until the client is bound, so the checks below need no Run.
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Types(), (std::vector<UINT8>{1, 3}));
  EXPECT_EQ(Seen[0].ParameterList, (std::vector<UINT8>{1, 3, 6})) << "the caller's option goes out";
  EXPECT_EQ(Seen[0].DstIp, 0xFFFFFFFFu);
  // The request names the server whose offer it accepts.
  EXPECT_TRUE(Seen[1].ServerId);
  EFI_DHCP4_MODE_DATA M{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &M), EFI_SUCCESS);
  EXPECT_EQ(M.State, Dhcp4Bound);
  EXPECT_EQ(NetAddrToHost(M.ClientAddress), kLeased);
  EXPECT_EQ(NetAddrToHost(M.ServerAddress), kPeer);
  EXPECT_EQ(NetAddrToHost(M.RouterAddress), kPeer);
  EXPECT_EQ(NetAddrToHost(M.SubnetMask), kMask);
  EXPECT_EQ(M.LeaseTime, 100u);
  ASSERT_NE(M.ReplyPacket, nullptr);
  UINT32 Count = 0;
  // With no room given, Parse reports how many entries are needed; the second call passes a list
  // of that size.
  ASSERT_EQ(Dhcp->Parse(Dhcp, M.ReplyPacket, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  // The acknowledgement carries options 53, 54, 51, 1 and 3. The end mark is not counted.
  EXPECT_EQ(Count, 5u);
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
  ASSERT_EQ(Dhcp->Parse(Dhcp, M.ReplyPacket, &Count, List.data()), EFI_SUCCESS);
  // Entries come in message order, so index 2 is the lease time, after the type and the server.
  EXPECT_EQ(List[0]->OpCode, 53);
  EXPECT_EQ(List[2]->OpCode, 51);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_ALREADY_STARTED);
}

TEST_F(Dhcp4Test, RefusedRequestStartsOverAndEventSignalsOnce) {
  ASSERT_EQ(ConfigureAsked(), EFI_SUCCESS);
  NakNext = true;
  Signal Done;
  EFI_EVENT E = NewEvent(&Done);
  // With an event Start returns at once, and the exchange runs on while Run advances the clock.
  ASSERT_EQ(Dhcp->Start(Dhcp, E), EFI_SUCCESS);
  Run(200);
  EXPECT_EQ(Types(), (std::vector<UINT8>{1, 3, 1, 3}));
  // The event fires when the client is bound, not at the refusal in between.
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(State(), Dhcp4Bound);
}

TEST_F(Dhcp4Test, LeaseTimersRenewThenRebindThenLoseTheAddress) {
  ASSERT_EQ(ConfigureAsked(), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  Seen.clear();
  Silent = true;
  // The server has gone quiet and Seen is empty, so any message from here on is the client's own
  // attempt to keep its lease.
  Run(49 * 1000);
  EXPECT_TRUE(Seen.empty()) << "nothing before T1 (50 s)";
  Run(2 * 1000);
  // At 49 + 2 = 51 seconds the renewal has gone out once and has not yet been repeated.
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(State(), Dhcp4Renewing);
  EXPECT_EQ(Seen[0].Type, 3);
  EXPECT_EQ(Seen[0].DstIp, kPeer) << "renewal goes to the server";
  EXPECT_EQ(Seen[0].Ciaddr, kLeased);
  Run(37 * 1000);  // past T2 (87.5 s)
  EXPECT_EQ(State(), Dhcp4Rebinding);
  EXPECT_EQ(Seen.back().DstIp, 0xFFFFFFFFu) << "rebinding is broadcast";
  Silent = false;
  // This brings the clock to 88 + 61 = 149 seconds, past the first lease's end at 100, so being
  // bound here takes a new grant.
  Run(61 * 1000);
  EXPECT_EQ(State(), Dhcp4Bound) << "a rebinding answer renews the lease";
  Silent = true;
  Seen.clear();
  // 101 seconds exceed the 100-second lease whenever it was last granted, so it must have run out
  // by now.
  Run(101 * 1000);
  EXPECT_EQ(State(), Dhcp4Selecting) << "an expired lease starts over";
  EXPECT_EQ(Seen.back().Type, 1);
  EFI_DHCP4_MODE_DATA M{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &M), EFI_SUCCESS);
  // The expired address is no longer reported.
  EXPECT_EQ(NetAddrToHost(M.ClientAddress), 0u);
}

TEST_F(Dhcp4Test, ReleaseAndRenewOnRequest) {
  ASSERT_EQ(ConfigureAsked(), EFI_SUCCESS);
  // Nothing has been leased yet, so there is nothing to give back.
  EXPECT_EQ(Dhcp->Release(Dhcp), EFI_ACCESS_DENIED);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  Seen.clear();
  // FALSE asks for a renewal, sent to the server itself, rather than a broadcast rebinding.
  // Without an event the call waits for the answer, so Seen can be checked at once.
  ASSERT_EQ(Dhcp->RenewRebind(Dhcp, FALSE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].DstIp, kPeer);
  EXPECT_EQ(State(), Dhcp4Bound);
  Seen.clear();
  ASSERT_EQ(Dhcp->Release(Dhcp), EFI_SUCCESS);
  // Release does not wait for an answer; the short Run makes sure its message is on the wire.
  Run(5);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Type, 7);
  EXPECT_EQ(Seen[0].DstIp, kPeer);
  EXPECT_EQ(Seen[0].Ciaddr, kLeased);
  // Release gives up the lease but keeps the child configured, while the Stop that follows takes
  // it to Dhcp4Stopped.
  EXPECT_EQ(State(), Dhcp4Init);
  ASSERT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  EXPECT_EQ(State(), Dhcp4Stopped);
}

// A child destroyed after the time-out, without Stop, takes the UDP4
// child it sent through (and that one's IPv4 child) along.
TEST_F(Dhcp4Test, SilentServerTimesOut) {
  Silent = true;
  // The counts are taken before Start so that they can show that destroying the DHCP4 child leaves
  // no child behind in the layers below.
  const UINTN UdpBefore = HandlesWith(gEfiUdp4ProtocolGuid);
  const UINTN IpBefore = HandlesWith(gEfiIp4ProtocolGuid);
  // Two attempts, waiting one second and then two. Both are discovers, since no offer ever arrives
  // to request.
  UINT32 Timeouts[] = {1, 2};
  ASSERT_EQ(ConfigureAsked(2, Timeouts), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(Types(), (std::vector<UINT8>{1, 1}));
  EXPECT_EQ(State(), Dhcp4Init);
  ASSERT_EQ(DestroyChild(gEfiDhcp4ServiceBindingProtocolGuid, DhcpHandle), EFI_SUCCESS);
  // The child is gone already, and TearDown must not destroy it again.
  DhcpHandle = nullptr;
  EXPECT_EQ(HandlesWith(gEfiUdp4ProtocolGuid), UdpBefore);
  EXPECT_EQ(HandlesWith(gEfiIp4ProtocolGuid), IpBefore);
}

TEST_F(Dhcp4Test, ParseRefusesOptionsPastTheirField) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Options;
    EFI_STATUS Expected;
    UINT32 Count;
  } Cases[] = {
      {"well formed", {53, 1, 5, 0, 1, 4, 255, 255, 255, 0, 255}, EFI_SUCCESS, 2},
      {"length past the end", {53, 1, 5, 1, 9, 255}, EFI_INVALID_PARAMETER, 0},
      {"length byte missing", {53}, EFI_INVALID_PARAMETER, 0},
      {"bad overload value", {52, 1, 7, 255}, EFI_INVALID_PARAMETER, 0},
      {"no end is the field's end", {53, 1, 5}, EFI_SUCCESS, 1},
  };
  ASSERT_EQ(ConfigureAsked(), EFI_SUCCESS);
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // Eight bytes for the Size and Length fields, 240 up to the options, the options themselves,
    // and eight spare bytes. Length leaves the spare bytes out while Size includes them, so a
    // parser must stop at Length and not at the end of the buffer.
    std::vector<UINT8> Storage(8 + 240 + K.Options.size() + 8, 0);
    auto *P = reinterpret_cast<EFI_DHCP4_PACKET *>(Storage.data());
    P->Size = UINT32(Storage.size());
    P->Length = UINT32(240 + K.Options.size());
    UINT8 *Msg = Storage.data() + 8;
    Msg[236] = 99, Msg[237] = 130, Msg[238] = 83, Msg[239] = 99;
    std::copy(K.Options.begin(), K.Options.end(), Msg + 240);
    std::vector<EFI_DHCP4_PACKET_OPTION *> List(8);
    // Count goes in as the room in List and comes out as the number found. In the first case that
    // is 2, options 53 and 1, as padding and the end mark don't count.
    UINT32 Count = 8;
    EXPECT_EQ(Dhcp->Parse(Dhcp, P, &Count, List.data()), K.Expected);
    // After a refusal Count is not checked; the zeros in the table only fill the column.
    if (K.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Count, K.Count);
    }
  }
}

TEST_F(Dhcp4Test, TheIpv4DriversOwnConfigurationRunsThroughThisDriver) {
  EFI_HANDLE H = nullptr;
  auto *U = NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid, &H);
  EFI_UDP4_CONFIG_DATA C{};
  C.UseDefaultAddress = TRUE;
  C.StationPort = 5000;
  C.TimeToLive = 64;
  // The first child on the default address starts the IPv4 driver's DHCP,
  // whose DHCP4 child makes a UDP4 child and an IPv4 child of its own.
  EXPECT_EQ(U->Configure(U, &C), EFI_NO_MAPPING);
  // At most 100 rounds of 100 ms, ten virtual seconds, for the address to arrive. Configure is
  // repeated because EFI_NO_MAPPING means that there is no default address yet.
  for (int I = 0; I < 100 && U->Configure(U, &C) == EFI_NO_MAPPING; I++) Run(100);
  EFI_IP4_MODE_DATA Ip{};
  EFI_UDP4_CONFIG_DATA Mine{};
  ASSERT_EQ(U->GetModeData(U, &Mine, &Ip, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(NetAddrToHost(Ip.ConfigData.StationAddress), kLeased);
  // One discover and one request: the repeated Configure calls must not start the exchange again.
  EXPECT_EQ(Types(), (std::vector<UINT8>{1, 3}));
  // The fixture knows nothing of this UDP4 child, so the test removes it.
  EXPECT_EQ(DestroyChild(gEfiUdp4ServiceBindingProtocolGuid, H), EFI_SUCCESS);
}

}  // namespace

namespace {

// The IPv4 driver unloaded while its DHCP runs over UDP4 and DHCP4: its
// stop destroys the IPv4 children beneath them, which stops the drivers
// above and ends its own DHCP4 child while it is ending it itself.
TEST_F(Dhcp4Test, TheIpv4DriverGoesWhileItsDhcpRuns) {
  // Without answers the exchange can't finish, so it is still running when the driver is unloaded.
  Silent = true;
  EFI_HANDLE H = nullptr;
  auto *U = NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid, &H);
  EFI_UDP4_CONFIG_DATA C{};
  C.UseDefaultAddress = TRUE;
  C.StationPort = 5000;
  C.TimeToLive = 64;
  EXPECT_EQ(U->Configure(U, &C), EFI_NO_MAPPING);
  Run(500);
  // The IPv4 driver is the first image loaded. With it go the UDP4 and
  // DHCP4 services above it, and their children (the fixture's too).
  EXPECT_EQ(gBS->UnloadImage(Images.front()), EFI_SUCCESS);
  // Base teardown must not unload this image again, and the fixture's DHCP4 child went with the
  // services, so both records are dropped. U is dead as well and not used again.
  Images.erase(Images.begin());
  DhcpHandle = nullptr;
  // Time passes after the unload so that a timer left behind by one of the drivers would fire
  // here, inside the test.
  Run(100);
  EFI_HANDLE Left = nullptr;
  // EFI_UNSUPPORTED rather than an invalid handle: the controller is still there and only the
  // services have left it.
  EXPECT_EQ(gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Left), EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, &Left), EFI_UNSUPPORTED);
}

TEST_F(Dhcp4Test, CallbackSeesEachStepAndCanAbort) {
  CallbackLog Log;
  EFI_DHCP4_CONFIG_DATA C{};
  C.Dhcp4Callback = LogEvent;
  C.CallbackContext = &Log;
  ASSERT_EQ(Dhcp->Configure(Dhcp, &C), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log.Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SelectOffer,
                                                      Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  // The child is stopped before it is configured again, as a bound one doesn't accept a new
  // configuration.
  ASSERT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Configure(Dhcp, &C), EFI_SUCCESS);
  // The log is reset in place because the configuration holds its address as the callback's
  // context.
  Log = {};
  Log.Abort = true;
  Log.AbortAt = Dhcp4RcvdOffer;
  Seen.clear();
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_ABORTED);
  // The callback refuses the offer, so the exchange ends after the discover and Start passes on
  // EFI_ABORTED.
  EXPECT_EQ(Types(), (std::vector<UINT8>{1})) << "no request after the abort";
  EXPECT_NE(State(), Dhcp4Bound);
}

// Offers whose lengths do not hold are dropped whole: the client asks
// again, and the first sound offer binds it.
TEST_F(Dhcp4Test, OffersThatDoNotHoldTogetherAreIgnored) {
  Mangles = {
      [](std::vector<UINT8> &M) {
        // Overwriting the final 255 with 3 and appending 40 makes a router option that claims 40
        // bytes with none behind it.
        M.back() = 3;  // the end mark becomes an option that runs past the end
        M.push_back(40);
      },
      [](std::vector<UINT8> &M) { M.resize(200); },  // shorter than the fixed fields
      [](std::vector<UINT8> &M) { M[236] = 0; },     // no magic cookie
  };
  // Four attempts of one second each: three are spent on the altered offers, and the fourth meets
  // an intact one because Mangles is empty by then.
  UINT32 Timeouts[] = {1, 1, 1, 1};
  ASSERT_EQ(ConfigureAsked(4, Timeouts), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  // Four discovers but a single request, so none of the three bad offers was accepted.
  EXPECT_EQ(Types(), (std::vector<UINT8>{1, 1, 1, 1, 3}));
  EXPECT_EQ(State(), Dhcp4Bound);
}

}  // namespace
