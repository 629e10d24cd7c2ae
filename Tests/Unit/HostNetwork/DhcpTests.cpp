/*
 * Runs the DHCPv4 client against a small server hooked into the in-memory wire. Each frame the
 * client sends goes straight to the server, which records and counts DHCP messages and injects its
 * answer from inside the send. The client takes the answer in while time advances, either through
 * Run or within a Start without an event, which blocks until the outcome is known. The tests
 * compare the server's counters and recorded messages with the client's status, mode data and
 * events.
 */
#include "NetFixture.h"

#include <map>

namespace {

constexpr UINT32 kServerIp = 0xc6120001;  // 198.18.0.1
constexpr UINT32 kLeaseIp = 0xc6120064;   // 198.18.0.100

// Options of a DHCP message by code (the last one of each code).
std::map<UINT8, std::vector<UINT8>> DhcpOptions(const std::vector<UINT8> &M) {
  std::map<UINT8, std::vector<UINT8>> Out;
  // The options follow the 236 fixed bytes and the four-byte magic cookie.
  for (size_t I = 240; I < M.size();) {
    // Padding is a single byte without a length, so it cannot go through the step below.
    if (M[I] == 0) {
      ++I;
      continue;
    }
    if (M[I] == 255 || I + 1 >= M.size()) break;
    Out[M[I]] =
        std::vector<UINT8>(M.begin() + static_cast<long>(I + 2), M.begin() + static_cast<long>(I + 2 + M[I + 1]));
    // Skips the code, the length and the data: an option of length 3 takes five bytes.
    I += 2 + M[I + 1];
  }
  return Out;
}

// A DHCP server on the far side of the memory wire.
struct FakeDhcpServer {
  bool Silent = false;
  bool NakFirstRequest = false;
  int Discovers = 0, Requests = 0;
  std::vector<std::vector<UINT8>> Seen;

  // Builds an answer of the given message type that offers 198.18.0.100. The client accepts
  // answers to its own exchange, so the transaction ID and the 16-byte hardware address field are
  // copied from its message.
  std::vector<UINT8> Reply(const std::vector<UINT8> &Req, UINT8 Type) {
    std::vector<UINT8> M(240, 0);
    M[0] = 2;
    M[1] = 1;
    M[2] = 6;
    std::copy(Req.begin() + 4, Req.begin() + 8, M.begin() + 4);  // xid
    M[16] = 198, M[17] = 18, M[18] = 0, M[19] = 100;             // yiaddr
    std::copy(Req.begin() + 28, Req.begin() + 44, M.begin() + 28);
    M[236] = 99, M[237] = 130, M[238] = 83, M[239] = 99;
    std::vector<UINT8> Opts = {53,  1, Type, 54, 4,   198, 18, 0, 1, 51, 4,   0,  0, 0x0e, 0x10, 1,  4, 255, 255,
                               255, 0, 3,    4,  198, 18,  0,  1, 6, 8,  198, 18, 0, 53,   198,  18, 0, 54,  255};
    M.insert(M.end(), Opts.begin(), Opts.end());
    return M;
  }

  void Handle(MemoryWire &Wire, const HostFrame &F) {
    TestUdp U = ParseUdp(F);
    if (!U.Valid || U.DstPort != 67) return;
    // Recorded before the Silent check, so tests can look at messages that got no answer.
    Seen.push_back(U.Payload);
    auto Opt = DhcpOptions(U.Payload);
    // A missing message type gives an empty vector, which is read as type 0.
    UINT8 Type = Opt[53].empty() ? 0 : Opt[53][0];
    if (Type == 1) ++Discovers;
    if (Type == 3) ++Requests;
    if (Silent) return;
    UINT8 Answer = Type == 1 ? 2 : 5;
    // Requests was already raised for this message, so 1 means the very first request. It gets a
    // NAK (6) in place of the ACK (5).
    if (Type == 3 && NakFirstRequest && Requests == 1) Answer = 6;
    // The client has no address yet, so the answer goes to the broadcast IP, with the station's
    // MAC in the Ethernet header.
    Wire.Inject(UdpFrame(kStationMac, kPeerMac, kServerIp, 67, 0xffffffff, 68, Reply(U.Payload, Answer)));
  }
};

class HostDhcp4Test : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // The hook is in place before the child exists, so the server sees its traffic from the start.
    Wire->OnSend = [this](const HostFrame &F) { Server.Handle(*Wire, F); };
    Dhcp = CreateChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid, &Child);
  }

  // Null timeouts and a try count of 0 select the client's default retry schedule.
  EFI_STATUS ConfigureWithParameterList(EFI_DHCP4_PROTOCOL *D, UINT32 *Timeouts = nullptr, UINT32 Tries = 0) {
    EFI_DHCP4_CONFIG_DATA C{};
    C.DiscoverTryCount = Tries;
    C.DiscoverTimeout = Timeouts;
    C.OptionCount = 1;
    C.OptionList = OptionList;
    return D->Configure(D, &C);
  }

  FakeDhcpServer Server;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  EFI_HANDLE Child = nullptr;
  // Laid out as a raw option: code 55 (parameter request list), length 3, then the wanted codes
  // for mask, router and DNS servers. OptionList points into this array, so a test can change the
  // caller's copy after Configure.
  UINT8 ParameterList[5] = {55, 3, 1, 3, 6};
  EFI_DHCP4_PACKET_OPTION *OptionList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(ParameterList)};
};

TEST_F(HostDhcp4Test, LeaseFromAServerWithModeDataAndOptions) {
  ASSERT_EQ(ConfigureWithParameterList(Dhcp), EFI_SUCCESS);
  SignalCounter Done;
  ASSERT_EQ(Dhcp->Start(Dhcp, NewEvent(&Done, TPL_CALLBACK)), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(Done.Count, 1);

  ASSERT_EQ(Server.Seen.size(), 2u);
  auto Discover = DhcpOptions(Server.Seen[0]);
  EXPECT_EQ(Discover[55], (std::vector<UINT8>{1, 3, 6}));
  EXPECT_EQ(Server.Seen[0][10] & 0x80, 0x80);  // broadcast flag
  EXPECT_EQ(std::memcmp(&Server.Seen[0][28], kStationMac.data(), 6), 0);
  auto Request = DhcpOptions(Server.Seen[1]);
  EXPECT_EQ(Request[53], std::vector<UINT8>{3});
  // The request must repeat the offered address and name the server that offered it.
  EXPECT_EQ(Request[50], (std::vector<UINT8>{198, 18, 0, 100}));
  EXPECT_EQ(Request[54], (std::vector<UINT8>{198, 18, 0, 1}));
  EXPECT_EQ(Request[55], (std::vector<UINT8>{1, 3, 6}));

  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(std::memcmp(Mode.ClientAddress.Addr, "\xc6\x12\x00\x64", 4), 0);
  EXPECT_EQ(std::memcmp(Mode.RouterAddress.Addr, "\xc6\x12\x00\x01", 4), 0);
  EXPECT_EQ(std::memcmp(Mode.SubnetMask.Addr, "\xff\xff\xff\x00", 4), 0);
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  EXPECT_EQ(Mode.ConfigData.OptionCount, 1u);

  UINT32 Count = 0;
  // A first call without an array gives the number of options; the second fills pointers into the
  // packet. The end mark is not counted.
  ASSERT_EQ(Dhcp->Parse(Dhcp, Mode.ReplyPacket, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Count, 6u);
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options(Count);
  ASSERT_EQ(Dhcp->Parse(Dhcp, Mode.ReplyPacket, &Count, Options.data()), EFI_SUCCESS);
  // The options come in packet order, so the last is the DNS option, and its eighth byte ends the
  // second address, 198.18.0.54.
  EXPECT_EQ(Options[5]->OpCode, 6);
  EXPECT_EQ(Options[5]->Length, 8);
  EXPECT_EQ(Options[5]->Data[7], 54);

  // Bound: Start again is refused; another child cannot take the service.
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_ALREADY_STARTED);
  EFI_HANDLE Other = nullptr;
  auto *Second = CreateChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid, &Other);
  EXPECT_EQ(ConfigureWithParameterList(Second), EFI_ACCESS_DENIED);
  EXPECT_EQ(Second->Start(Second, nullptr), EFI_NOT_STARTED);
  // Stopping alone does not free the service; the null configuration gives it up, and then the
  // second child can be configured.
  ASSERT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Configure(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ConfigureWithParameterList(Second), EFI_SUCCESS);
  // The event reports the end of the exchange once; stopping afterwards does not signal it again.
  EXPECT_EQ(Done.Count, 1);
}

TEST_F(HostDhcp4Test, SilentServerGetsRetriesThenOneCompletion) {
  Server.Silent = true;
  ASSERT_EQ(ConfigureWithParameterList(Dhcp), EFI_SUCCESS);
  SignalCounter Done;
  ASSERT_EQ(Dhcp->Start(Dhcp, NewEvent(&Done, TPL_CALLBACK)), EFI_SUCCESS);
  // Default back-off: DISCOVERs at 0, 4, 12 and 28 seconds, the end at 60.
  struct {
    UINT64 AtMs;
    int Discovers;
    int Completions;
  } Steps[] = {{100, 1, 0}, {4100, 2, 0}, {12100, 3, 0}, {28100, 4, 0}, {59900, 4, 0}, {60100, 4, 1}};
  UINT64 Now = 0;
  for (const auto &S : Steps) {
    // The table gives absolute times, while Run takes the time still to go.
    Run(S.AtMs - Now);
    Now = S.AtMs;
    EXPECT_EQ(Server.Discovers, S.Discovers) << "at " << S.AtMs << " ms";
    EXPECT_EQ(Done.Count, S.Completions) << "at " << S.AtMs << " ms";
  }
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
  // Once it has given up, the client stays idle and does not start over on its own.
  Run(100000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(Server.Discovers, 4);
}

TEST_F(HostDhcp4Test, BlockingStartReturnsTheOutcome) {
  ASSERT_EQ(ConfigureWithParameterList(Dhcp), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);

  // Configured retries: two DISCOVERs one second apart, then EFI_TIMEOUT.
  ASSERT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  Server.Silent = true;
  // Start with the earlier DISCOVER left out, so that the count covers the silent run alone.
  Server.Discovers = 0;
  UINT32 Timeouts[2] = {1, 1};
  ASSERT_EQ(ConfigureWithParameterList(Dhcp, Timeouts, 2), EFI_SUCCESS);
  UINT64 Before = HostClockNow();
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(Server.Discovers, 2);
  // The clock counts 100 ns, so this is 2 s, the sum of both timeouts: the second one must also
  // run out before the call returns.
  EXPECT_GE(HostClockNow() - Before, 20000000u);
}

TEST_F(HostDhcp4Test, ModeDataConfigurationFeedsBackIntoConfigure) {
  // The IPv4 driver reconfigures with the mode's own ConfigData, whose
  // lists point into the child.
  UINT32 Timeouts[2] = {2, 3};
  ASSERT_EQ(ConfigureWithParameterList(Dhcp, Timeouts, 2), EFI_SUCCESS);
  ParameterList[2] = 0xee;  // the caller's copy may change after Configure
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  // The lists passed in belong to the very configuration being replaced, so Configure has to copy
  // them before it lets go of the old ones.
  ASSERT_EQ(Dhcp->Configure(Dhcp, &Mode.ConfigData), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  ASSERT_EQ(Mode.ConfigData.DiscoverTryCount, 2u);
  EXPECT_EQ(Mode.ConfigData.DiscoverTimeout[1], 3u);
  ASSERT_EQ(Mode.ConfigData.OptionCount, 1u);
  // The first requested code is still 1, although the caller's array now holds 0xee there.
  EXPECT_EQ(Mode.ConfigData.OptionList[0]->Data[0], 1);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DhcpOptions(Server.Seen[0])[55], (std::vector<UINT8>{1, 3, 6}));
}

// Collects the client's events in order. AbortAt starts at 0, which is no DHCP event, so nothing
// is aborted until a test sets it.
struct CallbackLog {
  std::vector<EFI_DHCP4_EVENT> Events;
  EFI_DHCP4_EVENT AbortAt = static_cast<EFI_DHCP4_EVENT>(0);
};

// Returning EFI_ABORTED ends the exchange. The check on Packet applies to each event, including
// the completion.
EFI_STATUS EFIAPI LogDhcpEvent(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                               EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **) {
  auto *Log = static_cast<CallbackLog *>(Context);
  Log->Events.push_back(Event);
  EXPECT_NE(Packet, nullptr);
  return Event == Log->AbortAt ? EFI_ABORTED : EFI_SUCCESS;
}

TEST_F(HostDhcp4Test, CallbackSeesEachStepAndCanAbort) {
  CallbackLog Log;
  EFI_DHCP4_CONFIG_DATA C{};
  C.Dhcp4Callback = LogDhcpEvent;
  C.CallbackContext = &Log;
  ASSERT_EQ(Dhcp->Configure(Dhcp, &C), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log.Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SendRequest, Dhcp4RcvdAck,
                                                      Dhcp4BoundCompleted}));
  ASSERT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Configure(Dhcp, &C), EFI_SUCCESS);
  // The log is cleared in place, because the client keeps its address as the callback context.
  Log = {};
  Log.AbortAt = Dhcp4RcvdOffer;
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_ABORTED);
  // The abort on the offer stops the client before it sends another request, so the total stays
  // where the first attempt left it.
  EXPECT_EQ(Server.Requests, 1);  // only the first attempt's
}

TEST_F(HostDhcp4Test, NakSendsTheClientBackToDiscovery) {
  Server.NakFirstRequest = true;
  ASSERT_EQ(ConfigureWithParameterList(Dhcp), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  // The first offer and request end in the NAK, and the second round gets the ACK. The blocking
  // call covers both and reports only the final success.
  EXPECT_EQ(Server.Discovers, 2);
  EXPECT_EQ(Server.Requests, 2);
}

TEST_F(HostDhcp4Test, MalformedRepliesAreIgnored) {
  // The server stays quiet so that the answers injected by hand are the only ones.
  Server.Silent = true;
  ASSERT_EQ(ConfigureWithParameterList(Dhcp), EFI_SUCCESS);
  SignalCounter Done;
  ASSERT_EQ(Dhcp->Start(Dhcp, NewEvent(&Done, TPL_CALLBACK)), EFI_SUCCESS);
  // The DISCOVER is sent within Start, so it is recorded before any time runs. Building from it
  // gives the answer a matching transaction ID, leaving the damage as the reason to ignore it.
  std::vector<UINT8> Offer = FakeDhcpServer().Reply(Server.Seen[0], 2);
  std::vector<UINT8> Overrun = Offer;
  // The last option now has code 3 and length 40 with no data behind it.
  Overrun.back() = 3;  // the END becomes an option that runs past the end
  Overrun.push_back(40);
  HostFrame BadSum = UdpFrame(kStationMac, kPeerMac, kServerIp, 67, 0xffffffff, 68, Offer);
  // Changing the last payload byte after the frame was built makes the checksum wrong.
  BadSum.back() ^= 0xff;
  HostFrame Truncated = UdpFrame(kStationMac, kPeerMac, kServerIp, 67, 0xffffffff, 68, Offer);
  // Keeps the Ethernet and IP headers and half of the eight-byte UDP header.
  Truncated.resize(14 + 20 + 4);
  Wire->Inject(UdpFrame(kStationMac, kPeerMac, kServerIp, 67, 0xffffffff, 68, Overrun));
  Wire->Inject(BadSum);
  Wire->Inject(Truncated);
  // A sound UDP datagram, but its 100 bytes end well before the options start at 240.
  Wire->Inject(UdpFrame(kStationMac, kPeerMac, kServerIp, 67, 0xffffffff, 68,
                        std::vector<UINT8>(Offer.begin(), Offer.begin() + 100)));
  Run(5);
  EXPECT_EQ(Server.Requests, 0);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxMalformed, 3u);
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  // Still waiting for offers: the bad frames neither ended the exchange nor moved it on.
  EXPECT_EQ(Mode.State, Dhcp4Selecting);

  // Parse refuses packets whose lengths do not hold.
  std::vector<UINT8> Packet(8 + Overrun.size());
  // The packet record starts with two 32-bit fields: Size covers the whole record including these
  // eight bytes, and Length covers the DHCP message alone. Here both are right, so the refusal
  // comes from the option that runs past the end.
  UINT32 Size = static_cast<UINT32>(Packet.size()), Len = static_cast<UINT32>(Overrun.size());
  std::memcpy(Packet.data(), &Size, 4);
  std::memcpy(Packet.data() + 4, &Len, 4);
  std::copy(Overrun.begin(), Overrun.end(), Packet.begin() + 8);
  UINT32 Count = 0;
  EXPECT_EQ(Dhcp->Parse(Dhcp, reinterpret_cast<EFI_DHCP4_PACKET *>(Packet.data()), &Count, nullptr),
            EFI_INVALID_PARAMETER);
  Len = Size;  // Length beyond the record
  std::memcpy(Packet.data() + 4, &Len, 4);
  EXPECT_EQ(Dhcp->Parse(Dhcp, reinterpret_cast<EFI_DHCP4_PACKET *>(Packet.data()), &Count, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
