/*
 * Drives the managed network protocol of a host-backed controller end to end. The fixture gives
 * each test one child configured for IPv4. A test hands tokens to that child, puts frames on an
 * in-memory wire or takes them from it, and calls Run to let polling happen. It then compares
 * signal counts, token statuses, the bytes on the wire and the controller's statistics. Tokens,
 * their events and the counters behind them are locals of the test, so work still pending must be
 * completed or cancelled before they go out of scope.
 */
#include "NetFixture.h"

#include <Protocol/DevicePath.h>

namespace {

// The bytes of the longest Ethernet frame without its check sequence.
constexpr size_t NET_TEST_FRAME_BYTES = 1514;

// Fields not set here stay zero from the braces, so promiscuous receive is off. 0x0800 is the
// EtherType of IPv4.
EFI_MANAGED_NETWORK_CONFIG_DATA IpConfig() {
  EFI_MANAGED_NETWORK_CONFIG_DATA C{};
  C.ProtocolTypeFilter = 0x0800;
  C.EnableUnicastReceive = TRUE;
  C.EnableMulticastReceive = TRUE;
  C.EnableBroadcastReceive = TRUE;
  return C;
}

// Each test starts with a fresh child that already accepts Transmit and Receive. A test that needs
// other filters calls Configure again.
class HostMnpTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    Mnp = CreateChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                    gEfiManagedNetworkProtocolGuid, &Child);
    // A fatal failure inside SetUp makes GoogleTest skip the test body, so the tests may use Mnp
    // without checking it.
    ASSERT_NE(Mnp, nullptr);
    EFI_MANAGED_NETWORK_CONFIG_DATA C = IpConfig();
    ASSERT_EQ(Mnp->Configure(Mnp, &C), EFI_SUCCESS);
  }

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  // Kept beside the interface pointer because a child is destroyed by its handle, as the teardown
  // test does.
  EFI_HANDLE Child = nullptr;
};

TEST_F(HostMnpTest, ModeDataAndDevicePathDescribeTheController) {
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  ASSERT_EQ(Mnp->GetModeData(Mnp, &Config, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Config.ProtocolTypeFilter, 0x0800);
  EXPECT_EQ(std::memcmp(Mode.CurrentAddress.Addr, kStationMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(Mode.BroadcastAddress.Addr, "\xff\xff\xff\xff\xff\xff", 6), 0);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  // The limit counts payload only; with the 14-byte Ethernet header it makes the 1514 bytes of the
  // longest frame.
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_TRUE(Mode.MediaPresent);

  // No Run is needed between pulling the cable and the query, so the mode data must reflect the
  // wire at the moment of the call. The null argument shows that a caller may ask for the mode
  // alone.
  Wire->SetCable(false);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);

  EFI_DEVICE_PATH_PROTOCOL *Dp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Dp)), EFI_SUCCESS);
  // A device path is a packed run of nodes. The first one here is the MAC node, so the pointer to
  // the path can be read as that type.
  auto *Mac = reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(Dp);
  EXPECT_EQ(Mac->Header.Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Mac->Header.SubType, MSG_MAC_ADDR_DP);
  EXPECT_EQ(std::memcmp(Mac->MacAddress.Addr, kStationMac.data(), 6), 0);
  // Adding one steps over the whole MAC node. Without a VLAN the end node has to follow at once.
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Mac + 1);
  EXPECT_EQ(End->Type, END_DEVICE_PATH_TYPE);

  // A second controller with a VLAN node after the MAC node.
  EFI_HANDLE Vlan = nullptr;
  // The options concern only the second controller; the fixture's own controller keeps its path
  // without a VLAN node.
  HostNetworkOptions Options;
  Options.HasVlan = true;
  Options.VlanId = 42;
  ASSERT_EQ(HostNetworkAddController(std::make_shared<MemoryWire>(kPeerMac), &Vlan, Options), EFI_SUCCESS);
  ASSERT_EQ(Bs->HandleProtocol(Vlan, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Dp)), EFI_SUCCESS);
  // The same step over the MAC node now lands on the VLAN node, which takes the place where the
  // first controller had its end node.
  auto *VlanNode = reinterpret_cast<VLAN_DEVICE_PATH *>(reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(Dp) + 1);
  EXPECT_EQ(VlanNode->Header.SubType, MSG_VLAN_DP);
  EXPECT_EQ(static_cast<int>(VlanNode->VlanId), 42);
}

// Two fragments of 20 and 7 bytes must leave as one frame: 14 bytes of header plus 27 of data make
// 41, padded with zeros to 60.
TEST_F(HostMnpTest, TransmitGathersTheCallersFragmentsAndCompletesOnce) {
  UINT8 Head[20], Body[7];
  for (int I = 0; I < 20; ++I) Head[I] = static_cast<UINT8>(I);
  for (int I = 0; I < 7; ++I) Body[I] = static_cast<UINT8>(0xa0 + I);
  EFI_MAC_ADDRESS Dst{};
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  // The transmit data ends in a fragment table declared with one entry. Placing another entry
  // right behind it gives the table its second element in memory, which is why FragmentCount may
  // be 2.
  struct {
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx;
    EFI_MANAGED_NETWORK_FRAGMENT_DATA More;
  } Data{};
  Data.Tx.DestinationAddress = &Dst;
  Data.Tx.ProtocolType = 0x0800;
  Data.Tx.DataLength = 27;
  Data.Tx.FragmentCount = 2;
  Data.Tx.FragmentTable[0] = {20, Head};
  Data.More = {7, Body};
  SignalCounter Done;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{NewEvent(&Done), EFI_NOT_READY, {}};
  Token.Packet.TxData = &Data.Tx;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
  // The first call still owns the token until a poll completes it, so handing in the same token
  // again is refused and must not cause a second frame or signal.
  EXPECT_EQ(Mnp->Transmit(Mnp, &Token), EFI_ACCESS_DENIED);
  Run(5);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);

  // Taking the sent frames also empties the wire's list, so the count of zero at the end of the
  // test speaks only of the refused calls.
  auto Sent = Wire->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  HostFrame Expected = EtherFrame(kPeerMac, kStationMac, 0x0800, {});
  Expected.insert(Expected.end(), Head, Head + 20);
  Expected.insert(Expected.end(), Body, Body + 7);
  Expected.resize(60, 0);  // Ethernet minimum
  EXPECT_EQ(Sent[0], Expected);

  // Lengths that disagree with the fragments are refused before anything leaves.
  Data.Tx.DataLength = 26;
  // The fragments hold 20 + 7 = 27 bytes, one more than the stated 26.
  EXPECT_EQ(Mnp->Transmit(Mnp, &Token), EFI_INVALID_PARAMETER);
  // 1501 is over the 1500-byte payload limit and also differs from the 27 bytes in the fragments.
  Data.Tx.DataLength = 1501;
  EXPECT_EQ(Mnp->Transmit(Mnp, &Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Wire->SentCount(), 0u);
}

// Fragment tables of every shape reach the wire as the frame they make:
// the caller's own header split across fragments, a source address of the
// caller's, tables longer than those handed to the wire piece by piece, a
// full frame; tables that disagree with their lengths are refused with
// nothing sent and the token free for the next try.
TEST_F(HostMnpTest, FragmentTablesOfEveryShapeMakeTheFrameOnTheWire) {
  // Differs from the station's address, so a frame built with the wrong source shows up in the
  // comparison.
  const HostMac OtherSrc = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<UINT8> Bytes(NET_TEST_FRAME_BYTES);
  // Neighbouring bytes differ by 29, and the pattern repeats only after 256 bytes because 29 is
  // odd. A fragment that is swapped, dropped or shifted by less than that changes the expected
  // frame.
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<UINT8>(I * 29 + 7);
  struct Case {
    const char *Name;
    bool CallerHeader;  // the first 14 bytes of the fragments are the Ethernet header
    bool OwnSource;
    // With a caller's header these lengths include its 14 bytes, while DataLength below does not.
    // For {5, 9, 3, 30} the sum is 47 and the stated length 47 - 14 = 33.
    std::vector<UINT32> Lengths;
    UINT32 DataLength;  // as the caller states it
    bool Refused;
    // Index into Lengths; -1 matches no index, so rows that leave it out have a buffer for every
    // fragment.
    int NullAt = -1;  // a fragment without a buffer
  };
  auto Many = [](size_t Count, UINT32 Each) { return std::vector<UINT32>(Count, Each); };
  // Eleven fragments of 136 bytes make 1496, and the last one of 4 fills the payload to exactly
  // 1500.
  std::vector<UINT32> FullSplit = Many(11, 136);
  FullSplit.push_back(4);
  // 5 + 9 bytes split the 14-byte header over two fragments. With the twelve of FullSplit behind
  // them the table has fourteen entries and the frame 1514 bytes.
  std::vector<UINT32> CallerFull = {5, 9};
  for (UINT32 L : FullSplit) CallerFull.push_back(L);
  // The refused shapes appear in both short and long tables, since a bad entry near the end, such
  // as the empty one at index 8 of 10, must be found before any part of the frame leaves.
  const Case Cases[] = {
      {"one fragment", false, false, {100}, 100, false},
      {"own source", false, true, {3, 40}, 43, false},
      {"caller's header split", true, false, {5, 9, 3, 30}, 33, false},
      {"caller's header and source", true, true, {14, 1}, 1, false},
      {"full frame in two", false, false, {20, 1480}, 1500, false},
      {"full frame in twelve", false, false, FullSplit, 1500, false},
      {"caller's full frame in fourteen", true, false, CallerFull, 1500, false},
      {"twenty short fragments", false, false, Many(20, 2), 40, false},
      {"eight fragments", false, false, Many(8, 9), 72, false},
      {"nine fragments", false, false, Many(9, 9), 81, false},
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
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  std::memcpy(Src.Addr, OtherSrc.data(), 6);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    size_t Total = 0;
    for (UINT32 L : C.Lengths) Total += L;
    ASSERT_LE(Total, Bytes.size());
    // The transmit data already contains one table entry, so adding room for every fragment leaves
    // one spare entry. The vector starts zeroed and must outlive the transmit, because Tx points
    // into it.
    std::vector<UINT8> Storage(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) +
                               C.Lengths.size() * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
    auto *Tx = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
    // When the caller brings the header, the destination is already in its first bytes and the
    // pointer stays null. HeaderLength is then 14, otherwise 0.
    Tx->DestinationAddress = C.CallerHeader ? nullptr : &Dst;
    // One row sets this together with a caller's header. The expected frame is then still the
    // caller's bytes unchanged, so the header wins over this pointer.
    Tx->SourceAddress = C.OwnSource ? &Src : nullptr;
    Tx->ProtocolType = 0x0800;
    Tx->DataLength = C.DataLength;
    Tx->HeaderLength = C.CallerHeader ? 14 : 0;
    Tx->FragmentCount = static_cast<UINT16>(C.Lengths.size());
    // The fragments lie back to back in Bytes, so the frame they make can be checked against the
    // first Total bytes, however they were cut.
    size_t At = 0;
    for (size_t I = 0; I < C.Lengths.size(); ++I) {
      Tx->FragmentTable[I].FragmentLength = C.Lengths[I];
      Tx->FragmentTable[I].FragmentBuffer = static_cast<int>(I) == C.NullAt ? nullptr : Bytes.data() + At;
      At += C.Lengths[I];
    }
    SignalCounter Done;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{NewEvent(&Done), EFI_NOT_READY, {}};
    Token.Packet.TxData = Tx;
    if (C.Refused) {
      EXPECT_EQ(Mnp->Transmit(Mnp, &Token), EFI_INVALID_PARAMETER);
      Run(2);
      EXPECT_EQ(Done.Count, 0);
      EXPECT_EQ(Wire->SentCount(), 0u);
      // The refused token was never taken in: a good table goes with it.
      EFI_MANAGED_NETWORK_TRANSMIT_DATA Good{&Dst, nullptr, 0x0800, 1, 0, 1, {{1, Bytes.data()}}};
      // The token and its event are the ones just refused. The count going from 0 to 1 shows that
      // only the good transmit signalled.
      Token.Packet.TxData = &Good;
      EXPECT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
      Run(2);
      EXPECT_EQ(Done.Count, 1);
      // Also clears the wire, so the next case starts with no frames on it.
      EXPECT_EQ(Wire->TakeSent().size(), 1u);
      continue;
    }
    // The cases share one controller and its running totals, so only the difference can be
    // checked.
    UINT64 FramesBefore = HostNetworkGetStats(Controller).TxFrames;
    ASSERT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
    Run(2);
    EXPECT_EQ(Done.Count, 1);
    EXPECT_EQ(Token.Status, EFI_SUCCESS);
    EXPECT_EQ(HostNetworkGetStats(Controller).TxFrames, FramesBefore + 1);
    HostFrame Expected;
    // With a caller's header, Expected starts empty and the first 14 of the bytes added next are
    // the header itself.
    if (!C.CallerHeader) Expected = EtherFrame(kPeerMac, C.OwnSource ? OtherSrc : kStationMac, 0x0800, {});
    Expected.insert(Expected.end(), Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(Total));
    // The {14, 1} case makes 15 bytes and {3, 40} makes 14 + 43 = 57; both are padded to 60 on the
    // wire, while longer frames stay as they are.
    if (Expected.size() < 60) Expected.resize(60, 0);
    auto Sent = Wire->TakeSent();
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0], Expected);
  }
}

TEST_F(HostMnpTest, OneReceiveOutstandingAndBuffersLiveUntilRecycled) {
  SignalCounter First, Second;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN A{NewEvent(&First), EFI_NOT_READY, {}};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN B{NewEvent(&Second), EFI_NOT_READY, {}};
  ASSERT_EQ(Mnp->Receive(Mnp, &A), EFI_SUCCESS);
  // A child holds one receive token at a time, so a different token is refused just like the same
  // one.
  EXPECT_EQ(Mnp->Receive(Mnp, &B), EFI_ACCESS_DENIED);
  EXPECT_EQ(Mnp->Receive(Mnp, &A), EFI_ACCESS_DENIED);

  std::vector<UINT8> Payload(100);
  for (size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<UINT8>(I * 3);
  // Two frames arrive for a single token. One completes it, and the other must be kept rather than
  // lost.
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Payload));
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, {9, 9, 9}));
  Run(2);
  ASSERT_EQ(First.Count, 1);
  ASSERT_EQ(A.Status, EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = A.Packet.RxData;
  ASSERT_NE(Rx, nullptr);
  EXPECT_EQ(Rx->DataLength, 100u);
  EXPECT_EQ(Rx->HeaderLength, 14u);
  EXPECT_EQ(Rx->ProtocolType, 0x0800);
  EXPECT_FALSE(Rx->BroadcastFlag);

  // The second frame waits for the next token; the first buffer stays intact.
  ASSERT_EQ(Mnp->Receive(Mnp, &B), EFI_SUCCESS);
  // There was no Run since the Receive call, so the waiting frame was delivered and signalled
  // within that call.
  EXPECT_EQ(Second.Count, 1);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxBuffersOutstanding, 2u);
  EXPECT_EQ(std::memcmp(Rx->PacketData, Payload.data(), Payload.size()), 0);
  EXPECT_EQ(std::memcmp(Rx->SourceAddress, kPeerMac.data(), 6), 0);

  // Signalling the recycle event is how the caller gives a buffer back. The count falls at once,
  // and only by the buffer whose event was signalled.
  ASSERT_EQ(Bs->SignalEvent(Rx->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxBuffersOutstanding, 1u);
  ASSERT_EQ(Bs->SignalEvent(B.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxBuffersOutstanding, 0u);
}

TEST_F(HostMnpTest, ReceiveFiltersSelectFramesAndSetFlags) {
  // A set low bit in the first byte marks a group address, and 01:00:5e is the prefix for IPv4
  // multicast.
  const HostMac Multicast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
  const HostMac Other = {0x02, 0x55, 0x55, 0x55, 0x55, 0x55};
  const HostMac Broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The fields up to Join configure the child, Dst and Type shape the injected frame, and the last
  // four are what is expected of it.
  struct Case {
    const char *Name;
    // Zero accepts any EtherType, as the row with type 0x88b5 shows.
    UINT16 Filter;
    bool Unicast, Broadcast, Promiscuous, Join;
    HostMac Dst;
    UINT16 Type;
    bool Delivered, BroadcastFlag, MulticastFlag, PromiscuousFlag;
  } Cases[] = {
      {"unicast", 0x0800, true, false, false, false, kStationMac, 0x0800, true, false, false, false},
      {"unicast off", 0x0800, false, true, false, false, kStationMac, 0x0800, false, false, false, false},
      {"other type", 0x0800, true, true, false, false, kStationMac, 0x0806, false, false, false, false},
      {"any type", 0, true, false, false, false, kStationMac, 0x88b5, true, false, false, false},
      {"broadcast", 0x0800, false, true, false, false, Broadcast, 0x0800, true, true, false, false},
      {"group not joined", 0x0800, true, true, false, false, Multicast, 0x0800, false, false, false, false},
      {"group joined", 0x0800, false, false, false, true, Multicast, 0x0800, true, false, true, false},
      {"not ours", 0x0800, true, true, false, false, Other, 0x0800, false, false, false, false},
      {"promiscuous", 0x0800, true, true, true, false, Other, 0x0800, true, false, false, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    Config.ProtocolTypeFilter = C.Filter;
    Config.EnableUnicastReceive = C.Unicast;
    Config.EnableBroadcastReceive = C.Broadcast;
    Config.EnableMulticastReceive = C.Join;
    Config.EnablePromiscuousReceive = C.Promiscuous;
    // The reset comes first so that each case configures a stopped child instead of changing the
    // one the previous case left running.
    ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    // Joining has to follow Configure, since Groups answers EFI_NOT_STARTED on an unconfigured
    // child.
    if (C.Join) {
      EFI_MAC_ADDRESS Group{};
      std::memcpy(Group.Addr, Multicast.data(), 6);
      ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
    }
    SignalCounter Got;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{NewEvent(&Got), EFI_NOT_READY, {}};
    ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
    Wire->Inject(EtherFrame(C.Dst, kPeerMac, C.Type, std::vector<UINT8>(46, 1)));
    Run(2);
    // This must be fatal: the flags below are read through RxData, which is meaningful only if the
    // frame was delivered.
    ASSERT_EQ(Got.Count, C.Delivered ? 1 : 0);
    if (C.Delivered) {
      EXPECT_EQ(Token.Packet.RxData->BroadcastFlag, C.BroadcastFlag);
      EXPECT_EQ(Token.Packet.RxData->MulticastFlag, C.MulticastFlag);
      EXPECT_EQ(Token.Packet.RxData->PromiscuousFlag, C.PromiscuousFlag);
      Bs->SignalEvent(Token.Packet.RxData->RecycleEvent);
    } else {
      // The token, its event and the counter end with this iteration, so a receive that got
      // nothing has to be withdrawn first.
      ASSERT_EQ(Mnp->Cancel(Mnp, &Token), EFI_SUCCESS);
    }
  }
}

TEST_F(HostMnpTest, CancelCompletesSynchronouslyWithAbortedExactlyOnce) {
  // The caller runs at TPL_CALLBACK, as the IPv4 driver does; the token's
  // TPL_NOTIFY notification must have run when Cancel returns.
  SignalCounter Rx, Tx;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{NewEvent(&Rx), EFI_NOT_READY, {}};
  UINT8 Byte = 0x45;
  EFI_MAC_ADDRESS Dst{};
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  // The values in order: destination, no source so the station's own is used, EtherType, one byte
  // of data, no caller's header, and one fragment that points at Byte.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData{&Dst, nullptr, 0x0800, 1, 0, 1, {{1, &Byte}}};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN TxToken{NewEvent(&Tx), EFI_NOT_READY, {}};
  TxToken.Packet.TxData = &TxData;

  // At this level events of TPL_CALLBACK wait until RestoreTPL, but notifications of TPL_NOTIFY
  // can still run. A completion pushed down to callback level would leave the counts below at
  // zero.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(Mnp->Receive(Mnp, &RxToken), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &TxToken), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Cancel(Mnp, &RxToken), EFI_SUCCESS);
  EXPECT_EQ(Rx.Count, 1);
  EXPECT_EQ(RxToken.Status, EFI_ABORTED);
  // Once cancelled, the token is forgotten, so a second cancel finds nothing and cannot signal
  // again.
  EXPECT_EQ(Mnp->Cancel(Mnp, &RxToken), EFI_NOT_FOUND);
  // No poll has run since the transmit, so its completion is still unreported and the token can be
  // cancelled.
  EXPECT_EQ(Mnp->Cancel(Mnp, &TxToken), EFI_SUCCESS);
  EXPECT_EQ(Tx.Count, 1);
  EXPECT_EQ(TxToken.Status, EFI_ABORTED);
  Bs->RestoreTPL(Old);

  // A frame that arrives after the cancel waits for the next token; nothing
  // signals the cancelled ones again.
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, std::vector<UINT8>(46, 2)));
  Run(10);
  EXPECT_EQ(Rx.Count, 1);
  EXPECT_EQ(Tx.Count, 1);
}

TEST_F(HostMnpTest, EveryTokenIsSignalledOnceUnderPulledCableAndTeardown) {
  SignalCounter Tx, Rx, Rearmed;
  UINT8 Byte = 1;
  EFI_MAC_ADDRESS Dst{};
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData{&Dst, nullptr, 0x0800, 1, 0, 1, {{1, &Byte}}};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN TxToken{NewEvent(&Tx), EFI_NOT_READY, {}};
  TxToken.Packet.TxData = &TxData;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{NewEvent(&Rx), EFI_NOT_READY, {}};

  // A transmit without a cable is still accepted; the failure arrives later through the token, as
  // EFI_NO_MEDIA. The receive just stays pending.
  Wire->SetCable(false);
  ASSERT_EQ(Mnp->Transmit(Mnp, &TxToken), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &RxToken), EFI_SUCCESS);
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, std::vector<UINT8>(46, 3)));
  Run(50);
  EXPECT_EQ(Tx.Count, 1);
  EXPECT_EQ(TxToken.Status, EFI_NO_MEDIA);
  EXPECT_EQ(Rx.Count, 0);  // nothing arrives while the cable is out
  EXPECT_EQ(Wire->SentCount(), 0u);

  // A notification that re-arms at once while frames keep coming: each token
  // once, none lost.
  Wire->SetCable(true);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Next{NewEvent(&Rearmed), EFI_NOT_READY, {}};
  // The status check keeps an aborted receive from recycling a buffer or arming again. Receive can
  // succeed in here only if the child let go of RxToken before signalling it, as one receive is
  // allowed at a time.
  Rx.OnSignal = [&] {
    if (RxToken.Status == EFI_SUCCESS) {
      Bs->SignalEvent(RxToken.Packet.RxData->RecycleEvent);
      EXPECT_EQ(Mnp->Receive(Mnp, &Next), EFI_SUCCESS);
    }
  };
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, std::vector<UINT8>(46, 4)));
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, std::vector<UINT8>(46, 5)));
  Run(2);
  // The first frame completes RxToken, whose notification arms Next, and the second frame
  // completes Next.
  EXPECT_EQ(Rx.Count, 1);
  EXPECT_EQ(Rearmed.Count, 1);
  Bs->SignalEvent(Next.Packet.RxData->RecycleEvent);

  // Destroying the child aborts what it still holds, once.
  Next.Status = EFI_NOT_READY;
  // Starts the count afresh so that the 1 expected below belongs to the teardown alone.
  Rearmed.Count = 0;
  ASSERT_EQ(Mnp->Receive(Mnp, &Next), EFI_SUCCESS);
  ASSERT_EQ(DestroyChild(gEfiManagedNetworkServiceBindingProtocolGuid, Child), EFI_SUCCESS);
  EXPECT_EQ(Rearmed.Count, 1);
  EXPECT_EQ(Next.Status, EFI_ABORTED);
  // Polling goes on after the child is gone and must not reach its token again.
  Run(10);
  EXPECT_EQ(Rearmed.Count, 1);
}

TEST_F(HostMnpTest, CancelAndResetFromInsideCompletionsSignalNothingTwice) {
  SignalCounter Rx, TxA, TxB;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{NewEvent(&Rx), EFI_NOT_READY, {}};
  UINT8 Byte = 7;
  EFI_MAC_ADDRESS Dst{};
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData{&Dst, nullptr, 0x0800, 1, 0, 1, {{1, &Byte}}};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN A{NewEvent(&TxA), EFI_NOT_READY, {}}, B{NewEvent(&TxB), EFI_NOT_READY, {}};
  A.Packet.TxData = &TxData;
  B.Packet.TxData = &TxData;
  // The first transmit completion tears the child's work down: the
  // completed token is no longer cancellable, the others end once.
  TxA.OnSignal = [&] {
    // The child has to drop a token from its books before it signals it; otherwise this call would
    // end the token a second time.
    EXPECT_EQ(Mnp->Cancel(Mnp, &A), EFI_NOT_FOUND);
    EXPECT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  };
  ASSERT_EQ(Mnp->Receive(Mnp, &RxToken), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &A), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &B), EFI_SUCCESS);
  Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, std::vector<UINT8>(46, 6)));
  Run(20);
  EXPECT_EQ(TxA.Count, 1);
  EXPECT_EQ(A.Status, EFI_SUCCESS);
  EXPECT_EQ(TxB.Count, 1);
  // B was accepted but not yet reported when A's notification reset the child, so the reset ends
  // it.
  EXPECT_EQ(B.Status, EFI_ABORTED);
  // A poll hands over received frames before it reports transmits, so the
  // receive completed with its frame before the reset.
  EXPECT_EQ(Rx.Count, 1);
  ASSERT_EQ(RxToken.Status, EFI_SUCCESS);
  // The buffer was handed out before the reset and stays the caller's afterwards, so it is still
  // given back through its event.
  Bs->SignalEvent(RxToken.Packet.RxData->RecycleEvent);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxBuffersOutstanding, 0u);
}

// Many transmits outstanding at once, across the growth of the child's
// bookkeeping and with its oldest entries already gone: each pending token
// is refused when handed in again, a cancelled one ends once with
// EFI_ABORTED, and the rest complete once, in the order they were sent.
TEST_F(HostMnpTest, ManyTransmitsCompleteInOrderAndCancelledOnesEndOnce) {
  UINT8 Byte = 0x45;
  EFI_MAC_ADDRESS Dst{};
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData{&Dst, nullptr, 0x0800, 1, 0, 1, {{1, &Byte}}};
  constexpr int Count = 70;
  // Sized once and never grown: the events refer to these counters, and the child knows the tokens
  // by address, so neither vector may move its elements.
  std::vector<SignalCounter> Done(Count);
  std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN> Tokens(Count);
  std::vector<int> Order;
  for (int I = 0; I < Count; ++I) {
    Tokens[I] = {NewEvent(&Done[I]), EFI_NOT_READY, {}};
    Tokens[I].Packet.TxData = &TxData;
    Done[I].OnSignal = [&Order, I] { Order.push_back(I); };
  }
  // The second loop starts after all of the range is pending, so each token has to be found among
  // many. ASSERT_EQ leaves only the lambda on failure, not the test.
  auto SendRange = [&](int From, int To) {
    for (int I = From; I < To; ++I) ASSERT_EQ(Mnp->Transmit(Mnp, &Tokens[I]), EFI_SUCCESS) << I;
    for (int I = From; I < To; ++I) EXPECT_EQ(Mnp->Transmit(Mnp, &Tokens[I]), EFI_ACCESS_DENIED) << I;
  };
  SendRange(0, 10);
  Run(1);
  ASSERT_EQ(Order.size(), 10u);
  SendRange(10, Count);
  // A transmit token is not a receive token either.
  EXPECT_EQ(Mnp->Receive(Mnp, &Tokens[40]), EFI_ACCESS_DENIED);
  std::vector<int> Cancelled, Expected;
  // Picks 11, 14 and so on up to 68, which are 20 tokens, and adds 69 as the newest entry. That
  // makes 21 cancelled and 39 left to complete.
  for (int I = 10; I < Count; ++I) (I % 3 == 2 || I == Count - 1 ? Cancelled : Expected).push_back(I);
  for (int I : Cancelled) {
    ASSERT_EQ(Mnp->Cancel(Mnp, &Tokens[I]), EFI_SUCCESS) << I;
    EXPECT_EQ(Tokens[I].Status, EFI_ABORTED) << I;
    EXPECT_EQ(Mnp->Cancel(Mnp, &Tokens[I]), EFI_NOT_FOUND) << I;
  }
  // Those left are still known as pending.
  for (int I : Expected) EXPECT_EQ(Mnp->Transmit(Mnp, &Tokens[I]), EFI_ACCESS_DENIED) << I;
  Run(3);
  // Removes the ten completions of the first batch, which leaves the 60 signals of tokens 10 to
  // 69.
  Order.erase(Order.begin(), Order.begin() + 10);
  // Cancel signals before it returns, so the 21 cancelled tokens stand ahead of those completed by
  // the later poll.
  EXPECT_EQ(std::vector<int>(Order.begin(), Order.begin() + Cancelled.size()), Cancelled);
  Order.erase(Order.begin(), Order.begin() + Cancelled.size());
  EXPECT_EQ(Order, Expected);
  for (int I = 0; I < Count; ++I) EXPECT_EQ(Done[I].Count, 1) << I;
  // All 70 frames are there, those of cancelled tokens included: a cancel ends the token but does
  // not call back its frame.
  EXPECT_EQ(Wire->SentCount(), static_cast<size_t>(Count));
  // Completed tokens may be used again, round after round, with half of
  // them still pending when the next half goes out.
  for (int Round = 0; Round < 20; ++Round) {
    // A round sends tokens 0 to 34, polls, sends 35 to 69 and then 0 to 16 again, and polls. This
    // makes 70 + 17 = 87 completions.
    Order.clear();
    SendRange(0, Count / 2);
    Run(1);
    SendRange(Count / 2, Count);
    SendRange(0, Count / 4);
    Run(1);
    ASSERT_EQ(Order.size(), static_cast<size_t>(Count + Count / 4)) << Round;
  }
  // Tokens 0 to 16 complete twice a round and so reach 1 + 40 = 41; the others reach 1 + 20 = 21.
  for (int I = 0; I < Count; ++I) EXPECT_EQ(Done[I].Count, 1 + 20 + (I < Count / 4 ? 20 : 0)) << I;
}

// One frame for three children: each gets the whole frame in a buffer of
// its own, also when the first gives its buffer back inside its
// notification, and the buffers stay intact while the wire brings more.
TEST_F(HostMnpTest, AFrameForSeveralChildrenReachesEachWhole) {
  // The fixture's child is the first, so Handles covers only the two made here and is indexed one
  // lower.
  EFI_MANAGED_NETWORK_PROTOCOL *Children[3] = {Mnp, nullptr, nullptr};
  EFI_HANDLE Handles[2] = {};
  for (int I = 1; I < 3; ++I) {
    Children[I] = CreateChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                            gEfiManagedNetworkProtocolGuid, &Handles[I - 1]);
    ASSERT_NE(Children[I], nullptr);
    EFI_MANAGED_NETWORK_CONFIG_DATA C = IpConfig();
    ASSERT_EQ(Children[I]->Configure(Children[I], &C), EFI_SUCCESS);
  }
  SignalCounter Got[3];
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Tokens[3];
  std::vector<UINT8> SeenByFirst;
  // The bytes are copied before the recycle event is signalled, because afterwards the buffer no
  // longer belongs to this child.
  Got[0].OnSignal = [&] {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Tokens[0].Packet.RxData;
    auto *P = static_cast<UINT8 *>(Rx->MediaHeader);
    SeenByFirst.assign(P, P + Rx->PacketLength);
    Bs->SignalEvent(Rx->RecycleEvent);
  };
  for (int I = 0; I < 3; ++I) {
    Tokens[I] = {NewEvent(&Got[I]), EFI_NOT_READY, {}};
    ASSERT_EQ(Children[I]->Receive(Children[I], &Tokens[I]), EFI_SUCCESS);
  }
  std::vector<UINT8> Payload(300);
  for (size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<UINT8>(I * 7 + 1);
  HostFrame Frame = EtherFrame(kStationMac, kPeerMac, 0x0800, Payload);
  Wire->Inject(Frame);
  Run(1);
  EXPECT_EQ(SeenByFirst, Frame);
  ASSERT_EQ(Got[1].Count, 1);
  ASSERT_EQ(Got[2].Count, 1);
  EXPECT_NE(Tokens[1].Packet.RxData->MediaHeader, Tokens[2].Packet.RxData->MediaHeader);
  // The first child gave its buffer back in its notification, so only those of the other two are
  // counted.
  EXPECT_EQ(HostNetworkGetStats(Controller).RxBuffersOutstanding, 2u);

  // More frames, taken by the first child alone, reuse the free buffers.
  Got[0].OnSignal = [&] {
    // The cancel at the end of the test signals this event too, with EFI_ABORTED. Without the
    // check it would recycle an old buffer and arm the token again.
    if (Tokens[0].Status != EFI_SUCCESS) return;
    Bs->SignalEvent(Tokens[0].Packet.RxData->RecycleEvent);
    Children[0]->Receive(Children[0], &Tokens[0]);
  };
  ASSERT_EQ(Children[0]->Receive(Children[0], &Tokens[0]), EFI_SUCCESS);
  // With unicast off, the next frames pass these two children by, while they keep the buffers they
  // already hold.
  for (int I = 1; I < 3; ++I) {
    EFI_MANAGED_NETWORK_CONFIG_DATA C = IpConfig();
    C.EnableUnicastReceive = FALSE;
    ASSERT_EQ(Children[I]->Configure(Children[I], &C), EFI_SUCCESS);
  }
  // These frames are longer than the first one of 314 bytes and filled with one value, so writing
  // into a buffer still held would show in the comparison below.
  for (int N = 0; N < 5; ++N) Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, std::vector<UINT8>(1500, 0xee)));
  Run(2);
  // One signal for the shared frame and five for these, each after the notification armed the
  // token again.
  EXPECT_EQ(Got[0].Count, 6);
  for (int I = 1; I < 3; ++I) {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Tokens[I].Packet.RxData;
    EXPECT_EQ(Rx->PacketLength, Frame.size()) << I;
    EXPECT_EQ(std::memcmp(Rx->MediaHeader, Frame.data(), Frame.size()), 0) << I;
    Bs->SignalEvent(Rx->RecycleEvent);
  }
  EXPECT_EQ(HostNetworkGetStats(Controller).RxBuffersOutstanding, 0u);
  // A null token cancels everything pending, here the receive armed by the last notification,
  // before the locals it refers to go away.
  ASSERT_EQ(Children[0]->Cancel(Children[0], nullptr), EFI_SUCCESS);
}

TEST_F(HostMnpTest, McastIpToMacAndGroups) {
  EFI_IP_ADDRESS Ip{};
  // Only the low 23 bits of the address go into the MAC, so the top bit of 129 (0x81) is lost and
  // it becomes 0x01. The result is 01:00:5e:01:02:03.
  Ip.v4 = {{224, 129, 2, 3}};
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), EFI_SUCCESS);
  const UINT8 Expected[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  EXPECT_EQ(std::memcmp(Mac.Addr, Expected, 6), 0);
  Ip.v4 = {{10, 0, 0, 1}};
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), EFI_INVALID_PARAMETER);

  EFI_MAC_ADDRESS Group{};
  std::memcpy(Group.Addr, Expected, 6);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  // Membership is not counted: a second join is refused, and a single leave ends it.
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_ALREADY_STARTED);
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_NOT_FOUND);
  EFI_MAC_ADDRESS Unicast{};
  std::memcpy(Unicast.Addr, kPeerMac.data(), 6);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Unicast), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_NOT_STARTED);
  // Ip still holds the unicast address refused above, yet the answer is now EFI_NOT_STARTED, so
  // the child's state is checked before the address.
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), EFI_NOT_STARTED);
}

TEST_F(HostMnpTest, MalformedFramesAreCountedAndDropped) {
  SignalCounter Got;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{NewEvent(&Got), EFI_NOT_READY, {}};
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  Wire->Inject(HostFrame(13, 0xff));    // shorter than a header
  Wire->Inject(HostFrame(1600, 0xff));  // longer than any frame
  // The EtherType would not pass this child's IPv4 filter anyway, but the frame still has to be
  // counted, so the check does not depend on a child wanting it.
  Wire->Inject(EtherFrame(HostMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kPeerMac, 0x0806, {1, 2, 3}));  // ARP, truncated
  Run(2);
  EXPECT_EQ(Got.Count, 0);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxMalformed, 3u);
  // The receive survived all three bad frames; the one signal expected next comes from this
  // cancel.
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Got.Count, 1);
}

}  // namespace
