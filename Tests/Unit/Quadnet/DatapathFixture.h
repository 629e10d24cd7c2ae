// A started service with one configured UDP child on 192.168.1.20/24 and a
// peer at 192.168.1.1 that answers ARP, plus frame builders and checks
// written independently of the driver.
#pragma once

#include <functional>
#include <vector>

#include "DriverFixture.h"
#include "Tests/Unit/Common/TestFrames.h"

inline constexpr UINT32 kStation = Ip(192, 168, 1, 20);
inline constexpr UINT32 kMask = Ip(255, 255, 255, 0);
inline constexpr UINT32 kPeer = Ip(192, 168, 1, 1);

inline UINT16 RefChecksum(const UINT8 *Data, size_t Len) {
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Len; I += 2) Sum += static_cast<UINT32>(Data[I] << 8 | Data[I + 1]);
  if (Len & 1) Sum += static_cast<UINT32>(Data[Len - 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(~Sum);
}

// One IPv4 datagram (or fragment) as a sender would put it on the wire.
struct Ip4Spec {
  UINT32 Src = kPeer;
  UINT32 Dst = kStation;
  UINT8 Protocol = 17;
  UINT16 Id = 0x1234;
  UINT16 Fragment = 0;  // flags and offset in 8-byte units
  std::vector<UINT8> Options;
  std::vector<UINT8> Payload;
  int Version = 4;
  int Ihl = -1;          // -1: from the options
  int TotalLength = -1;  // -1: header plus payload
  bool ZeroChecksum = false;
  bool BadChecksum = false;
  size_t Padding = 0;
};

inline std::vector<UINT8> Ip4Datagram(const Ip4Spec &S) {
  size_t HeadLen = 20 + S.Options.size();
  std::vector<UINT8> P(HeadLen + S.Payload.size() + S.Padding, 0);
  int Ihl = S.Ihl >= 0 ? S.Ihl : static_cast<int>(HeadLen / 4);
  P[0] = static_cast<UINT8>(S.Version << 4 | (Ihl & 0xF));
  UINT32 Total =
      S.TotalLength >= 0 ? static_cast<UINT32>(S.TotalLength) : static_cast<UINT32>(HeadLen + S.Payload.size());
  auto Put16 = [&P](size_t O, UINT32 V) {
    P[O] = static_cast<UINT8>(V >> 8);
    P[O + 1] = static_cast<UINT8>(V);
  };
  Put16(2, Total);
  Put16(4, S.Id);
  Put16(6, S.Fragment);
  P[8] = 64;
  P[9] = S.Protocol;
  Put16(12, S.Src >> 16);
  Put16(14, S.Src);
  Put16(16, S.Dst >> 16);
  Put16(18, S.Dst);
  std::copy(S.Options.begin(), S.Options.end(), P.begin() + 20);
  if (!S.ZeroChecksum) Put16(10, static_cast<UINT16>(RefChecksum(P.data(), HeadLen) ^ (S.BadChecksum ? 1 : 0)));
  std::copy(S.Payload.begin(), S.Payload.end(), P.begin() + static_cast<long>(HeadLen));
  return P;
}

inline std::vector<UINT8> Pattern(size_t Len, UINT8 Seed = 1) {
  std::vector<UINT8> B(Len);
  for (size_t I = 0; I < Len; I++) B[I] = static_cast<UINT8>(Seed + I * 7 + (I >> 8));
  return B;
}

// A sent IPv4 frame read back.
struct SentIp4 {
  HostMac DstMac{};
  UINT8 Ihl = 0;
  UINT16 TotalLength = 0, Id = 0, Fragment = 0;
  UINT8 Protocol = 0;
  UINT32 Src = 0, Dst = 0;
  bool ChecksumOk = false;
  std::vector<UINT8> Options, Payload;
};

inline SentIp4 ParseSent(const HostFrame &F) {
  SentIp4 S;
  std::copy(F.begin(), F.begin() + 6, S.DstMac.begin());
  const UINT8 *P = F.data() + 14;
  auto Get16 = [P](size_t O) { return static_cast<UINT16>(P[O] << 8 | P[O + 1]); };
  S.Ihl = P[0] & 0xF;
  S.TotalLength = Get16(2);
  S.Id = Get16(4);
  S.Fragment = Get16(6);
  S.Protocol = P[9];
  S.Src = static_cast<UINT32>(Get16(12)) << 16 | Get16(14);
  S.Dst = static_cast<UINT32>(Get16(16)) << 16 | Get16(18);
  S.ChecksumOk = RefChecksum(P, S.Ihl * 4u) == 0;
  S.Options.assign(P + 20, P + S.Ihl * 4);
  S.Payload.assign(P + S.Ihl * 4, P + S.TotalLength);
  return S;
}

// A receive or transmit token with its own event that counts signals.
struct TestToken {
  EFI_IP4_COMPLETION_TOKEN Token{};
  int Signals = 0;
  std::function<void()> OnSignal;
};

inline VOID EFIAPI TestTokenSignal(EFI_EVENT, VOID *Context) {
  auto *T = static_cast<TestToken *>(Context);
  T->Signals++;
  if (T->OnSignal) T->OnSignal();
}

class DatapathTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    Service = ServiceOf(Controller);
    ChildHandle = NewChild(Controller, &Child);
    Config = OwnAddress(kStation, kMask);
    ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
    Wire->OnSend = [this](const HostFrame &F) { AnswerArp(F); };
  }
  void TearDown() override {
    Wire->OnSend = nullptr;
    // The driver goes first: it completes the tokens still pending, whose
    // events must exist until then.
    if (Image != nullptr) {
      EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
      Image = nullptr;
    }
    for (TestToken *T : Tokens) {
      gBS->CloseEvent(T->Token.Event);
      delete T;
    }
    Tokens.clear();
    // The pool is checked once the link drivers, which may still hold sent
    // frames and groups, have gone too.
    DriverTest::TearDown();
  }

  TestToken *NewToken(EFI_TPL Tpl = TPL_CALLBACK) {
    auto *T = new TestToken;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, TestTokenSignal, T, &T->Token.Event), EFI_SUCCESS);
    Tokens.push_back(T);
    return T;
  }

  // The peer answers ARP requests for its address unless told to be silent.
  void AnswerArp(const HostFrame &F) {
    if (!PeerAnswers || F.size() < 42 || F[12] != 0x08 || F[13] != 0x06 || F[21] != 1) return;
    UINT32 Target = static_cast<UINT32>(F[38]) << 24 | F[39] << 16 | F[40] << 8 | F[41];
    if (Target != kPeer) return;
    std::vector<UINT8> A = {0, 1, 8, 0, 6, 4, 0, 2};
    A.insert(A.end(), kQuadnetPeerMac.begin(), kQuadnetPeerMac.end());
    for (int S = 24; S >= 0; S -= 8) A.push_back(static_cast<UINT8>(kPeer >> S));
    A.insert(A.end(), F.begin() + 22, F.begin() + 28);
    A.insert(A.end(), F.begin() + 28, F.begin() + 32);
    Wire->Inject(EtherFrame(kQuadnetMac, kQuadnetPeerMac, 0x0806, A));
  }

  void InjectIp(const Ip4Spec &S, const HostMac &Dst = kQuadnetMac) {
    Wire->Inject(EtherFrame(Dst, kQuadnetPeerMac, 0x0800, Ip4Datagram(S)));
  }

  std::vector<SentIp4> SentIpv4() {
    std::vector<SentIp4> Out;
    for (const HostFrame &F : Wire->TakeSent()) {
      if (F.size() >= 34 && F[12] == 0x08 && F[13] == 0x00) Out.push_back(ParseSent(F));
    }
    return Out;
  }

  // The data of a completed receive, gathered from its fragment table.
  static std::vector<UINT8> Data(const EFI_IP4_RECEIVE_DATA *Rx) {
    std::vector<UINT8> D;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      D.insert(D.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    return D;
  }

  IP4_SERVICE_CONTEXT *Service = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  EFI_IP4_PROTOCOL *Child = nullptr;
  EFI_IP4_CONFIG_DATA Config{};
  bool PeerAnswers = true;
  std::vector<TestToken *> Tokens;
};
