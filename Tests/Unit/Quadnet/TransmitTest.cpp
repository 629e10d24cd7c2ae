// The transmit path: token checks, fragmentation with and without options,
// ARP waits, time-outs, cancel, raw data, and a child destroyed from its
// own token's completion.
#include "DatapathFixture.h"

namespace {

class TransmitTest : public DatapathTest {
 protected:
  // A transmit token over one buffer kept by the test.
  struct Tx {
    TestToken *T = nullptr;
    std::vector<UINT8> Bytes;
    std::vector<UINT8> TxBytes;  // EFI_IP4_TRANSMIT_DATA with room for Fragments entries
    EFI_IP4_TRANSMIT_DATA *Data() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(TxBytes.data()); }
  };

  Tx &NewTx(UINT32 Dst, std::vector<UINT8> Bytes, UINT32 Fragments = 1) {
    auto X = std::make_unique<Tx>();
    X->T = NewToken();
    X->Bytes = std::move(Bytes);
    X->TxBytes.resize(sizeof(EFI_IP4_TRANSMIT_DATA) + Fragments * sizeof(EFI_IP4_FRAGMENT_DATA));
    EFI_IP4_TRANSMIT_DATA *D = X->Data();
    D->DestinationAddress = Ip4AddressFromHost(Dst);
    D->TotalDataLength = static_cast<UINT32>(X->Bytes.size());
    D->FragmentCount = Fragments;
    // Split the buffer evenly over the fragments.
    UINT32 Per = D->TotalDataLength / Fragments;
    for (UINT32 I = 0; I < Fragments; I++) {
      D->FragmentTable[I].FragmentBuffer = X->Bytes.data() + I * Per;
      D->FragmentTable[I].FragmentLength = I + 1 == Fragments ? D->TotalDataLength - I * Per : Per;
    }
    X->T->Token.Packet.TxData = D;
    Txs.push_back(std::move(X));
    return *Txs.back();
  }

  EFI_STATUS Send(Tx &X) { return Child->Transmit(Child, &X.T->Token); }

  // The payloads of fragments put back together by offset.
  static std::vector<UINT8> Joined(const std::vector<SentIp4> &Frames) {
    std::vector<UINT8> Out;
    for (const SentIp4 &F : Frames) {
      size_t Offset = (F.Fragment & 0x1FFF) * 8u;
      if (Out.size() < Offset + F.Payload.size()) Out.resize(Offset + F.Payload.size());
      std::copy(F.Payload.begin(), F.Payload.end(), Out.begin() + static_cast<long>(Offset));
    }
    return Out;
  }

  std::vector<std::unique_ptr<Tx>> Txs;
};

TEST_F(TransmitTest, TokenChecks) {
  Tx &Big = NewTx(kPeer, std::vector<UINT8>(65536));
  EXPECT_EQ(Send(Big), EFI_BAD_BUFFER_SIZE);
  Tx &Mismatch = NewTx(kPeer, Pattern(100), 2);
  Mismatch.Data()->TotalDataLength = 99;
  EXPECT_EQ(Send(Mismatch), EFI_INVALID_PARAMETER);
  // 32-bit lengths that would wrap to the total.
  Tx &Wrap = NewTx(kPeer, Pattern(16), 2);
  Wrap.Data()->TotalDataLength = 8;
  Wrap.Data()->FragmentTable[0].FragmentLength = 0xFFFFFFFC;
  Wrap.Data()->FragmentTable[1].FragmentLength = 12;
  EXPECT_EQ(Send(Wrap), EFI_INVALID_PARAMETER);
  Tx &NoBuffer = NewTx(kPeer, Pattern(16));
  NoBuffer.Data()->FragmentTable[0].FragmentBuffer = nullptr;
  EXPECT_EQ(Send(NoBuffer), EFI_INVALID_PARAMETER);
  Tx &BadOptions = NewTx(kPeer, Pattern(16));
  UINT8 Lsrr[] = {131, 7, 8, 1, 2, 3, 4, 0};  // a slot already used
  BadOptions.Data()->OptionsLength = sizeof(Lsrr);
  BadOptions.Data()->OptionsBuffer = Lsrr;
  EXPECT_EQ(Send(BadOptions), EFI_INVALID_PARAMETER);

  Config.DoNotFragment = TRUE;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Tx &Fits = NewTx(Ip(192, 168, 1, 255), Pattern(1480));
  EXPECT_EQ(Send(Fits), EFI_SUCCESS);
  Tx &TooBig = NewTx(Ip(192, 168, 1, 255), Pattern(1481));
  EXPECT_EQ(Send(TooBig), EFI_BAD_BUFFER_SIZE);
  // One event for two tokens.
  Tx &First = NewTx(kPeer, Pattern(10));
  Tx &Second = NewTx(kPeer, Pattern(10));
  Second.T->Token.Event = First.T->Token.Event;
  PeerAnswers = false;
  ASSERT_EQ(Send(First), EFI_SUCCESS);
  EXPECT_EQ(Send(Second), EFI_ACCESS_DENIED);
  Second.T->Token.Event = nullptr;
  EXPECT_EQ(Send(Second), EFI_INVALID_PARAMETER);
  Second.T->Token.Event = nullptr;
  Run(5000);
  EXPECT_EQ(First.T->Signals, 1);
  EXPECT_EQ(First.T->Token.Status, EFI_NO_MAPPING);
  EXPECT_EQ(Fits.T->Signals, 1);
  EXPECT_EQ(Fits.T->Token.Status, EFI_SUCCESS);
  // The token of a refused transmit is never signalled.
  EXPECT_EQ(TooBig.T->Signals, 0);
}

TEST_F(TransmitTest, FragmentsAndIdentifications) {
  Wire->TakeSent();
  Tx &X = NewTx(Ip(192, 168, 1, 255), Pattern(3000), 3);
  ASSERT_EQ(Send(X), EFI_SUCCESS);
  Run(3);
  std::vector<SentIp4> Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 3u);
  struct Expect {
    UINT16 Offset;
    UINT16 Length;
    bool More;
  } Want[] = {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}};
  for (size_t I = 0; I < 3; I++) {
    EXPECT_EQ((Frames[I].Fragment & 0x1FFF) * 8, Want[I].Offset) << I;
    EXPECT_EQ(Frames[I].Payload.size(), Want[I].Length) << I;
    EXPECT_EQ((Frames[I].Fragment & 0x2000) != 0, Want[I].More) << I;
    EXPECT_EQ(Frames[I].Id, Frames[0].Id);
    EXPECT_TRUE(Frames[I].ChecksumOk);
    EXPECT_EQ(Frames[I].Src, kStation);
    EXPECT_EQ(Frames[I].DstMac, (HostMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  }
  EXPECT_EQ(Joined(Frames), X.Bytes);
  EXPECT_EQ(X.T->Signals, 1);
  EXPECT_EQ(X.T->Token.Status, EFI_SUCCESS);

  // Exactly the payload that fits is one frame; the next datagram has the
  // next identification.
  Tx &Exact = NewTx(Ip(192, 168, 1, 255), Pattern(1480));
  ASSERT_EQ(Send(Exact), EFI_SUCCESS);
  Run(3);
  Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Fragment, 0);
  mIp4Id = 0xFFFF;
  Tx &A = NewTx(Ip(192, 168, 1, 255), Pattern(8));
  Tx &B = NewTx(Ip(192, 168, 1, 255), Pattern(8));
  ASSERT_EQ(Send(A), EFI_SUCCESS);
  ASSERT_EQ(Send(B), EFI_SUCCESS);
  Run(3);
  Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(Frames[0].Id, 0xFFFF);
  EXPECT_EQ(Frames[1].Id, 0);
}

TEST_F(TransmitTest, OptionsFollowTheCopyFlag) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Options;
    size_t FirstOptions, LaterOptions, FragLen;
  } Cases[] = {
      {"record route stays in the first", {7, 7, 4, 0, 0, 0, 0, 0}, 8, 0, 1472},
      {"loose route in all", {131, 7, 4, 1, 2, 3, 4, 0}, 8, 8, 1472},
      {"three bytes padded", {1, 1, 1}, 4, 4, 1472},
  };
  for (const Case &C : Cases) {
    Wire->TakeSent();
    Tx &X = NewTx(Ip(192, 168, 1, 255), Pattern(3000));
    std::vector<UINT8> Options = C.Options;
    X.Data()->OptionsLength = static_cast<UINT32>(Options.size());
    X.Data()->OptionsBuffer = Options.data();
    ASSERT_EQ(Send(X), EFI_SUCCESS) << C.Name;
    Run(3);
    std::vector<SentIp4> Frames = SentIpv4();
    ASSERT_EQ(Frames.size(), 3u) << C.Name;
    EXPECT_EQ(Frames[2].Options.size(), C.FirstOptions) << C.Name;
    EXPECT_EQ(Frames[0].Options.size(), C.LaterOptions) << C.Name;
    EXPECT_EQ(Frames[2].Payload.size(), C.FragLen) << C.Name;
    EXPECT_EQ(Frames[1].Fragment & 0x1FFF, C.FragLen / 8) << C.Name;
    EXPECT_EQ(Joined(Frames), X.Bytes) << C.Name;
    for (const SentIp4 &F : Frames) EXPECT_TRUE(F.ChecksumOk) << C.Name;
  }
}

TEST_F(TransmitTest, UnicastWaitsForArp) {
  Tx &X = NewTx(kPeer, Pattern(200));
  ASSERT_EQ(Send(X), EFI_SUCCESS);
  Run(10);
  std::vector<SentIp4> Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].DstMac, kQuadnetPeerMac);
  EXPECT_EQ(Frames[0].Payload, X.Bytes);
  EXPECT_EQ(X.T->Signals, 1);
  EXPECT_EQ(X.T->Token.Status, EFI_SUCCESS);
  // Off the subnet there is no route.
  Tx &Far = NewTx(Ip(8, 8, 8, 8), Pattern(20));
  EXPECT_EQ(Send(Far), EFI_NOT_FOUND);
  EFI_IPv4_ADDRESS Zero = Ip4AddressFromHost(0), Gateway = Ip4AddressFromHost(kPeer);
  ASSERT_EQ(Child->Routes(Child, FALSE, &Zero, &Zero, &Gateway), EFI_SUCCESS);
  Tx &Routed = NewTx(Ip(8, 8, 8, 8), Pattern(20));
  ASSERT_EQ(Send(Routed), EFI_SUCCESS);
  Run(5);
  Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Dst, Ip(8, 8, 8, 8));
  EXPECT_EQ(Frames[0].DstMac, kQuadnetPeerMac);
}

TEST_F(TransmitTest, TimeoutsAndCancel) {
  PeerAnswers = false;
  Config.TransmitTimeout = 2000000;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Tx &Timed = NewTx(kPeer, Pattern(3000));
  ASSERT_EQ(Send(Timed), EFI_SUCCESS);
  Run(2100);
  EXPECT_EQ(Timed.T->Signals, 1);
  EXPECT_EQ(Timed.T->Token.Status, EFI_ABORTED);

  Config.TransmitTimeout = 0;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Tx &Waits = NewTx(kPeer, Pattern(100));
  ASSERT_EQ(Send(Waits), EFI_SUCCESS);
  Tx &Cancelled = NewTx(Ip(192, 168, 1, 2), Pattern(2000));
  ASSERT_EQ(Send(Cancelled), EFI_SUCCESS);
  Run(500);
  EXPECT_EQ(Child->Cancel(Child, &Cancelled.T->Token), EFI_SUCCESS);
  EXPECT_EQ(Cancelled.T->Signals, 1);
  EXPECT_EQ(Cancelled.T->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Child->Cancel(Child, &Cancelled.T->Token), EFI_NOT_FOUND);
  // Without a time-out the send ends only when ARP gives up.
  Run(5000);
  EXPECT_EQ(Waits.T->Signals, 1);
  EXPECT_EQ(Waits.T->Token.Status, EFI_NO_MAPPING);
  EXPECT_EQ(Timed.T->Signals, 1);
  EXPECT_EQ(Cancelled.T->Signals, 1);
}

TEST_F(TransmitTest, ResetAbortsEveryToken) {
  PeerAnswers = false;
  Tx &X = NewTx(kPeer, Pattern(100));
  Tx &Y = NewTx(kPeer, Pattern(4000));
  ASSERT_EQ(Send(X), EFI_SUCCESS);
  ASSERT_EQ(Send(Y), EFI_SUCCESS);
  TestToken *R = NewToken();
  ASSERT_EQ(Child->Receive(Child, &R->Token), EFI_SUCCESS);
  // Reconfiguring with the same address cancels everything pending.
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  for (TestToken *T : {X.T, Y.T, R}) {
    EXPECT_EQ(T->Signals, 1);
    EXPECT_EQ(T->Token.Status, EFI_ABORTED);
  }
}

// Cancelling one transmit can complete another whose completion was queued
// but not yet run (its frame left already): the walk over the tokens must
// survive the map changing under it.
TEST_F(TransmitTest, CancelSurvivesCompletionsOfOtherTokens) {
  PeerAnswers = false;
  Tx &Waiting = NewTx(kPeer, Pattern(100));
  Tx &Gone = NewTx(Ip(192, 168, 1, 255), Pattern(100));
  Tx &Third = NewTx(Ip(192, 168, 1, 255), Pattern(100));
  EFI_STATUS Status;
  {
    // At TPL_CALLBACK the frame completions are queued and wait.
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(Send(Waiting), EFI_SUCCESS);
    ASSERT_EQ(Send(Gone), EFI_SUCCESS);
    ASSERT_EQ(Send(Third), EFI_SUCCESS);
    // MNP completes the two frames that left; their procedures wait.
    ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
    EXPECT_EQ(Gone.T->Signals + Third.T->Signals, 0);
    Status = Child->Cancel(Child, nullptr);
  }
  EXPECT_EQ(Status, EFI_SUCCESS);
  Run(3);
  EXPECT_EQ(Waiting.T->Signals, 1);
  EXPECT_EQ(Waiting.T->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Gone.T->Signals, 1);
  EXPECT_EQ(Gone.T->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Third.T->Signals, 1);
  EXPECT_TRUE(TokenMapIsEmpty(&Ip4InstanceFromProtocol(Child)->TxTokens));
}

// Cancelling one child's frames runs every completion that was queued
// meanwhile; the frames those completions free (or hand back to the spare
// tokens, or send again) must not derail the walk over the frames.
TEST_F(TransmitTest, CancelWalksSurviveTheCompletionsTheyRun) {
  const UINT32 Broadcast = Ip(192, 168, 1, 255);
  struct Case {
    const char *Name;
    bool FullSpares;  // every spare token slot taken, so a completed frame's token is freed
    bool Reset;       // Configure(NULL) rather than Cancel(first token)
  };
  for (const Case &C : {Case{"cancel", false, false}, Case{"cancel with full spares", true, false},
                        Case{"reset", false, true}, Case{"reset with full spares", true, true}}) {
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
    if (C.FullSpares) {
      std::vector<Tx *> Warm;
      for (int I = 0; I < IP4_LINK_SPARE_TX_TOKENS + 4; I++) Warm.push_back(&NewTx(Broadcast, Pattern(64)));
      {
        TplGuard Guard(TPL_CALLBACK);
        for (Tx *X : Warm) ASSERT_EQ(Send(*X), EFI_SUCCESS);
      }
      Run(3);
      for (Tx *X : Warm) ASSERT_EQ(X->T->Signals, 1);
    }
    Tx &First = NewTx(Broadcast, Pattern(100));
    Tx &Second = NewTx(Broadcast, Pattern(100));
    Tx &Third = NewTx(Broadcast, Pattern(100));
    EFI_STATUS Status;
    {
      TplGuard Guard(TPL_CALLBACK);
      ASSERT_EQ(Send(First), EFI_SUCCESS);
      ASSERT_EQ(Send(Second), EFI_SUCCESS);
      ASSERT_EQ(Send(Third), EFI_SUCCESS);
      // MNP completes the three transmits; their procedures wait.
      ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
      Status = C.Reset ? Child->Configure(Child, nullptr) : Child->Cancel(Child, &First.T->Token);
    }
    Run(3);
    // MNP completed the first frame when the NIC took it, so a cancel finds
    // it done.
    EXPECT_EQ(Status, C.Reset ? EFI_SUCCESS : EFI_NOT_FOUND);
    for (Tx *X : {&First, &Second, &Third}) EXPECT_EQ(X->T->Signals, 1);
    EXPECT_EQ(Second.T->Token.Status, EFI_SUCCESS);
  }
}

// The ARP form of the same: cancelling the frame to a silent host runs the
// resolution of a peer that answered, which frees that peer's queue.
TEST_F(TransmitTest, CancelOfAWaitingFrameSurvivesOtherResolutions) {
  Tx &ToPeer = NewTx(kPeer, Pattern(100));
  Tx &ToSilent = NewTx(Ip(192, 168, 1, 77), Pattern(100));
  EFI_STATUS Status;
  {
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(Send(ToPeer), EFI_SUCCESS);
    ASSERT_EQ(Send(ToSilent), EFI_SUCCESS);
    // The peer's ARP reply arrives; its resolution waits as a procedure.
    ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
    ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
    Status = Child->Cancel(Child, &ToSilent.T->Token);
  }
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(ToSilent.T->Signals, 1);
  EXPECT_EQ(ToSilent.T->Token.Status, EFI_ABORTED);
  Run(3);
  EXPECT_EQ(ToPeer.T->Signals, 1);
  EXPECT_EQ(ToPeer.T->Token.Status, EFI_SUCCESS);
  std::vector<SentIp4> Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Dst, kPeer);
}

TEST_F(TransmitTest, RawData) {
  Config.RawData = TRUE;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Wire->TakeSent();
  auto Raw = [](UINT16 Flags, std::vector<UINT8> Options, size_t Payload) {
    Ip4Spec S;
    S.Dst = Ip(192, 168, 1, 255);
    S.Src = kStation;
    S.Fragment = Flags;
    S.Options = std::move(Options);
    S.Payload = Pattern(Payload);
    return Ip4Datagram(S);
  };
  Tx &NoDf = NewTx(Ip(192, 168, 1, 255), Raw(0x0000, {}, 20));
  EXPECT_EQ(Send(NoDf), EFI_INVALID_PARAMETER);
  Tx &BadOptions = NewTx(Ip(192, 168, 1, 255), Raw(0x4000, {68, 0, 1, 1}, 20));
  EXPECT_EQ(Send(BadOptions), EFI_INVALID_PARAMETER);
  // Header lengths beyond the data, and a header with nothing after it.
  for (UINT8 Ihl : {4, 15}) {
    Tx &Bad = NewTx(Ip(192, 168, 1, 255), Raw(0x4000, {}, 20));
    Bad.Bytes[0] = static_cast<UINT8>(0x40 | Ihl);
    EXPECT_EQ(Send(Bad), EFI_INVALID_PARAMETER) << int(Ihl);
  }
  Tx &HeaderOnly = NewTx(Ip(192, 168, 1, 255), Raw(0x4000, {1, 1, 1, 1}, 0));
  EXPECT_EQ(Send(HeaderOnly), EFI_INVALID_PARAMETER);

  // The 24-byte header (with options) and 20 bytes of data, cut into
  // fragments as a raw sender may hand them over.
  struct Layout {
    const char *Name;
    std::vector<UINT32> Lengths;
  };
  for (const Layout &L : {Layout{"header alone, then the data", {24, 20}}, Layout{"header and some data", {30, 14}},
                          Layout{"header cut inside", {22, 22}}, Layout{"one fragment", {44}},
                          Layout{"many small pieces", {3, 17, 4, 1, 19}}}) {
    SCOPED_TRACE(L.Name);
    Tx &Good = NewTx(Ip(192, 168, 1, 255), Raw(0x4000, {1, 1, 1, 1}, 20), static_cast<UINT32>(L.Lengths.size()));
    UINT32 Offset = 0;
    for (size_t I = 0; I < L.Lengths.size(); I++) {
      Good.Data()->FragmentTable[I].FragmentBuffer = Good.Bytes.data() + Offset;
      Good.Data()->FragmentTable[I].FragmentLength = L.Lengths[I];
      Offset += L.Lengths[I];
    }
    std::vector<EFI_IP4_FRAGMENT_DATA> Before(Good.Data()->FragmentTable,
                                              Good.Data()->FragmentTable + L.Lengths.size());
    ASSERT_EQ(Send(Good), EFI_SUCCESS);
    for (size_t I = 0; I < L.Lengths.size(); I++) {
      EXPECT_EQ(Good.Data()->FragmentTable[I].FragmentBuffer, Before[I].FragmentBuffer);
      EXPECT_EQ(Good.Data()->FragmentTable[I].FragmentLength, Before[I].FragmentLength);
    }
    Run(3);
    EXPECT_EQ(Good.T->Signals, 1);
    EXPECT_EQ(Good.Bytes, Raw(0x4000, {1, 1, 1, 1}, 20)) << "the caller's bytes are not written";
    std::vector<SentIp4> Frames = SentIpv4();
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].Id, 0x1234);
    EXPECT_EQ(Frames[0].Options, (std::vector<UINT8>{1, 1, 1, 1}));
    EXPECT_EQ(Frames[0].Payload, Pattern(20));
    EXPECT_TRUE(Frames[0].ChecksumOk);
  }
}

TEST_F(TransmitTest, TinyLinkRefusesToFragment) {
  Service->MaxPacketSize = 10;  // as if IPsec had taken the rest: 6 bytes a fragment
  Tx &X = NewTx(Ip(192, 168, 1, 255), Pattern(100));
  UINT8 Options[] = {1, 1, 1, 1};
  X.Data()->OptionsLength = 4;
  X.Data()->OptionsBuffer = Options;
  EXPECT_EQ(Send(X), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(X.T->Signals, 0);
  Service->MaxPacketSize = Service->BaseMaxPacketSize;
}

TEST_F(TransmitTest, ChildDestroyedFromItsCompletion) {
  Tx &X = NewTx(Ip(192, 168, 1, 255), Pattern(3000));
  EFI_STATUS Destroyed = EFI_NOT_READY;
  X.T->OnSignal = [&] {
    Destroyed = Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, ChildHandle);
    // A nested destroy of the same child does nothing.
  };
  TestToken *R = NewToken();
  ASSERT_EQ(Child->Receive(Child, &R->Token), EFI_SUCCESS);
  ASSERT_EQ(Send(X), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(X.T->Signals, 1);
  EXPECT_EQ(Destroyed, EFI_SUCCESS);
  EXPECT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Service->ChildCount, 0u);
}

}  // namespace
