// The UDP4 driver over the IPv4 driver on the in-memory wire: datagrams out
// with their headers and checksums, datagrams in through the child's
// filters, the port rules, ICMP errors, cancel and reset.
#include "UpperFixture.h"

namespace {

// Fields not set here stay zero, so a child starts with no peer, no broadcast, no extra ports
// accepted and no port sharing; tests switch those on in their own copy. Station and Mask of 0
// give the unspecified address.
EFI_UDP4_CONFIG_DATA OwnConfig(UINT16 Port, UINT32 Station = kStation, UINT32 Mask = kMask) {
  EFI_UDP4_CONFIG_DATA C{};
  C.TimeToLive = 64;
  C.StationAddress = Addr(Station);
  C.SubnetMask = Addr(Mask);
  C.StationPort = Port;
  return C;
}

// The payload of a received token, gathered.
std::vector<UINT8> Payload(const EFI_UDP4_RECEIVE_DATA *Rx) {
  std::vector<UINT8> D;
  // A datagram can arrive in several fragments, so they are joined in table order. Call this
  // before Recycle, which hands the buffers back to the driver.
  for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
    auto *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
    D.insert(D.end(), B, B + Rx->FragmentTable[I].FragmentLength);
  }
  return D;
}

// Tests follow one pattern: post a token, inject a frame or transmit, let the stack work with Run,
// then read the token's Done.Count and Status. Received data belongs to the driver and goes back
// through Recycle.
class Udp4Test : public UpperTest {
 protected:
  // Only a test that destroys the child itself needs the handle, so it may be left out.
  EFI_UDP4_PROTOCOL *NewUdp(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE H = nullptr;
    auto *U = NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid, &H);
    if (Handle != nullptr) *Handle = H;
    return U;
  }
  // Checks only that the driver accepted the token. Whether it completed shows later in
  // Done.Count.
  UdpToken *PostReceive(EFI_UDP4_PROTOCOL *U) {
    UdpToken *T = NewToken();
    EXPECT_EQ(U->Receive(U, &T->Token), EFI_SUCCESS);
    return T;
  }
  void Recycle(UdpToken *T) {
    // An aborted or failed token carries no data to give back, so the record is touched only after
    // a successful receive.
    if (T->Token.Status == EFI_SUCCESS && T->Token.Packet.RxData != nullptr)
      gBS->SignalEvent(T->Token.Packet.RxData->RecycleSignal);
  }
  void InjectUdp(UINT32 Src, UINT16 SrcPort, UINT32 Dst, UINT16 DstPort, const std::vector<UINT8> &Data,
                 const HostMac &DstMac = kStationMac, int Corrupt = 0) {
    HostFrame F = UdpFrame(DstMac, kPeerMac, Src, SrcPort, Dst, DstPort, Data);
    if (Corrupt == 1) F.back() ^= 0x01;                     // payload changed under the checksum
    // The UDP checksum is bytes 6 and 7 of the UDP header, after 14 bytes of Ethernet and 20 of
    // IPv4, so offsets 40 and 41. In UDP over IPv4 a zero there means the sender computed none,
    // and the datagram must still be accepted.
    if (Corrupt == 2) F[14 + 20 + 6] = F[14 + 20 + 7] = 0;  // no checksum at all
    Wire->Inject(F);
  }
};

// Sends the same way through one configured child for each case, then rebuilds the IPv4 payload
// from the captured frames and checks ports, length, data and both checksums.
TEST_F(Udp4Test, TransmitWritesHeaderAndPseudoHeaderChecksum) {
  EFI_UDP4_PROTOCOL *U = NewUdp();
  EFI_UDP4_CONFIG_DATA C = OwnConfig(4000);
  C.RemoteAddress = Addr(kPeer);
  C.RemotePort = 5000;
  ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);

  struct Case {
    const char *Name;
    bool Session;
    std::vector<UINT32> Pieces;  // fragment lengths, odd ones included
    UINT16 ExpectSrcPort, ExpectDstPort;
  } Cases[] = {
      {"configured peer, one piece", false, {10}, 4000, 5000},
      {"session ports, odd pieces", true, {3, 1, 7, 2}, 4100, 6000},
      {"large datagram fragmented by IPv4", false, {3000, 1}, 4000, 5000},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    std::vector<UINT8> Data;
    // Each byte depends on its position (1, 8, 15, ...), so pieces sent in the wrong order or at a
    // wrong offset would show in the comparison. Data is complete before pointers into it are
    // taken below; growing it later could move it.
    for (UINT32 L : K.Pieces)
      for (UINT32 I = 0; I < L; I++) Data.push_back(UINT8(Data.size() * 7 + 1));
    // The transmit structure ends in a fragment table declared with one entry, so a longer table
    // needs storage of its own behind it. This size leaves one entry to spare.
    std::vector<UINT8> Storage(sizeof(EFI_UDP4_TRANSMIT_DATA) + K.Pieces.size() * sizeof(EFI_UDP4_FRAGMENT_DATA));
    auto *Tx = reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(Storage.data());
    // Only the ports are set. The addresses stay zero, so the datagram must still go from the
    // configured station to the configured peer, which the pseudo-header check below relies on.
    EFI_UDP4_SESSION_DATA S{};
    S.SourcePort = 4100;
    S.DestinationPort = 6000;
    Tx->UdpSessionData = K.Session ? &S : nullptr;
    Tx->DataLength = UINT32(Data.size());
    Tx->FragmentCount = UINT32(K.Pieces.size());
    UINT32 Off = 0;
    for (size_t I = 0; I < K.Pieces.size(); I++) {
      Tx->FragmentTable[I].FragmentLength = K.Pieces[I];
      Tx->FragmentTable[I].FragmentBuffer = Data.data() + Off;
      Off += K.Pieces[I];
    }
    UdpToken *T = NewToken();
    T->Token.Packet.TxData = Tx;
    ASSERT_EQ(U->Transmit(U, &T->Token), EFI_SUCCESS);
    Run(20);
    EXPECT_EQ(T->Done.Count, 1);
    EXPECT_EQ(T->Token.Status, EFI_SUCCESS);
    // Reassemble what went out: the first frame holds the UDP header.
    std::vector<HostFrame> Frames = Wire->TakeSent();
    std::vector<UINT8> Ip;
    for (const HostFrame &F : Frames) {
      // Skips frames that are not IPv4, such as ARP, and those too short for 14 bytes of Ethernet
      // and 20 of IPv4 header.
      if (F.size() < 34 || F[12] != 0x08 || F[13] != 0x00) continue;
      size_t Total = size_t(F[16] << 8 | F[17]);
      // The low 13 bits hold the fragment offset in units of 8 bytes: a field of 185 places the
      // data at byte 1480. The mask removes the flag bits.
      size_t Offset = size_t((F[20] & 0x1f) << 8 | F[21]) * 8;
      // Grows to the end of this fragment, so the fragments may come in any order.
      if (Ip.size() < Offset + Total - 20) Ip.resize(Offset + Total - 20);
      // The end comes from the IPv4 total length, not the frame size, so padding on a short frame
      // is not taken for data.
      std::copy(F.begin() + 34, F.begin() + long(14 + Total), Ip.begin() + long(Offset));
      // Summed with the stored checksum included, an intact header gives 0.
      EXPECT_EQ(TestChecksum(F, 14, 20), 0) << "IPv4 header checksum";
    }
    ASSERT_EQ(Ip.size(), Data.size() + 8);
    EXPECT_EQ(UINT16(Ip[0] << 8 | Ip[1]), K.ExpectSrcPort);
    EXPECT_EQ(UINT16(Ip[2] << 8 | Ip[3]), K.ExpectDstPort);
    // The UDP length covers the whole datagram, even when IPv4 split it.
    EXPECT_EQ(size_t(Ip[4] << 8 | Ip[5]), Ip.size());
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Ip.begin() + 8));
    // The pseudo-header as 16-bit words: both addresses, protocol 17 and the UDP length. It seeds
    // the sum over header and data, which comes to 0 when the stored checksum is right. With
    // pieces of 3, 1, 7 and 2 bytes, the driver must carry odd bytes across piece boundaries to
    // get there.
    UINT32 Pseudo = (kStation >> 16) + (kStation & 0xffff) + (kPeer >> 16) + (kPeer & 0xffff) + 17 + UINT32(Ip.size());
    EXPECT_EQ(TestChecksum(Ip, 0, Ip.size(), Pseudo), 0) << "UDP checksum over the pseudo-header";
  }
}

// One token goes through every refusal, so a refused call must not leave it queued; otherwise the
// next call would report EFI_ACCESS_DENIED instead of its own error.
TEST_F(Udp4Test, TransmitRefusesWhatCannotBeSent) {
  EFI_UDP4_PROTOCOL *U = NewUdp();
  UdpToken *T = NewToken();
  UINT8 Byte = 1;
  EFI_UDP4_TRANSMIT_DATA Tx{};
  Tx.DataLength = 1;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {1, &Byte};
  T->Token.Packet.TxData = &Tx;
  EXPECT_EQ(U->Transmit(U, &T->Token), EFI_NOT_STARTED);
  EFI_UDP4_CONFIG_DATA C = OwnConfig(4000);
  ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);
  EXPECT_EQ(U->Transmit(U, &T->Token), EFI_INVALID_PARAMETER) << "no peer configured and no session";
  EFI_UDP4_SESSION_DATA S{};
  S.DestinationAddress = Addr(kPeer);
  S.DestinationPort = 7;
  Tx.UdpSessionData = &S;
  Tx.DataLength = 2;
  EXPECT_EQ(U->Transmit(U, &T->Token), EFI_INVALID_PARAMETER) << "length not the fragments' sum";
  Tx.DataLength = 1;
  EFI_IPv4_ADDRESS Gw = Addr(0xFFFFFFFF);
  Tx.GatewayAddress = &Gw;
  EXPECT_EQ(U->Transmit(U, &T->Token), EFI_INVALID_PARAMETER) << "broadcast gateway";
  Tx.GatewayAddress = nullptr;
  EXPECT_EQ(U->Transmit(U, &T->Token), EFI_SUCCESS);
  // No Run comes between the two calls, so the token is still pending from the first.
  EXPECT_EQ(U->Transmit(U, &T->Token), EFI_ACCESS_DENIED) << "token already queued";
  Run(20);
  EXPECT_EQ(T->Done.Count, 1);
  std::vector<TestUdp> Sent = SentUdp();
  // Exactly one datagram on the wire shows that none of the refused calls sent anything.
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].DstPort, 7);
}

TEST_F(Udp4Test, ReceiveAppliesChecksumAndChildFilters) {
  struct Case {
    const char *Name;
    UINT32 Src;
    UINT16 SrcPort;
    UINT32 Dst;
    UINT16 DstPort;
    int Corrupt;
    bool AcceptBroadcast, AcceptAnyPort, Connected;
    bool Delivered;
  } Cases[] = {
      {"to the port", kPeer, 9, kStation, 4000, 0, false, false, false, true},
      {"another port", kPeer, 9, kStation, 4001, 0, false, false, false, false},
      {"another port, any port accepted", kPeer, 9, kStation, 4001, 0, false, true, false, true},
      {"bad checksum", kPeer, 9, kStation, 4000, 1, false, false, false, false},
      {"no checksum", kPeer, 9, kStation, 4000, 2, false, false, false, true},
      {"limited broadcast refused", kPeer, 9, 0xFFFFFFFF, 4000, 0, false, false, false, false},
      {"limited broadcast accepted", kPeer, 9, 0xFFFFFFFF, 4000, 0, true, false, false, true},
      {"subnet broadcast accepted", kPeer, 9, IpOf(198, 18, 0, 255), 4000, 0, true, false, false, true},
      {"connected, from the peer", kPeer, 5000, kStation, 4000, 0, false, false, true, true},
      {"connected, other source port", kPeer, 5001, kStation, 4000, 0, false, false, true, false},
      {"connected, other source", IpOf(198, 18, 0, 2), 5000, kStation, 4000, 0, false, false, true, false},
  };
  // Each case gets a fresh child on port 4000 and destroys it at the end, which frees the port for
  // the next case.
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    EFI_HANDLE H = nullptr;
    EFI_UDP4_PROTOCOL *U = NewUdp(&H);
    EFI_UDP4_CONFIG_DATA C = OwnConfig(4000);
    C.AcceptBroadcast = K.AcceptBroadcast;
    C.AcceptAnyPort = K.AcceptAnyPort;
    if (K.Connected) {
      C.RemoteAddress = Addr(kPeer);
      C.RemotePort = 5000;
    }
    ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);
    UdpToken *T = PostReceive(U);
    std::vector<UINT8> Data = {1, 2, 3, 4, 5};
    // Everything not addressed to the station goes out with the broadcast MAC, so a refusal is due
    // to the IP address or the child's filter and not to the frame's destination.
    InjectUdp(K.Src, K.SrcPort, K.Dst, K.DstPort, Data, K.Dst == kStation ? kStationMac : kBroadcastMac, K.Corrupt);
    Run(5);
    EXPECT_EQ(T->Done.Count, K.Delivered ? 1 : 0);
    // A token that never completed has no receive data to look at, so the details are checked only
    // after the count is right.
    if (K.Delivered && T->Done.Count == 1) {
      ASSERT_EQ(T->Token.Status, EFI_SUCCESS);
      const EFI_UDP4_RECEIVE_DATA *Rx = T->Token.Packet.RxData;
      EXPECT_EQ(Payload(Rx), Data);
      EXPECT_EQ(NetAddrToHost(Rx->UdpSession.SourceAddress), K.Src);
      EXPECT_EQ(Rx->UdpSession.SourcePort, K.SrcPort);
      EXPECT_EQ(NetAddrToHost(Rx->UdpSession.DestinationAddress), K.Dst);
      EXPECT_EQ(Rx->UdpSession.DestinationPort, K.DstPort);
      Recycle(T);
    }
    EXPECT_EQ(DestroyChild(gEfiUdp4ServiceBindingProtocolGuid, H), EFI_SUCCESS);
    if (!K.Delivered) {
      EXPECT_EQ(T->Done.Count, 1) << "a pending token is aborted by the destroy";
      EXPECT_EQ(T->Token.Status, EFI_ABORTED);
    }
  }
}

TEST_F(Udp4Test, PortsFollowTheBindRules) {
  EFI_UDP4_PROTOCOL *A = NewUdp();
  EFI_UDP4_PROTOCOL *B = NewUdp();
  EFI_UDP4_PROTOCOL *E1 = NewUdp();
  EFI_UDP4_PROTOCOL *E2 = NewUdp();
  EFI_UDP4_CONFIG_DATA C = OwnConfig(4000);
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  EXPECT_EQ(B->Configure(B, &C), EFI_ACCESS_DENIED);
  EFI_UDP4_CONFIG_DATA Wild = OwnConfig(4000, 0, 0);
  EXPECT_EQ(B->Configure(B, &Wild), EFI_ACCESS_DENIED) << "the unspecified address overlaps every address";
  // A was configured before this flag was set, so the flag in the newcomer's configuration alone
  // is enough to share the port.
  C.AllowDuplicatePort = TRUE;
  ASSERT_EQ(B->Configure(B, &C), EFI_SUCCESS);

  // Both children of a shared port get the datagram.
  UdpToken *Ta = PostReceive(A);
  UdpToken *Tb = PostReceive(B);
  InjectUdp(kPeer, 9, kStation, 4000, {7});
  Run(5);
  EXPECT_EQ(Ta->Done.Count, 1);
  EXPECT_EQ(Tb->Done.Count, 1);
  Recycle(Ta);
  Recycle(Tb);

  // Port 0 asks for a free ephemeral port, a different one each time.
  EFI_UDP4_CONFIG_DATA Any = OwnConfig(0);
  ASSERT_EQ(E1->Configure(E1, &Any), EFI_SUCCESS);
  ASSERT_EQ(E2->Configure(E2, &Any), EFI_SUCCESS);
  EFI_UDP4_CONFIG_DATA M1{}, M2{};
  ASSERT_EQ(E1->GetModeData(E1, &M1, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(E2->GetModeData(E2, &M2, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_GE(M1.StationPort, UDP4_PORT_FIRST);
  EXPECT_GE(M2.StationPort, UDP4_PORT_FIRST);
  EXPECT_NE(M1.StationPort, M2.StationPort);

  // A configured child changes only what does not move its binding.
  EFI_UDP4_CONFIG_DATA Moved = Any;
  Moved.StationPort = 4444;
  EXPECT_EQ(E1->Configure(E1, &Moved), EFI_ALREADY_STARTED);
  // Any still asks for port 0 while E1 holds the port it was given. That does not count as a move,
  // so a change of time to live is accepted.
  Any.TimeToLive = 9;
  EXPECT_EQ(E1->Configure(E1, &Any), EFI_SUCCESS);
  ASSERT_EQ(E1->Configure(E1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(E1->GetModeData(E1, &M1, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  // E1 was reset above, so these refusals concern the values themselves and not a child that is
  // already started.
  EFI_UDP4_CONFIG_DATA Bad = OwnConfig(1, IpOf(198, 18, 0, 255));
  EXPECT_EQ(E1->Configure(E1, &Bad), EFI_INVALID_PARAMETER) << "a broadcast station address";
  Bad = OwnConfig(1, kStation, IpOf(255, 0, 255, 0));
  EXPECT_EQ(E1->Configure(E1, &Bad), EFI_INVALID_PARAMETER) << "a mask with holes";
}

// An error is matched to a child by the source port in the datagram it quotes: 4000 is this
// child's, 4001 is nobody's. Type 4 is not reported even for the right port.
TEST_F(Udp4Test, IcmpErrorsCompleteTheSendersReceive) {
  struct Case {
    UINT8 Type, Code;
    UINT16 InnerSrcPort;
    EFI_STATUS Expected;  // EFI_SUCCESS: not reported
  } Cases[] = {
      {3, 3, 4000, EFI_PORT_UNREACHABLE}, {3, 0, 4000, EFI_NETWORK_UNREACHABLE},
      {3, 1, 4000, EFI_HOST_UNREACHABLE}, {3, 2, 4000, EFI_PROTOCOL_UNREACHABLE},
      {3, 4, 4000, EFI_ICMP_ERROR},       {11, 0, 4000, EFI_ICMP_ERROR},
      {3, 3, 4001, EFI_SUCCESS},          {4, 0, 4000, EFI_SUCCESS},
  };
  EFI_UDP4_PROTOCOL *U = NewUdp();
  EFI_UDP4_CONFIG_DATA C = OwnConfig(4000);
  ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << int(K.Type) << "/" << int(K.Code) << " port " << K.InnerSrcPort);
    UdpToken *T = PostReceive(U);
    // The datagram the error is about, as this station sent it.
    HostFrame Inner = UdpFrame(kPeerMac, kStationMac, kStation, K.InnerSrcPort, kPeer, 5000, {1, 2, 3, 4});
    std::vector<UINT8> Icmp = {K.Type, K.Code, 0, 0, 0, 0, 0, 0};
    // Quotes the 20-byte IPv4 header and 8-byte UDP header, skipping 14 bytes of Ethernet. The
    // ports lie within those 28 bytes.
    Icmp.insert(Icmp.end(), Inner.begin() + 14, Inner.begin() + 14 + 28);
    UINT16 Sum = TestChecksum(Icmp, 0, Icmp.size());
    Icmp[2] = UINT8(Sum >> 8), Icmp[3] = UINT8(Sum);
    std::vector<UINT8> Ip(20);
    // The total length is 20 + 8 + 28 = 56. Protocol 1 is ICMP, and 0x45 is version 4 with a
    // header of five 32-bit words.
    Ip[0] = 0x45, Ip[2] = UINT8((20 + Icmp.size()) >> 8), Ip[3] = UINT8(20 + Icmp.size()), Ip[8] = 64, Ip[9] = 1;
    for (int I = 0; I < 4; I++) Ip[12 + I] = UINT8(kPeer >> (24 - 8 * I)), Ip[16 + I] = UINT8(kStation >> (24 - 8 * I));
    // The header checksum is taken last, over finished fields and with its own bytes still zero.
    UINT16 HSum = TestChecksum(Ip, 0, 20);
    Ip[10] = UINT8(HSum >> 8), Ip[11] = UINT8(HSum);
    Ip.insert(Ip.end(), Icmp.begin(), Icmp.end());
    Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0800, Ip));
    Run(5);
    if (K.Expected == EFI_SUCCESS) {
      EXPECT_EQ(T->Done.Count, 0);
      // Cancelling clears the unused token; left pending, it could take the error meant for the
      // next case's token.
      EXPECT_EQ(U->Cancel(U, &T->Token), EFI_SUCCESS);
      EXPECT_EQ(T->Token.Status, EFI_ABORTED);
    } else {
      EXPECT_EQ(T->Done.Count, 1);
      EXPECT_EQ(T->Token.Status, K.Expected);
      EXPECT_EQ(T->Token.Packet.RxData, nullptr);
    }
  }
}

TEST_F(Udp4Test, UnspecifiedStationSendsAndTakesBroadcasts) {
  EFI_UDP4_PROTOCOL *U = NewUdp();
  EFI_UDP4_CONFIG_DATA C = OwnConfig(68, 0, 0);
  C.AcceptBroadcast = TRUE;
  ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);
  UdpToken *Rx = PostReceive(U);
  UINT8 Byte = 0x42;
  EFI_UDP4_SESSION_DATA S{};
  S.DestinationAddress = Addr(0xFFFFFFFF);
  S.DestinationPort = 67;
  EFI_UDP4_TRANSMIT_DATA Tx{};
  Tx.UdpSessionData = &S;
  Tx.DataLength = 1;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {1, &Byte};
  UdpToken *T = NewToken();
  T->Token.Packet.TxData = &Tx;
  ASSERT_EQ(U->Transmit(U, &T->Token), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(T->Token.Status, EFI_SUCCESS);
  std::vector<HostFrame> Frames = Wire->TakeSent();
  // A single frame means the broadcast went out without an ARP request before it.
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_TRUE(std::equal(kBroadcastMac.begin(), kBroadcastMac.end(), Frames[0].begin()));
  TestUdp Out = ParseUdp(Frames[0]);
  EXPECT_EQ(Out.SrcIp, 0u);
  EXPECT_EQ(Out.DstIp, 0xFFFFFFFFu);
  EXPECT_EQ(Out.SrcPort, 68);
  InjectUdp(kPeer, 67, 0xFFFFFFFF, 68, {9, 9}, kBroadcastMac);
  Run(5);
  ASSERT_EQ(Rx->Done.Count, 1);
  EXPECT_EQ(Payload(Rx->Token.Packet.RxData), (std::vector<UINT8>{9, 9}));
  Recycle(Rx);
}

TEST_F(Udp4Test, MulticastNeedsTheGroupAndResetAbortsTokens) {
  EFI_UDP4_PROTOCOL *U = NewUdp();
  EFI_UDP4_CONFIG_DATA C = OwnConfig(5353);
  ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);
  UINT32 Group = IpOf(239, 1, 2, 3);
  HostMac GroupMac = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  UdpToken *T = PostReceive(U);
  InjectUdp(kPeer, 9, Group, 5353, {1}, GroupMac);
  Run(5);
  EXPECT_EQ(T->Done.Count, 0) << "not a member yet";
  EFI_IPv4_ADDRESS G = Addr(Group);
  EFI_IPv4_ADDRESS NotGroup = Addr(kPeer);
  EXPECT_EQ(U->Groups(U, TRUE, &NotGroup), EFI_INVALID_PARAMETER);
  ASSERT_EQ(U->Groups(U, TRUE, &G), EFI_SUCCESS);
  Wire->TakeSent();
  InjectUdp(kPeer, 9, Group, 5353, {2}, GroupMac);
  Run(5);
  ASSERT_EQ(T->Done.Count, 1);
  // The same token has waited since before the join. Getting {2} shows that the earlier {1} was
  // dropped, not kept for later.
  EXPECT_EQ(Payload(T->Token.Packet.RxData), std::vector<UINT8>{2});
  Recycle(T);

  // A reset aborts what is pending and leaves the child unconfigured.
  UdpToken *P1 = PostReceive(U);
  UdpToken *P2 = PostReceive(U);
  EXPECT_EQ(U->Cancel(U, &P1->Token), EFI_SUCCESS);
  EXPECT_EQ(P1->Token.Status, EFI_ABORTED);
  EXPECT_EQ(U->Cancel(U, &P1->Token), EFI_NOT_FOUND);
  ASSERT_EQ(U->Configure(U, nullptr), EFI_SUCCESS);
  // No Run follows the reset, so the abort must be signalled before Configure returns.
  EXPECT_EQ(P2->Done.Count, 1);
  EXPECT_EQ(P2->Token.Status, EFI_ABORTED);
  EXPECT_EQ(U->Receive(U, &P2->Token), EFI_NOT_STARTED);
}

TEST_F(Udp4Test, DatagramsWaitForALaterReceive) {
  EFI_UDP4_PROTOCOL *U = NewUdp();
  EFI_UDP4_CONFIG_DATA C = OwnConfig(4000);
  ASSERT_EQ(U->Configure(U, &C), EFI_SUCCESS);
  // No receive is posted yet, so the child has to queue both datagrams and later hand them out
  // oldest first.
  InjectUdp(kPeer, 9, kStation, 4000, {1});
  InjectUdp(kPeer, 9, kStation, 4000, {2});
  Run(5);
  UdpToken *A = PostReceive(U);
  UdpToken *B = PostReceive(U);
  Run(1);
  ASSERT_EQ(A->Done.Count, 1);
  ASSERT_EQ(B->Done.Count, 1);
  EXPECT_EQ(Payload(A->Token.Packet.RxData), std::vector<UINT8>{1});
  EXPECT_EQ(Payload(B->Token.Packet.RxData), std::vector<UINT8>{2});
  Recycle(A);
  // The second is still held when the child goes; its record lives on until the recycle.
  ASSERT_EQ(U->Configure(U, nullptr), EFI_SUCCESS);
  Recycle(B);
}

}  // namespace
