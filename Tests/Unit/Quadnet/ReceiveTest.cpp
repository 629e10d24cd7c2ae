// The input path on the in-memory wire: header checks, cast classes,
// reassembly, delivery and recycling, receive time-outs and cancel.
#include <Quadnet/Ip4Icmp.h>

#include <algorithm>

#include "DatapathFixture.h"

namespace {

class ReceiveTest : public DatapathTest {
 protected:
  // Posts a receive token, lets Frames arrive, and returns the token.
  TestToken *ReceiveOne() {
    TestToken *T = NewToken();
    EXPECT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
    return T;
  }
  void Recycle(TestToken *T) {
    ASSERT_NE(T->Token.Packet.RxData, nullptr);
    gBS->SignalEvent(T->Token.Packet.RxData->RecycleSignal);
  }
};

TEST_F(ReceiveTest, DatagramIsDeliveredAndRecycled) {
  TestToken *T = ReceiveOne();
  Ip4Spec S;
  S.Payload = Pattern(100);
  S.Options = {1, 1, 1, 1};
  InjectIp(S);
  Run(5);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(T->Token.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *Rx = T->Token.Packet.RxData;
  ASSERT_NE(Rx, nullptr);
  EXPECT_EQ(Data(Rx), S.Payload);
  EXPECT_EQ(Rx->DataLength, 100u);
  EXPECT_EQ(Rx->HeaderLength, 24u);
  EXPECT_EQ(Rx->OptionsLength, 4u);
  // The header goes up in network order.
  EXPECT_EQ(Ip4AddressToHost(Rx->Header->SourceAddress), kPeer);
  EXPECT_EQ(Rx->Header->TotalLength, SwapBytes16(124));
  EXPECT_EQ(RxBuffersHeld(), 1u);
  Recycle(T);
  EXPECT_EQ(RxBuffersHeld(), 0u);
}

TEST_F(ReceiveTest, HeaderChecks) {
  struct Case {
    const char *Name;
    std::function<void(Ip4Spec &)> Change;
    bool Accepted;
    size_t Length;
  } Cases[] = {
      {"plain", [](Ip4Spec &) {}, true, 40},
      {"checksum field 0", [](Ip4Spec &S) { S.ZeroChecksum = true; }, true, 40},
      {"bad checksum", [](Ip4Spec &S) { S.BadChecksum = true; }, false, 0},
      {"version 6", [](Ip4Spec &S) { S.Version = 6; }, false, 0},
      {"IHL 4", [](Ip4Spec &S) { S.Ihl = 4; }, false, 0},
      {"IHL past the total",
       [](Ip4Spec &S) {
         S.Ihl = 15;
         S.TotalLength = 40;
       },
       false, 0},
      {"padding trimmed", [](Ip4Spec &S) { S.Padding = 30; }, true, 40},
      {"total above the frame", [](Ip4Spec &S) { S.TotalLength = 70; }, false, 0},
      {"bad options",
       [](Ip4Spec &S) {
         S.Options = {68, 1, 0, 0};
       },
       false, 0},
      {"record route", [](Ip4Spec &S) { S.Options = {7, 7, 4, 0, 0, 0, 0, 0}; }, true, 40},
      {"to someone else", [](Ip4Spec &S) { S.Dst = Ip(192, 168, 1, 21); }, false, 0},
      {"fragment with DF", [](Ip4Spec &S) { S.Fragment = 0x4000 | 0x2000; }, false, 0},
  };
  for (const Case &C : Cases) {
    TestToken *T = ReceiveOne();
    Ip4Spec S;
    S.Payload = Pattern(40);
    C.Change(S);
    InjectIp(S);
    Run(3);
    EXPECT_EQ(T->Signals, C.Accepted ? 1 : 0) << C.Name;
    if (T->Signals == 1) {
      EXPECT_EQ(T->Token.Packet.RxData->DataLength, C.Length) << C.Name;
      Recycle(T);
    } else {
      EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(RxBuffersHeld(), 0u);
}

TEST_F(ReceiveTest, ShortAndEmptyFramesRearmTheReceive) {
  // An IPv4 frame of 10 bytes, and a completion without data.
  Wire->Inject(EtherFrame(kQuadnetMac, kQuadnetPeerMac, 0x0800, std::vector<UINT8>(10, 0x45)));
  Run(3);
  {
    TplGuard Guard(TPL_CALLBACK);
    FrameAccept(nullptr, nullptr, EFI_SUCCESS, 0, Service);
  }
  EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr);
  TestToken *T = ReceiveOne();
  Ip4Spec S;
  S.Payload = Pattern(8);
  InjectIp(S);
  Run(3);
  EXPECT_EQ(T->Signals, 1);
  Recycle(T);
}

// A frame that cannot be wrapped for lack of pool is dropped; the receive
// cycle goes on, so the next frame is delivered.
TEST_F(ReceiveTest, FrameDroppedForPoolKeepsReceiving) {
  TestToken *T = ReceiveOne();
  Ip4Spec S;
  S.Payload = Pattern(8);
  FailPoolAfter(0);
  InjectIp(S);
  Run(3);
  StopFailing();
  EXPECT_EQ(T->Signals, 0);
  EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr);
  InjectIp(S);
  Run(3);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(Data(T->Token.Packet.RxData), S.Payload);
  Recycle(T);
}

// Receive refused because the waiting datagram cannot be wrapped leaves the
// token with the caller: it never completes, and can be given again.
TEST_F(ReceiveTest, RefusedReceiveKeepsNoToken) {
  // The token map gets its items first, so only the wrap can fail.
  TestToken *T = ReceiveOne();
  ASSERT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
  T->Signals = 0;
  Ip4Spec S;
  S.Payload = Pattern(8);
  InjectIp(S);
  Run(3);
  FailPoolAfter(0);
  EXPECT_EQ(Child->Receive(Child, &T->Token), EFI_OUT_OF_RESOURCES);
  StopFailing();
  Run(3);
  EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_NOT_FOUND);
  EXPECT_EQ(T->Signals, 0);
  ASSERT_EQ(Child->Receive(Child, &T->Token), EFI_SUCCESS);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(Data(T->Token.Packet.RxData), S.Payload);
  Recycle(T);
}

TEST_F(ReceiveTest, CastClasses) {
  struct Case {
    const char *Name;
    UINT32 Src, Dst;
    bool Accepted;
  } Cases[] = {
      {"limited broadcast from the subnet", kPeer, IP4_ALLONE_ADDRESS, true},
      {"limited broadcast from elsewhere", Ip(10, 0, 0, 1), IP4_ALLONE_ADDRESS, false},
      {"subnet broadcast", kPeer, Ip(192, 168, 1, 255), true},
      {"from the subnet broadcast", Ip(192, 168, 1, 255), kStation, false},
      {"unicast to us from afar", Ip(8, 8, 8, 8), kStation, true},
      {"multicast not joined", kPeer, Ip(224, 1, 2, 3), false},
      // No datagram comes from a broadcast or a group: an answer would go
      // to every host.
      {"from the limited broadcast", IP4_ALLONE_ADDRESS, kStation, false},
      {"from the limited broadcast to the subnet", IP4_ALLONE_ADDRESS, Ip(192, 168, 1, 255), false},
      {"from all hosts", Ip(224, 0, 0, 1), kStation, false},
      {"from a group", Ip(239, 1, 1, 1), kStation, false},
      {"from a group to the limited broadcast", Ip(239, 1, 1, 1), IP4_ALLONE_ADDRESS, false},
  };
  for (const Case &C : Cases) {
    TestToken *T = ReceiveOne();
    Ip4Spec S;
    S.Src = C.Src;
    S.Dst = C.Dst;
    S.Payload = Pattern(20);
    InjectIp(S, C.Dst == kStation ? kQuadnetMac : HostMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Run(3);
    EXPECT_EQ(T->Signals, C.Accepted ? 1 : 0) << C.Name;
    if (T->Signals == 1) {
      Recycle(T);
    } else {
      EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
    }
  }
  // Without AcceptBroadcast the broadcasts stop.
  Config.AcceptBroadcast = FALSE;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  TestToken *T = ReceiveOne();
  Ip4Spec S;
  S.Dst = Ip(192, 168, 1, 255);
  S.Payload = Pattern(20);
  InjectIp(S);
  Run(3);
  EXPECT_EQ(T->Signals, 0);
}

// Fragments of one datagram: (offset in bytes, length, more fragments).
struct Piece {
  UINT32 Offset, Length;
  bool More;
};

class ReassemblyTest : public ReceiveTest {
 protected:
  void Send(const std::vector<UINT8> &Payload, const std::vector<Piece> &Pieces, UINT16 Id = 7, UINT16 Extra = 0) {
    for (const Piece &P : Pieces) {
      Ip4Spec S;
      S.Id = Id;
      S.Fragment = static_cast<UINT16>((P.Offset / 8) | (P.More ? 0x2000 : 0) | Extra);
      S.Payload.assign(Payload.begin() + P.Offset, Payload.begin() + P.Offset + P.Length);
      InjectIp(S);
    }
    Run(5);
  }
  // Piece N of a flood from another host on the link: Length bytes at
  // Offset of datagram Id.
  void InjectPiece(UINT16 Id, UINT32 Offset, UINT32 Length, bool More, UINT32 Src = kFlooder) {
    Ip4Spec S;
    S.Src = Src;
    S.Id = Id;
    S.Fragment = static_cast<UINT16>((Offset / 8) | (More ? 0x2000 : 0));
    S.Payload = Pattern(Length, static_cast<UINT8>(Id));
    InjectPaced(S);
  }
  // The controller queues a few dozen frames for the driver's next receive
  // and drops the rest, as a full ring would: long runs of frames go out
  // in steps that it keeps up with.
  void InjectPaced(const Ip4Spec &S) {
    InjectIp(S);
    if (++Unpaced == 32) {
      Unpaced = 0;
      Run(1);
    }
  }
  // A flood of tiny first fragments with distinct identifications.
  void InjectFlood(UINT32 Count) {
    for (UINT32 N = 0; N < Count; N++) InjectPiece(NextFloodId++, 0, 8, true);
  }
  size_t OpenCount() const {
    size_t Count = 0;
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Service->ReassemblyTable.AgeList) { Count++; }
    return Count;
  }
  bool IsOpen(UINT16 Id, UINT32 Src = kFlooder) const {
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Service->ReassemblyTable.AgeList) {
      auto *Entry = ContainerOf<&REASSEMBLY_ENTRY::AgeLink>(Node);
      if (Entry->Identification == Id && Entry->Source == Src) return true;
    }
    return false;
  }
  UINT64 FramesHeld() { return RxBuffersHeld(); }

  static constexpr UINT32 kFlooder = Ip(192, 168, 1, 66);
  UINT16 NextFloodId = 1000;
  unsigned Unpaced = 0;
};

TEST_F(ReassemblyTest, OrdersOverlapsAndDuplicates) {
  std::vector<UINT8> Payload = Pattern(3000, 3);
  struct Case {
    const char *Name;
    std::vector<Piece> Pieces;
  } Cases[] = {
      {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}},
      {"reverse", {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}}},
      {"duplicates", {{0, 1480, true}, {0, 1480, true}, {2960, 40, false}, {2960, 40, false}, {1480, 1480, true}}},
      {"covered piece dropped",
       {{1480, 1480, true}, {1480, 800, true}, {2000, 200, true}, {2960, 40, false}, {0, 1480, true}}},
      {"covering piece replaces held ones",
       {{0, 1480, true}, {1480, 800, true}, {2960, 40, false}, {1480, 1480, true}}},
      {"covering piece replaces",
       {{8, 800, true}, {1000, 200, true}, {0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}},
      {"overlaps trimmed", {{0, 1480, true}, {1200, 1000, true}, {2000, 1000, false}}},
      {"same start, shorter later", {{1000, 800, true}, {1000, 400, true}, {0, 1000, true}, {1800, 1200, false}}},
  };
  UINT16 Id = 100;
  for (const Case &C : Cases) {
    TestToken *T = ReceiveOne();
    Send(Payload, C.Pieces, Id++);
    ASSERT_EQ(T->Signals, 1) << C.Name;
    EXPECT_EQ(Data(T->Token.Packet.RxData), Payload) << C.Name;
    EXPECT_EQ(T->Token.Packet.RxData->Header->Fragmentation & SwapBytes16(0x1FFF), 0) << C.Name;
    Recycle(T);
  }
  EXPECT_EQ(RxBuffersHeld(), 0u);
}

TEST_F(ReassemblyTest, BadFragmentsAreDropped) {
  std::vector<UINT8> Payload = Pattern(65536, 5);
  TestToken *T = ReceiveOne();
  // A middle piece of 100 bytes (not a multiple of 8).
  Send(Payload, {{0, 1480, true}, {1480, 100, true}, {1580, 20, false}}, 1);
  // Don't Fragment on a fragment.
  Send(Payload, {{0, 1480, true}, {1480, 20, false}}, 2, 0x4000);
  // End above 65535: offset 65528 with 16 bytes.
  Send(Payload, {{0, 1480, true}, {65528, 8, true}}, 3);
  Ip4Spec S;
  S.Id = 3;
  S.Fragment = 65528 / 8;
  S.Payload = Pattern(16);
  InjectIp(S);
  Run(3);
  EXPECT_EQ(T->Signals, 0);
}

// The last piece of a datagram that is otherwise whole: it completes the
// datagram when its end is within 65535 and is dropped when it is beyond.
TEST_F(ReassemblyTest, EndAbove65535IsDropped) {
  struct Case {
    const char *Name;
    UINT32 LastLength;
    bool Delivered;
  } Cases[] = {
      {"end at 65535", 7, true},
      {"end at 65536", 8, false},
      {"end at 65543", 15, false},
  };
  UINT16 Id = 300;
  for (const Case &C : Cases) {
    std::vector<UINT8> Payload = Pattern(65528 + C.LastLength, 9);
    std::vector<Piece> Pieces;
    for (UINT32 Offset = 0; Offset < 65528; Offset += 1480) {
      Pieces.push_back({Offset, Offset + 1480 <= 65528 ? 1480 : 65528 - Offset, true});
    }
    Pieces.push_back({65528, C.LastLength, false});
    TestToken *T = ReceiveOne();
    Send(Payload, Pieces, Id++);
    ASSERT_EQ(T->Signals, C.Delivered ? 1 : 0) << C.Name;
    if (C.Delivered) {
      EXPECT_EQ(T->Token.Packet.RxData->DataLength, Payload.size()) << C.Name;
      EXPECT_EQ(Data(T->Token.Packet.RxData), Payload) << C.Name;
      Recycle(T);
    } else {
      EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
    }
  }
  // The pieces of the dropped datagrams wait out their life, then go.
  Run(121 * 1000);
  EXPECT_EQ(RxBuffersHeld(), 0u);
}

TEST_F(ReassemblyTest, IncompleteDatagramsLive120Ticks) {
  std::vector<UINT8> Payload = Pattern(3000);
  Send(Payload, {{0, 1480, true}});
  EXPECT_EQ(RxBuffersHeld(), 1u);
  Run(118 * 1000);
  EXPECT_EQ(RxBuffersHeld(), 1u);
  Run(3 * 1000);
  EXPECT_EQ(RxBuffersHeld(), 0u);
  // A late piece starts a new entry and completes nothing.
  TestToken *T = ReceiveOne();
  Send(Payload, {{1480, 1480, true}});
  EXPECT_EQ(T->Signals, 0);
}

// Floods of fragments that never complete: what the table charges, the
// driver's pool and the frames it keeps all stay within the bound while
// the flood goes on; distinct datagrams are evicted oldest first, and
// everything goes when the entries age out.
TEST_F(ReassemblyTest, FloodsStayWithinTheBound) {
  struct Case {
    const char *Name;
    UINT32 Count;
    UINT32 Length;  // payload bytes of each piece
    std::function<void(UINT32)> Piece;
    bool DistinctIds;
  } Cases[] = {
      {"tiny first fragments", 6000, 8, [this](UINT32 N) { InjectPiece(static_cast<UINT16>(1000 + N), 0, 8, true); },
       true},
      {"full first fragments", 2000, 1480,
       [this](UINT32 N) { InjectPiece(static_cast<UINT16>(1000 + N), 0, 1480, true); }, true},
      {"tiny last fragments", 6000, 8, [this](UINT32 N) { InjectPiece(static_cast<UINT16>(1000 + N), 8, 8, false); },
       true},
      // One datagram alone outgrows the bound: it is dropped and starts again.
      {"one datagram in 8-byte pieces", 6000, 8, [this](UINT32 N) { InjectPiece(1, N * 8, 8, true); }, false},
  };
  for (const Case &C : Cases) {
    HostPoolStats Before = HostPoolOutstanding();
    UINTN PeakCharged = 0, PeakPool = 0;
    UINT64 PeakFrames = 0;
    auto Sample = [&] {
      Run(2);
      PeakCharged = std::max(PeakCharged, Service->ReassemblyTable.Size);
      PeakPool = std::max(PeakPool, HostPoolOutstanding().Bytes - Before.Bytes);
      PeakFrames = std::max(PeakFrames, FramesHeld());
    };
    for (UINT32 N = 0; N < C.Count; N++) {
      C.Piece(N);
      if (N % 256 == 255) Sample();
    }
    Sample();
    EXPECT_LE(PeakCharged, IP4_REASSEMBLY_MEMORY_LIMIT) << C.Name;
    EXPECT_LE(PeakPool, IP4_REASSEMBLY_MEMORY_LIMIT) << C.Name;
    EXPECT_LE(PeakFrames * (IP4_MIN_HEADLEN + C.Length + IP4_REASSEMBLY_FRAGMENT_OVERHEAD), IP4_REASSEMBLY_MEMORY_LIMIT)
        << C.Name;
    EXPECT_LT(FramesHeld(), C.Count) << C.Name;
    if (C.DistinctIds) {
      EXPECT_FALSE(IsOpen(1000)) << C.Name << ": the oldest stays";
      EXPECT_TRUE(IsOpen(static_cast<UINT16>(1000 + C.Count - 1))) << C.Name << ": the newest is gone";
      EXPECT_EQ(OpenCount(), FramesHeld()) << C.Name;
    }
    Run(121 * 1000);
    EXPECT_EQ(OpenCount(), 0u) << C.Name;
    EXPECT_EQ(Service->ReassemblyTable.Size, 0u) << C.Name;
    EXPECT_EQ(FramesHeld(), 0u) << C.Name;
    EXPECT_EQ(HostPoolOutstanding().Count, Before.Count) << C.Name;
    EXPECT_EQ(HostPoolOutstanding().Bytes, Before.Bytes) << C.Name;
  }
}

// A 64 KiB datagram from the peer while another host floods first
// fragments: in all, the flood brings more than the bound holds. A sender
// whose fragments keep coming completes its datagram; one that stalls
// while a bound's worth of flood arrives loses what it had sent.
TEST_F(ReassemblyTest, DatagramsUnderAFlood) {
  struct Case {
    const char *Name;
    UINT32 FloodPerPiece;
    UINT32 FloodBeforeLast;
    bool Delivered;
  } Cases[] = {
      {"a steady sender completes", 120, 0, true},
      {"a stalled sender is evicted", 0, 6000, false},
  };
  std::vector<UINT8> Payload = Pattern(65000, 11);
  UINT16 Id = 500;
  for (const Case &C : Cases) {
    TestToken *T = ReceiveOne();
    for (UINT32 Offset = 0; Offset < Payload.size(); Offset += 1480) {
      UINT32 Length = std::min<UINT32>(1480, static_cast<UINT32>(Payload.size()) - Offset);
      bool More = Offset + Length < Payload.size();
      if (!More) InjectFlood(C.FloodBeforeLast);
      Ip4Spec S;
      S.Id = Id;
      S.Fragment = static_cast<UINT16>((Offset / 8) | (More ? 0x2000 : 0));
      S.Payload.assign(Payload.begin() + Offset, Payload.begin() + Offset + Length);
      InjectPaced(S);
      InjectFlood(C.FloodPerPiece);
    }
    Run(100);
    EXPECT_LE(Service->ReassemblyTable.Size, IP4_REASSEMBLY_MEMORY_LIMIT) << C.Name;
    EXPECT_LT(OpenCount(), NextFloodId - 1000u) << C.Name << ": the flood evicted nothing";
    ASSERT_EQ(T->Signals, C.Delivered ? 1 : 0) << C.Name;
    if (C.Delivered) {
      EXPECT_EQ(Data(T->Token.Packet.RxData), Payload) << C.Name;
      Recycle(T);
    } else {
      EXPECT_EQ(Child->Cancel(Child, &T->Token), EFI_SUCCESS);
      // Only the last piece, which started a new entry, is left of it.
      EXPECT_TRUE(IsOpen(Id, kPeer)) << C.Name;
    }
    Id++;
  }
}

// Pieces that differ from a held first fragment in one field of the key
// never join it; the real last piece completes it.
TEST_F(ReassemblyTest, KeyFieldsKeepDatagramsApart) {
  struct Case {
    const char *Name;
    std::function<void(Ip4Spec &)> Change;
  } Cases[] = {
      {"identification", [](Ip4Spec &S) { S.Id++; }},
      {"source", [](Ip4Spec &S) { S.Src = Ip(192, 168, 1, 2); }},
      {"destination", [](Ip4Spec &S) { S.Dst = Ip(192, 168, 1, 255); }},
      {"protocol", [](Ip4Spec &S) { S.Protocol = 6; }},
  };
  std::vector<UINT8> Payload = Pattern(1600, 13);
  UINT16 Id = 700;
  for (const Case &C : Cases) {
    TestToken *T = ReceiveOne();
    Ip4Spec First;
    First.Id = Id;
    First.Fragment = 0x2000;
    First.Payload.assign(Payload.begin(), Payload.begin() + 1480);
    Ip4Spec Last;
    Last.Id = Id;
    Last.Fragment = 1480 / 8;
    Last.Payload.assign(Payload.begin() + 1480, Payload.end());
    Ip4Spec Other = Last;
    C.Change(Other);
    InjectIp(First);
    InjectIp(Other, Other.Dst == kStation ? kQuadnetMac : HostMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Run(3);
    EXPECT_EQ(T->Signals, 0) << C.Name;
    InjectIp(Last);
    Run(3);
    ASSERT_EQ(T->Signals, 1) << C.Name;
    EXPECT_EQ(Data(T->Token.Packet.RxData), Payload) << C.Name;
    Recycle(T);
    Id += 2;
  }
}

TEST_F(ReassemblyTest, StopReleasesWhatAFloodLeft) {
  InjectFlood(2500);
  Run(20);
  EXPECT_EQ(FramesHeld(), 2500u);
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  EXPECT_EQ(FramesHeld(), 0u);
  EXPECT_EQ(PoolInUse(), PoolBeforeConnect);
}

TEST_F(ReceiveTest, ReceiveTimeouts) {
  // ReceiveTimeout 1 µs: a datagram waits one tick.
  Config.ReceiveTimeout = 1;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Ip4Spec S;
  S.Payload = Pattern(10);
  InjectIp(S);
  Run(1500);
  TestToken *Late = ReceiveOne();
  EXPECT_EQ(Late->Signals, 0) << "the datagram aged out";
  ASSERT_EQ(Child->Cancel(Child, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Late->Signals, 1);
  EXPECT_EQ(Late->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Late->Token.Packet.RxData, nullptr);

  // 0: waits without limit and completes the next receive at once.
  Config.ReceiveTimeout = 0;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  InjectIp(S);
  Run(5000);
  TestToken *T = ReceiveOne();
  EXPECT_EQ(T->Signals, 1);
  Recycle(T);

  // 0xFFFFFFFF: never receives.
  Config.ReceiveTimeout = 0xFFFFFFFF;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  TestToken *Never = ReceiveOne();
  InjectIp(S);
  Run(5);
  EXPECT_EQ(Never->Signals, 0);
  EXPECT_EQ(Child->Cancel(Child, &Never->Token), EFI_SUCCESS);
  EXPECT_EQ(Child->Cancel(Child, &Never->Token), EFI_NOT_FOUND);
}

TEST_F(ReceiveTest, TokenRules) {
  TestToken *T = ReceiveOne();
  EXPECT_EQ(Child->Receive(Child, &T->Token), EFI_ACCESS_DENIED);
  TestToken Twin;
  Twin.Token.Event = T->Token.Event;
  EXPECT_EQ(Child->Receive(Child, &Twin.Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Child->Receive(Child, nullptr), EFI_INVALID_PARAMETER);
  EFI_IP4_PROTOCOL *Idle = nullptr;
  NewChild(Controller, &Idle);
  TestToken *U = NewToken();
  EXPECT_EQ(Idle->Receive(Idle, &U->Token), EFI_NOT_STARTED);
  EXPECT_EQ(Idle->Poll(Idle), EFI_NOT_STARTED);
  EXPECT_EQ(Child->Poll(Child), EFI_SUCCESS);
}

TEST_F(ReceiveTest, TwoChildrenShareOneDatagram) {
  EFI_IP4_PROTOCOL *Second = nullptr;
  NewChild(Controller, &Second);
  ASSERT_EQ(Second->Configure(Second, &Config), EFI_SUCCESS);
  TestToken *A = ReceiveOne();
  TestToken *B = NewToken();
  ASSERT_EQ(Second->Receive(Second, &B->Token), EFI_SUCCESS);
  Ip4Spec S;
  S.Payload = Pattern(300);
  InjectIp(S);
  Run(3);
  ASSERT_EQ(A->Signals, 1);
  ASSERT_EQ(B->Signals, 1);
  EXPECT_EQ(Data(A->Token.Packet.RxData), S.Payload);
  EXPECT_EQ(Data(B->Token.Packet.RxData), S.Payload);
  // Each header is in network order, and they are not the same memory.
  EXPECT_NE(A->Token.Packet.RxData->Header, B->Token.Packet.RxData->Header);
  EXPECT_EQ(Ip4AddressToHost(A->Token.Packet.RxData->Header->SourceAddress), kPeer);
  EXPECT_EQ(Ip4AddressToHost(B->Token.Packet.RxData->Header->SourceAddress), kPeer);
  Recycle(A);
  Recycle(B);
}

// Of three children, those taking UDP get the datagram and the others not,
// wherever the takers sit on the list; the last taker is handed the
// frame's own data, which stays held until every taker has recycled.
TEST_F(ReceiveTest, OnlyTheChildrenThatTakeTheDatagramGetIt) {
  EFI_IP4_PROTOCOL *Second = nullptr;
  EFI_IP4_PROTOCOL *Third = nullptr;
  NewChild(Controller, &Second);
  NewChild(Controller, &Third);
  EFI_IP4_PROTOCOL *Children[] = {Child, Second, Third};
  const std::vector<std::vector<bool>> Cases = {
      {true, false, false}, {false, true, false}, {false, false, true}, {true, false, true}, {true, true, true}};
  UINT8 Seed = 1;
  for (const std::vector<bool> &Takes : Cases) {
    std::vector<TestToken *> Posted;
    for (size_t Index = 0; Index < 3; Index++) {
      EFI_IP4_CONFIG_DATA ChildConfig = Config;
      ChildConfig.DefaultProtocol = Takes[Index] ? 17 : 6;
      ASSERT_EQ(Children[Index]->Configure(Children[Index], nullptr), EFI_SUCCESS);
      ASSERT_EQ(Children[Index]->Configure(Children[Index], &ChildConfig), EFI_SUCCESS);
      Posted.push_back(NewToken());
      ASSERT_EQ(Children[Index]->Receive(Children[Index], &Posted.back()->Token), EFI_SUCCESS);
    }
    Ip4Spec S;
    S.Payload = Pattern(300, Seed++);
    InjectIp(S);
    Run(3);
    for (size_t Index = 0; Index < 3; Index++) {
      if (!Takes[Index]) {
        EXPECT_EQ(Posted[Index]->Signals, 0) << "child " << Index;
        continue;
      }
      ASSERT_EQ(Posted[Index]->Signals, 1) << "child " << Index;
      EFI_IP4_RECEIVE_DATA *Rx = Posted[Index]->Token.Packet.RxData;
      EXPECT_EQ(Data(Rx), S.Payload) << "child " << Index;
      EXPECT_EQ(Ip4AddressToHost(Rx->Header->SourceAddress), kPeer);
      EXPECT_EQ(Rx->Header->TotalLength, SwapBytes16(320));
    }
    EXPECT_EQ(RxBuffersHeld(), 1u);
    for (size_t Index = 0; Index < 3; Index++) {
      if (Takes[Index]) {
        Recycle(Posted[Index]);
      }
    }
    EXPECT_EQ(RxBuffersHeld(), 0u);
    for (size_t Index = 0; Index < 3; Index++) {
      if (!Takes[Index]) {
        ASSERT_EQ(Children[Index]->Cancel(Children[Index], &Posted[Index]->Token), EFI_SUCCESS);
      }
    }
  }
}

// An upper layer that signals a recycle event twice must not free a later
// datagram, its own or another child's.
TEST_F(ReceiveTest, StaleRecycleSignalFreesNothingElse) {
  // The second child takes another protocol, so that each datagram is held
  // by one child only.
  EFI_IP4_PROTOCOL *Second = nullptr;
  NewChild(Controller, &Second);
  EFI_IP4_CONFIG_DATA SecondConfig = Config;
  SecondConfig.DefaultProtocol = 6;
  ASSERT_EQ(Second->Configure(Second, &SecondConfig), EFI_SUCCESS);
  Ip4Spec S;
  S.Payload = Pattern(200);
  TestToken *First = ReceiveOne();
  InjectIp(S);
  Run(3);
  ASSERT_EQ(First->Signals, 1);
  EFI_EVENT Stale = First->Token.Packet.RxData->RecycleSignal;
  gBS->SignalEvent(Stale);
  EXPECT_EQ(RxBuffersHeld(), 0u);

  for (EFI_IP4_PROTOCOL *Receiver : {Child, Second}) {
    TestToken *Later = NewToken();
    ASSERT_EQ(Receiver->Receive(Receiver, &Later->Token), EFI_SUCCESS);
    S.Protocol = Receiver == Child ? 17 : 6;
    S.Payload = Pattern(200, static_cast<UINT8>(Receiver == Child ? 5 : 9));
    InjectIp(S);
    Run(3);
    ASSERT_EQ(Later->Signals, 1);
    gBS->SignalEvent(Stale);
    Run(1);
    EXPECT_EQ(RxBuffersHeld(), 1u) << "the later datagram is still held";
    EXPECT_EQ(Data(Later->Token.Packet.RxData), S.Payload);
    Recycle(Later);
    EXPECT_EQ(RxBuffersHeld(), 0u);
  }
}

TEST_F(ReceiveTest, DeliveredDataOutlivesItsChild) {
  TestToken *T = ReceiveOne();
  Ip4Spec S;
  S.Payload = Pattern(64);
  InjectIp(S);
  InjectIp(S);  // a second one stays queued
  Run(3);
  ASSERT_EQ(T->Signals, 1);
  ASSERT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, ChildHandle), EFI_SUCCESS);
  EXPECT_EQ(RxBuffersHeld(), 1u);
  Recycle(T);
  EXPECT_EQ(RxBuffersHeld(), 0u);
}

// The child goes away from the completion of one of its receive tokens.
// With one datagram the other token completes once, aborted; with three,
// two complete with data before either completion runs, the third is
// released with the child, and both deliveries stay the caller's until
// recycled.
TEST_F(ReceiveTest, ChildDestroyedFromItsReceiveCompletion) {
  // The fixture's child would keep copies of its own.
  ASSERT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, ChildHandle), EFI_SUCCESS);
  for (int Datagrams : {1, 3}) {
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    EFI_HANDLE Handle = NewChild(Controller, &Ip4);
    ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    TestToken *A = NewToken();
    TestToken *B = NewToken();
    ASSERT_EQ(Ip4->Receive(Ip4, &A->Token), EFI_SUCCESS);
    ASSERT_EQ(Ip4->Receive(Ip4, &B->Token), EFI_SUCCESS);
    EFI_STATUS Destroyed = EFI_NOT_READY;
    A->OnSignal = [&] { Destroyed = Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, Handle); };
    Ip4Spec S;
    S.Payload = Pattern(64);
    for (int I = 0; I < Datagrams; I++) InjectIp(S);
    Run(3);
    EXPECT_EQ(Destroyed, EFI_SUCCESS) << Datagrams;
    ASSERT_EQ(A->Signals, 1) << Datagrams;
    ASSERT_EQ(B->Signals, 1) << Datagrams;
    EXPECT_EQ(A->Token.Status, EFI_SUCCESS) << Datagrams;
    EXPECT_EQ(Data(A->Token.Packet.RxData), S.Payload) << Datagrams;
    if (Datagrams == 1) {
      EXPECT_EQ(B->Token.Status, EFI_ABORTED);
      EXPECT_EQ(B->Token.Packet.RxData, nullptr);
    } else {
      EXPECT_EQ(B->Token.Status, EFI_SUCCESS);
      EXPECT_EQ(Data(B->Token.Packet.RxData), S.Payload);
    }
    Run(5);
    EXPECT_EQ(A->Signals + B->Signals, 2) << Datagrams;
    // The third datagram, still queued, went with the child.
    EXPECT_EQ(RxBuffersHeld(), Datagrams == 1 ? 1u : 2u) << Datagrams;
    Recycle(A);
    if (Datagrams != 1) Recycle(B);
    EXPECT_EQ(RxBuffersHeld(), 0u) << Datagrams;
  }
}

// Poll moves frames itself: without the clock moving, a datagram reaches
// the posted receive and a sent datagram's token completes, each once.
TEST_F(ReceiveTest, PollDeliversAndCompletesWithoutTimers) {
  TestToken *Rx = ReceiveOne();
  Ip4Spec S;
  S.Payload = Pattern(200);
  InjectIp(S);
  EXPECT_EQ(Rx->Signals, 0);
  ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
  ASSERT_EQ(Rx->Signals, 1);
  EXPECT_EQ(Data(Rx->Token.Packet.RxData), S.Payload);

  std::vector<UINT8> Bytes = Pattern(2000);
  EFI_IP4_TRANSMIT_DATA TxData{};
  TxData.DestinationAddress = Ip4AddressFromHost(Ip(192, 168, 1, 255));
  TxData.TotalDataLength = static_cast<UINT32>(Bytes.size());
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0].FragmentBuffer = Bytes.data();
  TxData.FragmentTable[0].FragmentLength = TxData.TotalDataLength;
  TestToken *Tx = NewToken();
  Tx->Token.Packet.TxData = &TxData;
  Wire->TakeSent();
  ASSERT_EQ(Child->Transmit(Child, &Tx->Token), EFI_SUCCESS);
  EXPECT_EQ(SentIpv4().size(), 2u);
  // MNP may complete a frame as soon as the NIC has taken its copy.
  EXPECT_LE(Tx->Signals, 1);
  ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
  EXPECT_EQ(Tx->Signals, 1);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Child->Poll(Child), EFI_SUCCESS);
  Run(5);
  EXPECT_EQ(Rx->Signals, 1);
  EXPECT_EQ(Tx->Signals, 1);
  Recycle(Rx);
}

TEST_F(ReceiveTest, RawChildGetsTheHeaderOnlyWithOptions) {
  Config.RawData = TRUE;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Ip4Spec S;
  S.Payload = Pattern(50);
  TestToken *Plain = ReceiveOne();
  InjectIp(S);
  Run(3);
  ASSERT_EQ(Plain->Signals, 1);
  EXPECT_EQ(Data(Plain->Token.Packet.RxData), S.Payload);
  EXPECT_EQ(Plain->Token.Packet.RxData->Header, nullptr);
  Recycle(Plain);

  S.Options = {7, 7, 4, 0, 0, 0, 0, 0};
  TestToken *WithOptions = ReceiveOne();
  InjectIp(S);
  Run(3);
  ASSERT_EQ(WithOptions->Signals, 1);
  std::vector<UINT8> Got = Data(WithOptions->Token.Packet.RxData);
  ASSERT_EQ(Got.size(), 28u + 50u);
  EXPECT_EQ(Got[0], 0x47);
  EXPECT_EQ(RefChecksum(Got.data(), 28), 0) << "a valid header in network order";
  EXPECT_EQ(std::vector<UINT8>(Got.begin() + 20, Got.begin() + 28), S.Options);
  EXPECT_EQ(std::vector<UINT8>(Got.begin() + 28, Got.end()), S.Payload);
  Recycle(WithOptions);
}

TEST_F(ReceiveTest, JoinedGroupsOnly) {
  EFI_IPv4_ADDRESS Group = Ip4AddressFromHost(Ip(239, 1, 1, 1));
  ASSERT_EQ(Child->Groups(Child, TRUE, &Group), EFI_SUCCESS);
  const HostMac GroupMac = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01};
  TestToken *T = ReceiveOne();
  Ip4Spec S;
  S.Dst = Ip(239, 1, 1, 2);
  S.Payload = Pattern(30);
  InjectIp(S, HostMac{0x01, 0x00, 0x5E, 0x01, 0x01, 0x02});
  S.Dst = Ip(239, 1, 1, 1);
  InjectIp(S, GroupMac);
  Run(3);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(Ip4AddressToHost(T->Token.Packet.RxData->Header->DestinationAddress), Ip(239, 1, 1, 1));
  Recycle(T);
}

// A raw child's copy has the header in front: its ICMP check must read
// past it, and unknown ICMP types must not index the class table.
TEST_F(ReceiveTest, IcmpFilterReadsWithinTheMessage) {
  EXPECT_EQ(IcmpClassOf(16), IcmpClass::Query);
  EXPECT_EQ(IcmpClassOf(17), IcmpClass::Invalid);
  EXPECT_EQ(IcmpClassOf(255), IcmpClass::Invalid);

  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(Child);
  Instance->ConfigData.AcceptIcmpErrors = TRUE;
  auto Check = [&](std::vector<UINT8> Message, UINT32 Offset) {
    std::vector<UINT8> Bytes(Offset, 0x45);
    Bytes.insert(Bytes.end(), Message.begin(), Message.end());
    PACKET_BUF *P = PacketBufAllocate(static_cast<UINT32>(Bytes.size()));
    UINT8 *D = PacketBufExtend(P, static_cast<UINT32>(Bytes.size()), PACKET_BUF_TAIL);
    std::copy(Bytes.begin(), Bytes.end(), D);
    Ip4GetClip(P)->CastType = CAST_LOCAL_HOST;
    EFI_IP4_HEADER Head{};
    Head.Protocol = IP4_PROTO_ICMP;
    BOOLEAN Ok = InstanceAcceptable(Instance, &Head, P, Offset);
    PacketBufRelease(P);
    return Ok != FALSE;
  };
  std::vector<UINT8> Unreachable(28, 0);
  Unreachable[0] = 3;
  Unreachable[8 + 9] = 17;  // about a UDP datagram
  EXPECT_TRUE(Check(Unreachable, 0));
  EXPECT_TRUE(Check(Unreachable, 24));
  EXPECT_FALSE(Check(std::vector<UINT8>(Unreachable.begin(), Unreachable.begin() + 20), 0)) << "too short";
  std::vector<UINT8> Odd(28, 0);
  Odd[0] = 200;
  EXPECT_FALSE(Check(Odd, 0));
  EXPECT_FALSE(Check({3, 0, 0}, 0));
  Instance->ConfigData.AcceptIcmpErrors = FALSE;
  EXPECT_FALSE(Check(Unreachable, 0));
}

}  // namespace
