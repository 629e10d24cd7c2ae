// The IPsec hook with the test provider installed after the driver has
// loaded: datagrams left alone, data replaced by the provider's own lists
// in both directions (and given back through the recycle event only when
// the packet built over them goes), an outer header removed, failures, and
// the payload size lowered while the provider is enabled.
#include <Platform/Host/IpSec/HostIpSec.h>

#include "IcmpFixture.h"

namespace {

class IpSecTest : public IcmpDatapathTest {
 protected:
  void TearDown() override {
    Wire->OnSend = nullptr;
    // The driver goes first; every list it held must come back with it.
    if (Image != nullptr) {
      EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
      Image = nullptr;
    }
    Run(1);
    HostIpSecStats S = HostIpSecGetStats();
    EXPECT_EQ(S.Outstanding, 0u) << "provider lists never recycled";
    EXPECT_EQ(S.Recycled, S.Replaced);
    (VOID) HostIpSecUninstall();
    IcmpDatapathTest::TearDown();
  }

  UINT32 MaxPacketSize() {
    EFI_IP4_MODE_DATA Mode{};
    EXPECT_EQ(Child->GetModeData(Child, &Mode, nullptr, nullptr), EFI_SUCCESS);
    return Mode.MaxPacketSize;
  }

  static std::vector<UINT8> Xored(std::vector<UINT8> B, UINT8 Key) {
    for (UINT8 &X : B) X ^= Key;
    return B;
  }

  static std::vector<UINT8> Joined(const std::vector<SentIp4> &Frames, UINT32 Dst) {
    std::vector<UINT8> Out;
    for (const SentIp4 &F : Frames) {
      if (F.Dst != Dst) continue;
      size_t Offset = (F.Fragment & 0x1FFF) * 8u;
      if (Out.size() < Offset + F.Payload.size()) Out.resize(Offset + F.Payload.size());
      std::copy(F.Payload.begin(), F.Payload.end(), Out.begin() + static_cast<long>(Offset));
    }
    return Out;
  }

  void Recycle(TestToken *T) {
    ASSERT_NE(T->Token.Packet.RxData, nullptr);
    gBS->SignalEvent(T->Token.Packet.RxData->RecycleSignal);
  }

  // A datagram from the peer with this payload reaches the child, which
  // gives it back.
  void ReceiveAndRecycle(const std::vector<UINT8> &Payload) {
    TestToken *T = NewToken();
    ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
    Ip4Spec S;
    S.Payload = Payload;
    InjectIp(S);
    Run(5);
    ASSERT_EQ(T->Signals, 1);
    EXPECT_EQ(Data(T->Token.Packet.RxData), Payload);
    Recycle(T);
  }
};

TEST_F(IpSecTest, ProviderInstalledLateIsFoundAndLowersThePayloadSize) {
  EXPECT_TRUE(mIpSecHookArmed);
  const UINT32 Base = MaxPacketSize();
  EXPECT_EQ(Base, 1480u);
  Tx &Before = NewTx(kPeer, Pattern(100));
  ASSERT_EQ(Send(Child, Before), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(MaxPacketSize(), Base) << "no provider, nothing changes";
  (VOID) SentIpv4();

  HostIpSecOptions Options;
  Options.Mode = HostIpSecMode::Pass;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
  Tx &Small = NewTx(kPeer, Pattern(100));
  ASSERT_EQ(Send(Child, Small), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(HostIpSecGetStats().Calls[EfiIPsecOutBound], 1u);
  EXPECT_EQ(MaxPacketSize(), Base - 54);
  EXPECT_EQ(Joined(SentIpv4(), kPeer), Small.Bytes) << "left alone";
  EXPECT_EQ(Small.T->Signals, 1);

  // The lowered size fragments what used to fit in one frame.
  Tx &Mid = NewTx(kPeer, Pattern(1450));
  ASSERT_EQ(Send(Child, Mid), EFI_SUCCESS);
  Run(5);
  std::vector<SentIp4> Frames = SentIpv4();
  ASSERT_EQ(Frames.size(), 2u);
  for (const SentIp4 &F : Frames) EXPECT_LE(F.TotalLength, Base - 54 + 20);
  EXPECT_EQ(Joined(Frames, kPeer), Mid.Bytes);

  TestToken *T = NewToken();
  ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
  Ip4Spec S;
  S.Payload = Pattern(64);
  InjectIp(S);
  Run(5);
  EXPECT_EQ(HostIpSecGetStats().Calls[EfiIPsecInBound], 1u);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(Data(T->Token.Packet.RxData), S.Payload);
  Recycle(T);

  HostIpSecSetDisabled(true);
  Tx &After = NewTx(kPeer, Pattern(100));
  ASSERT_EQ(Send(Child, After), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(MaxPacketSize(), Base) << "a disabled provider gives the room back";
  EXPECT_EQ(HostIpSecGetStats().Calls[EfiIPsecOutBound], 2u) << "and is not called";
}

// Datagrams that arrive while no provider is there do not keep the driver
// from finding one installed later, in either direction.
TEST_F(IpSecTest, ProviderInstalledAfterDatagramsArrivedIsFound) {
  for (UINT8 Round = 0; Round < 3; Round++) {
    ReceiveAndRecycle(Pattern(64, Round));
  }
  HostIpSecOptions Options;
  Options.Mode = HostIpSecMode::Pass;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
  ReceiveAndRecycle(Pattern(64, 9));
  EXPECT_EQ(HostIpSecGetStats().Calls[EfiIPsecInBound], 1u);
  Tx &After = NewTx(kPeer, Pattern(100));
  ASSERT_EQ(Send(Child, After), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(HostIpSecGetStats().Calls[EfiIPsecOutBound], 1u);
}

TEST_F(IpSecTest, OutboundListsReplaceTheDataAndCompleteTheTokenWhenFreed) {
  HostIpSecOptions Options;
  Options.Mode = HostIpSecMode::Copy;
  Options.Inbound = false;
  Options.Xor = 0x5A;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
  Tx &Big = NewTx(kPeer, Pattern(3000));
  ASSERT_EQ(Send(Child, Big), EFI_SUCCESS);
  // The old packet went inside the call; the token waits for the new one.
  EXPECT_EQ(Big.T->Signals, 0);
  EXPECT_EQ(HostIpSecGetStats().Outstanding, 1u);
  Run(5);
  EXPECT_EQ(Big.T->Signals, 1);
  EXPECT_EQ(Big.T->Token.Status, EFI_SUCCESS);
  HostIpSecStats Stats = HostIpSecGetStats();
  EXPECT_EQ(Stats.Outstanding, 0u);
  EXPECT_EQ(Stats.Recycled, 1u);
  std::vector<SentIp4> Frames = SentIpv4();
  EXPECT_EQ(Frames.size(), 3u);
  EXPECT_EQ(Joined(Frames, kPeer), Xored(Big.Bytes, 0x5A));

  // The driver's own datagrams go the same way: an echo reply.
  std::vector<UINT8> Request = EchoRequest(3, 4, Pattern(41));
  InjectIcmp(Request);
  Run(5);
  std::vector<SentIp4> Reply = SentIpv4();
  ASSERT_EQ(Reply.size(), 1u);
  std::vector<UINT8> Plain = Xored(Reply[0].Payload, 0x5A);
  ASSERT_EQ(Plain.size(), Request.size());
  EXPECT_EQ(Plain[0], 0);
  EXPECT_EQ(RefChecksum(Plain.data(), Plain.size()), 0);
  EXPECT_EQ(HostIpSecGetStats().Outstanding, 0u);
}

TEST_F(IpSecTest, InboundListsKeepTheHeaderAndOptionsAndComeBackOnRecycle) {
  HostIpSecOptions Options;
  Options.Mode = HostIpSecMode::Copy;
  Options.Outbound = false;
  Options.Xor = 0x33;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
  for (size_t Size : {size_t(64), size_t(3000)}) {
    TestToken *T = NewToken();
    ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
    std::vector<UINT8> Plain = Pattern(Size, static_cast<UINT8>(Size));
    std::vector<UINT8> OnWire = Xored(Plain, 0x33);
    if (Size <= 1400) {
      Ip4Spec S;
      S.Options = {1, 1, 1, 1};
      S.Payload = OnWire;
      InjectIp(S);
    } else {
      for (size_t Offset = 0; Offset < Size; Offset += 1480) {
        Ip4Spec S;
        size_t Len = std::min<size_t>(1480, Size - Offset);
        S.Fragment = static_cast<UINT16>(Offset / 8 | (Offset + Len < Size ? 0x2000 : 0));
        S.Payload.assign(OnWire.begin() + static_cast<long>(Offset), OnWire.begin() + static_cast<long>(Offset + Len));
        InjectIp(S);
      }
    }
    Run(5);
    ASSERT_EQ(T->Signals, 1) << Size;
    EXPECT_EQ(T->Token.Status, EFI_SUCCESS);
    EFI_IP4_RECEIVE_DATA *Rx = T->Token.Packet.RxData;
    EXPECT_EQ(Data(Rx), Plain) << Size;
    EXPECT_EQ(Ip4AddressToHost(Rx->Header->SourceAddress), kPeer);
    EXPECT_EQ(Rx->OptionsLength, Size <= 1400 ? 4u : 0u);
    EXPECT_EQ(HostIpSecGetStats().Outstanding, 1u) << "held while the child has the data";
    Recycle(T);
    Run(1);
    EXPECT_EQ(HostIpSecGetStats().Outstanding, 0u);
  }
}

// The provider gives the inner datagram back as one fragment (tunnel mode's
// usual answer), as two with the header split after 7 bytes, or in many
// small pieces: the header is found, gathered where it spans fragments, and
// read in place.
TEST_F(IpSecTest, RemovedOuterHeaderLeavesTheInnerDatagramToBeParsed) {
  HostIpSecOptions Options;
  Options.Mode = HostIpSecMode::Decapsulate;
  constexpr UINT32 kInnerSource = Ip(192, 168, 1, 66);
  auto Outer = [](const Ip4Spec &Inner) {
    Ip4Spec S;
    S.Src = Ip(192, 168, 1, 200);
    S.Protocol = 4;
    S.Payload = Ip4Datagram(Inner);
    return S;
  };
  Ip4Spec Inner;
  Inner.Src = kInnerSource;
  Inner.Options = {1, 1, 1, 1, 7, 7, 4, 0, 0, 0, 0, 0};
  Inner.Payload = Pattern(90);
  struct Layout {
    const char *Name;
    UINT32 FirstFragment, RestPiece;
  };
  UINT64 Replaced = 0;
  for (const Layout &L : {Layout{"one fragment", 100000, 0}, Layout{"two fragments", 7, 0},
                          Layout{"many fragments", 7, 5}, Layout{"header whole, then pieces", 64, 9}}) {
    SCOPED_TRACE(L.Name);
    Options.FirstFragment = L.FirstFragment;
    Options.RestPiece = L.RestPiece;
    ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
    TestToken *T = NewToken();
    ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
    InjectIp(Outer(Inner));
    Run(5);
    ASSERT_EQ(T->Signals, 1);
    EFI_IP4_RECEIVE_DATA *Rx = T->Token.Packet.RxData;
    EXPECT_EQ(Data(Rx), Inner.Payload);
    EXPECT_EQ(Ip4AddressToHost(Rx->Header->SourceAddress), kInnerSource);
    EXPECT_EQ(Rx->OptionsLength, 12u);
    EXPECT_EQ(HostIpSecGetStats().Replaced, ++Replaced);
    Recycle(T);
    Run(1);
    EXPECT_EQ(HostIpSecGetStats().Outstanding, 0u);
  }
  Options.FirstFragment = 7;
  Options.RestPiece = 0;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);

  // An inner datagram that fails the checks is dropped and its list returned.
  TestToken *T = NewToken();
  ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
  Ip4Spec Bad = Inner;
  Bad.BadChecksum = true;
  InjectIp(Outer(Bad));
  Ip4Spec Short = Inner;
  Short.TotalLength = 200;
  InjectIp(Outer(Short));
  Run(5);
  EXPECT_EQ(T->Signals, 0);
  EXPECT_EQ(HostIpSecGetStats().Replaced, Replaced + 2);
  EXPECT_EQ(HostIpSecGetStats().Outstanding, 0u);
  EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
}

TEST_F(IpSecTest, ProviderFailureFailsTheSendAndDropsTheDatagram) {
  HostIpSecOptions Options;
  Options.Fail = EFI_ACCESS_DENIED;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
  Tx &X = NewTx(kPeer, Pattern(100));
  EXPECT_EQ(Send(Child, X), EFI_ACCESS_DENIED);
  Run(5);
  EXPECT_EQ(X.T->Signals, 0);
  TestToken *T = NewToken();
  ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
  Ip4Spec S;
  S.Payload = Pattern(64);
  InjectIp(S);
  Run(5);
  EXPECT_EQ(T->Signals, 0);
  EXPECT_TRUE(SentIpv4().empty());
  EXPECT_EQ(RxBuffersHeld(), 0u);
  EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
}

}  // namespace

namespace {

// Whatever allocation fails around the provider, a transmit either fails
// with no completion or completes once, and every list comes back.
TEST_F(IpSecTest, TransmitWithFailingAllocationsKeepsTheContract) {
  HostIpSecOptions Options;
  Options.Mode = HostIpSecMode::Copy;
  Options.Xor = 0x11;
  ASSERT_EQ(HostIpSecInstall(Options), EFI_SUCCESS);
  // Resolve the peer first, so that the budget is spent on the datagram.
  Tx &Warm = NewTx(kPeer, Pattern(10));
  ASSERT_EQ(Send(Child, Warm), EFI_SUCCESS);
  Run(5);
  bool Sent = false;
  for (UINTN Budget = 0; Budget < 16 && !Sent; Budget++) {
    Tx &X = NewTx(kPeer, Pattern(2000));
    FailPoolAfter(Budget);
    EFI_STATUS Status = Send(Child, X);
    StopFailing();
    Run(5);
    Sent = Status == EFI_SUCCESS;
    EXPECT_EQ(X.T->Signals, Sent ? 1 : 0) << Budget;
    EXPECT_EQ(HostIpSecGetStats().Outstanding, 0u) << Budget;
  }
  EXPECT_TRUE(Sent);
}

}  // namespace
