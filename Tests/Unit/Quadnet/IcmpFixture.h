// ICMP messages built as a peer would send them, replies read back, and
// transmits from a child, for the ICMP and IPsec tests.
#pragma once

#include <map>
#include <memory>

#include "DatapathFixture.h"

// Builds ICMP messages byte by byte, puts them on the wire inside IPv4 datagrams and reads back
// what the driver sends. Multi-byte fields are written high byte first, as on the network. SetUp
// hooks the wire's send callback, so ARP requests for addresses in Neighbours are answered as the
// driver sends them. Transmit tokens, descriptors and buffers are kept in Txs to the end of the
// case, because they point at each other.
inline void Put16(std::vector<UINT8> &B, size_t Offset, UINT32 Value) {
  B[Offset] = static_cast<UINT8>(Value >> 8);
  B[Offset + 1] = static_cast<UINT8>(Value);
}

// Reads the high byte first. The caller makes sure that Offset + 1 lies inside the buffer.
inline UINT16 Get16(const std::vector<UINT8> &B, size_t Offset) {
  return static_cast<UINT16>(B[Offset] << 8 | B[Offset + 1]);
}

// Type, code, the 32-bit field and the data, with a correct checksum unless
// told otherwise.
inline std::vector<UINT8> IcmpMessage(UINT8 Type, UINT8 Code, UINT32 Fourth, const std::vector<UINT8> &Data,
                                      bool ZeroChecksum = false) {
  std::vector<UINT8> M(8, 0);
  M[0] = Type;
  M[1] = Code;
  // The field is split into two halves: 0x00050006 becomes 00 05 at offset 4 and 00 06 at offset
  // 6. Put16 drops the bits above 16.
  Put16(M, 4, Fourth >> 16);
  Put16(M, 6, Fourth);
  M.insert(M.end(), Data.begin(), Data.end());
  // Comes last, because the sum covers the whole message and has to be taken while its own field
  // is still 0.
  if (!ZeroChecksum) Put16(M, 2, RefChecksum(M.data(), M.size()));
  return M;
}

// Identifier and sequence share the 32-bit field: 0xBEEF and 1 give 0xBEEF0001.
inline std::vector<UINT8> EchoRequest(UINT16 Id, UINT16 Seq, const std::vector<UINT8> &Data, UINT8 Code = 0) {
  return IcmpMessage(8, Code, static_cast<UINT32>(Id) << 16 | Seq, Data);
}

// An error about a datagram Src -> Dst of Protocol: its header and 8 bytes.
inline std::vector<UINT8> IcmpError(UINT8 Type, UINT8 Code, UINT32 Fourth, UINT32 Src, UINT32 Dst,
                                    UINT8 Protocol = 17) {
  // Src and Dst belong to the quoted datagram, so for an error about something the station sent,
  // Src is the station. With 20 bytes of header and 8 of data the message is 8 + 28 = 36 bytes
  // long.
  Ip4Spec Inner;
  Inner.Src = Src;
  Inner.Dst = Dst;
  Inner.Protocol = Protocol;
  Inner.Payload = Pattern(8, 0x40);
  return IcmpMessage(Type, Code, Fourth, Ip4Datagram(Inner));
}

class IcmpDatapathTest : public DatapathTest {
 protected:
  void SetUp() override {
    DatapathTest::SetUp();
    Wire->OnSend = [this](const HostFrame &F) { AnswerArpFor(F); };
  }

  // Neighbours that answer ARP, each with its own MAC.
  std::map<UINT32, HostMac> Neighbours = {{kPeer, kQuadnetPeerMac}};

  void AnswerArpFor(const HostFrame &F) {
    // Lets through only ARP requests: 42 bytes are the Ethernet header of 14 plus the ARP body of
    // 28, the type is 0x0806, and byte 21 is the low byte of the operation, 1 for a request.
    if (F.size() < 42 || F[12] != 0x08 || F[13] != 0x06 || F[21] != 1) return;
    UINT32 Target = static_cast<UINT32>(F[38]) << 24 | F[39] << 16 | F[40] << 8 | F[41];
    auto It = Neighbours.find(Target);
    // An address not listed stays silent, so datagrams to it never get a MAC.
    if (It == Neighbours.end()) return;
    std::vector<UINT8> A = {0, 1, 8, 0, 6, 4, 0, 2};
    A.insert(A.end(), It->second.begin(), It->second.end());
    for (int S = 24; S >= 0; S -= 8) A.push_back(static_cast<UINT8>(Target >> S));
    // Bytes 22 to 31 of the request are the asker's MAC and IPv4 address; they become the target
    // fields of the reply.
    A.insert(A.end(), F.begin() + 22, F.begin() + 32);
    Wire->Inject(EtherFrame(kQuadnetMac, It->second, 0x0806, A));
  }

  void InjectIcmp(const std::vector<UINT8> &Message, UINT32 Src = kPeer, UINT32 Dst = kStation,
                  std::vector<UINT8> Options = {}, const HostMac &DstMac = kQuadnetMac) {
    Ip4Spec S;
    S.Src = Src;
    S.Dst = Dst;
    S.Protocol = 1;
    S.Options = std::move(Options);
    S.Payload = Message;
    InjectIp(S, DstMac);
  }

  // Sends an ICMP message as fragments of at most Per payload bytes.
  void InjectIcmpFragments(const std::vector<UINT8> &Message, size_t Per, UINT16 Id = 0x4242) {
    for (size_t Offset = 0; Offset < Message.size(); Offset += Per) {
      Ip4Spec S;
      S.Protocol = 1;
      S.Id = Id;
      size_t Len = std::min(Per, Message.size() - Offset);
      // The offset counts units of 8 bytes, so Per must be a multiple of 8. 0x2000 marks that more
      // fragments follow: with Per 1480, the second of several carries 0x2000 | 185.
      S.Fragment = static_cast<UINT16>(Offset / 8 | (Offset + Len < Message.size() ? 0x2000 : 0));
      S.Payload.assign(Message.begin() + static_cast<long>(Offset), Message.begin() + static_cast<long>(Offset + Len));
      InjectIp(S);
    }
  }

  // The ICMP datagrams sent, each put back together from its fragments.
  struct SentDatagram {
    SentIp4 First;
    std::vector<UINT8> Payload;
    size_t Fragments = 0;
  };
  // Groups fragments by identification and returns the datagrams in the order their first fragment
  // was seen. Two datagrams with the same identification would be merged into one.
  std::vector<SentDatagram> SentIcmp() {
    std::map<UINT16, SentDatagram> ById;
    std::vector<UINT16> Order;
    for (const SentIp4 &F : SentIpv4()) {
      if (F.Protocol != 1) continue;
      EXPECT_TRUE(F.ChecksumOk);
      auto [It, New] = ById.try_emplace(F.Id);
      if (New) Order.push_back(F.Id);
      SentDatagram &D = It->second;
      size_t Offset = (F.Fragment & 0x1FFF) * 8u;
      if (Offset == 0) D.First = F;
      // Grows the buffer and never shrinks it, so fragments may come in any order. A missing one
      // leaves zeros, which the callers' payload checks would catch.
      if (D.Payload.size() < Offset + F.Payload.size()) D.Payload.resize(Offset + F.Payload.size());
      std::copy(F.Payload.begin(), F.Payload.end(), D.Payload.begin() + static_cast<long>(Offset));
      D.Fragments++;
    }
    std::vector<SentDatagram> Out;
    for (UINT16 Id : Order) Out.push_back(ById[Id]);
    return Out;
  }

  // A transmit from a child over one buffer the test keeps.
  struct Tx {
    TestToken *T = nullptr;
    std::vector<UINT8> Bytes;
    EFI_IP4_TRANSMIT_DATA Data{};
  };
  // Each Tx lives on the heap, so growth of Txs moves only the pointers and the addresses stored
  // in the token stay valid.
  Tx &NewTx(UINT32 Dst, std::vector<UINT8> Bytes) {
    auto X = std::make_unique<Tx>();
    X->T = NewToken();
    // Moved in before its data pointer is taken below, so that the fragment table refers to the
    // buffer that is kept.
    X->Bytes = std::move(Bytes);
    X->Data.DestinationAddress = Ip4AddressFromHost(Dst);
    X->Data.TotalDataLength = static_cast<UINT32>(X->Bytes.size());
    X->Data.FragmentCount = 1;
    X->Data.FragmentTable[0].FragmentBuffer = X->Bytes.data();
    X->Data.FragmentTable[0].FragmentLength = X->Data.TotalDataLength;
    X->T->Token.Packet.TxData = &X->Data;
    Txs.push_back(std::move(X));
    return *Txs.back();
  }
  EFI_STATUS Send(EFI_IP4_PROTOCOL *From, Tx &X) { return From->Transmit(From, &X.T->Token); }

  // A further child on the station's address.
  EFI_IP4_PROTOCOL *NewStationChild(UINT8 Protocol, bool AcceptIcmpErrors, bool AnyProtocol = false) {
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    NewChild(Controller, &Ip4);
    EFI_IP4_CONFIG_DATA C = OwnAddress(kStation, kMask, Protocol);
    C.AcceptIcmpErrors = AcceptIcmpErrors ? TRUE : FALSE;
    C.AcceptAnyProtocol = AnyProtocol ? TRUE : FALSE;
    EXPECT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
    return Ip4;
  }

  // A token serves one delivery. Once signalled, a new one has to be posted; one never signalled
  // is still held by the child and is cancelled by the case.
  TestToken *PostReceive(EFI_IP4_PROTOCOL *Ip4) {
    TestToken *T = NewToken();
    EXPECT_EQ(Ip4->Receive(Ip4, &T->Token), EFI_SUCCESS);
    return T;
  }

  // Destroyed with the fixture object, after TearDown has unloaded the driver that may still hold
  // these buffers.
  std::vector<std::unique_ptr<Tx>> Txs;
};
