/*
 * Runs the TFTP client protocol against a scripted server that lives on the other end of an
 * in-memory wire. Each frame the client sends goes through the wire's send hook into the server,
 * which answers by injecting ARP replies, option acknowledgements, data blocks or errors back into
 * the same wire. The server keeps the state of one transfer at a time, and a new read request
 * overwrites it. Tests shape its behaviour through public fields before a read, then compare the
 * token, the bytes received, the server's counters and a log filled by the packet callback.
 * Counters and log add up over several reads within a test unless the test resets them.
 */
#include "NetFixture.h"

#include <map>
#include <string>

namespace {

constexpr UINT32 kServerIp = 0xc6120001;   // 198.18.0.1
constexpr UINT32 kStationIp = 0xc6120064;  // 198.18.0.100
// Requests arrive at port 69, but every answer leaves from this port, and later client packets
// count only when addressed to it.
constexpr UINT16 kServerTid = 5000;

// A TFTP server (with ARP for its address) on the far side of the wire.
struct FakeTftpServer {
  std::map<std::string, std::vector<UINT8>> Files;
  bool Silent = false;
  bool IgnoreOptions = false;
  // Zero drops nothing, because data blocks are numbered from 1. The drop happens once per server
  // object: a new request does not rearm it.
  UINT64 DropBlockOnce = 0;  // drop the first sending of this block
  int Requests = 0, DataSent = 0, ErrorsSeen = 0;
  std::map<std::string, std::string> RequestedOptions;

  std::string Name;
  UINT16 BlockSize = 512;
  // Full block count, not cut to 16 bits, so file offsets stay right after the number on the wire
  // has wrapped.
  UINT64 LastBlock = 0;
  UINT16 ClientPort = 0;
  bool Dropped = false;

  // Goes to the port learned from the latest read request, so a request must have been handled
  // first.
  void Send(MemoryWire &W, std::vector<UINT8> P) {
    W.Inject(UdpFrame(kStationMac, kPeerMac, kServerIp, kServerTid, kStationIp, ClientPort, P));
  }

  // Sends one block cut from the current file. With 1300 bytes and 512-byte blocks, block 3 starts
  // at 1024 and carries 276 bytes. With 2048 bytes and 1024-byte blocks, block 3 starts at the end
  // and carries none, which is how a file of an exact multiple is ended.
  void SendData(MemoryWire &W, UINT64 Block) {
    const auto &F = Files[Name];
    UINT64 Off = (Block - 1) * BlockSize;
    size_t Len = Off >= F.size() ? 0 : std::min<size_t>(BlockSize, F.size() - Off);
    // Recorded even when the block is then dropped: the client's repeated ACK of the block before
    // it is recognised by this value.
    LastBlock = Block;
    if (Block == DropBlockOnce && !Dropped) {
      Dropped = true;
      return;
    }
    // Only the low 16 bits of the block number travel, so block 65536 goes out as 0.
    std::vector<UINT8> P = {0, 3, static_cast<UINT8>(Block >> 8), static_cast<UINT8>(Block)};
    P.insert(P.end(), F.begin() + static_cast<long>(std::min<UINT64>(Off, F.size())),
             F.begin() + static_cast<long>(std::min<UINT64>(Off, F.size()) + Len));
    ++DataSent;
    Send(W, P);
  }

  void Handle(MemoryWire &W, const HostFrame &F) {
    // An ARP request: 14 bytes of Ethernet header plus 28 of ARP, with operation 1 in the low byte
    // at offset 21.
    if (F.size() >= 42 && F[12] == 0x08 && F[13] == 0x06 && F[21] == 1) {
      UINT8 Reply[28] = {0, 1, 8, 0, 6, 4, 0, 2};
      std::memcpy(Reply + 8, kPeerMac.data(), 6);
      std::memcpy(Reply + 14, &F[38], 4);  // the address asked about
      // Ten bytes in one copy: the asker's MAC and IPv4 address become the target fields of the
      // reply.
      std::memcpy(Reply + 18, &F[22], 10);
      if (F[38] == 198 && F[39] == 18 && F[40] == 0 && F[41] == 1)
        W.Inject(EtherFrame(kStationMac, kPeerMac, 0x0806, std::vector<UINT8>(Reply, Reply + 28)));
      return;
    }
    TestUdp U = ParseUdp(F);
    // Silence covers TFTP only. ARP was answered above, so a client facing a silent server can
    // still resolve its address and send requests.
    if (!U.Valid || Silent) return;
    const std::vector<UINT8> &P = U.Payload;
    UINT16 Op = static_cast<UINT16>(P[0] << 8 | P[1]);
    if (U.DstPort == 69 && Op == 1) {
      ++Requests;
      ClientPort = U.SrcPort;
      std::vector<std::string> Parts = TftpRequestFields(P);
      Name = Parts[0];
      // Back to the TFTP default for each request, so a size negotiated earlier does not carry
      // over.
      BlockSize = 512;
      RequestedOptions.clear();
      if (!Files.count(Name)) {
        // An ERROR packet: opcode 5, code 1, then the text with its closing NUL.
        std::vector<UINT8> E = {0, 5, 0, 1};
        for (char C : std::string("File not found")) E.push_back(static_cast<UINT8>(C));
        E.push_back(0);
        Send(W, E);
        return;
      }
      std::vector<UINT8> Oack = {0, 6};
      // Fields 0 and 1 are the file name and the transfer mode; name and value pairs follow from
      // index 2. Options are echoed with the value asked for, except tsize, which gets the real
      // file size.
      for (size_t I = 2; I + 1 < Parts.size(); I += 2) {
        RequestedOptions[Parts[I]] = Parts[I + 1];
        std::string Value = Parts[I + 1];
        if (Parts[I] == "tsize") Value = std::to_string(Files[Name].size());
        if (Parts[I] == "blksize") BlockSize = static_cast<UINT16>(std::stoi(Value));
        for (char C : Parts[I]) Oack.push_back(static_cast<UINT8>(C));
        Oack.push_back(0);
        for (char C : Value) Oack.push_back(static_cast<UINT8>(C));
        Oack.push_back(0);
      }
      // More than the two opcode bytes means at least one option was echoed. LastBlock 0 makes the
      // client's ACK of block 0 match below, and that ACK brings out block 1.
      if (Oack.size() > 2 && !IgnoreOptions) {
        LastBlock = 0;
        Send(W, Oack);
      } else {
        // The loop above may have taken over a requested blksize; without an OACK the client has
        // not been told of it, so data goes out in 512-byte blocks.
        BlockSize = 512;
        SendData(W, 1);
      }
      return;
    }
    if (U.DstPort != kServerTid) return;
    if (Op == 5) {
      ++ErrorsSeen;
      return;
    }
    if (Op == 4) {
      UINT16 Acked = static_cast<UINT16>(P[2] << 8 | P[3]);
      // An ACK one behind is a repeat. If block 4 was dropped, LastBlock is 4 and a second ACK of
      // 3 sends block 4 again. The test for zero keeps LastBlock - 1 from wrapping while the OACK
      // is still unanswered.
      if (LastBlock > 0 && Acked == static_cast<UINT16>(LastBlock - 1)) {
        SendData(W, LastBlock);  // the client is still waiting for it
        return;
      }
      if (Acked != static_cast<UINT16>(LastBlock)) return;
      // True once a block shorter than BlockSize has gone out. For 1300 bytes, 3 * 512 = 1536 is
      // past the end. For 2048 bytes in blocks of 1024, 2 * 1024 is not greater, so an empty block
      // 3 still follows.
      if (LastBlock * BlockSize > Files[Name].size()) return;  // the final ACK
      SendData(W, LastBlock + 1);
    }
  }
};

// The added I >> 8 keeps the bytes from repeating every 256: offsets 0, 256 and 512 hold 0, 1 and
// 2. Without it all full 512-byte blocks would be equal, and a swapped or repeated block would go
// unnoticed.
std::vector<UINT8> Pattern(size_t N) {
  std::vector<UINT8> V(N);
  for (size_t I = 0; I < N; ++I) V[I] = static_cast<UINT8>(I * 7 + (I >> 8));
  return V;
}

struct PacketLog {
  std::vector<UINT16> Ops;
  std::vector<UINT16> Lengths;
};

// Packet callback; the token's Context must point to a PacketLog. The opcode is put together from
// bytes because it is in network order. Returning EFI_SUCCESS lets the transfer go on.
EFI_STATUS EFIAPI LogPacket(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Len, EFI_MTFTP4_PACKET *Packet) {
  auto *Log = static_cast<PacketLog *>(Token->Context);
  auto *P = reinterpret_cast<UINT8 *>(Packet);
  Log->Ops.push_back(static_cast<UINT16>(P[0] << 8 | P[1]));
  Log->Lengths.push_back(Len);
  return EFI_SUCCESS;
}

class HostMtftp4Test : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    Wire->OnSend = [this](const HostFrame &F) { Server.Handle(*Wire, F); };
    Tftp = CreateChild<EFI_MTFTP4_PROTOCOL>(gEfiMtftp4ServiceBindingProtocolGuid, gEfiMtftp4ProtocolGuid, &Child);
    EFI_MTFTP4_CONFIG_DATA C{};
    C.StationIp = {{198, 18, 0, 100}};
    C.SubnetMask = {{255, 255, 255, 0}};
    C.ServerIp = {{198, 18, 0, 1}};
    // Three tries of one second each: the timeout test counts on both numbers.
    C.TryCount = 3;
    C.TimeoutValue = 1;
    ASSERT_EQ(Tftp->Configure(Tftp, &C), EFI_SUCCESS);
  }

  // The token only borrows the name, buffer and options, so they must outlive the read and the
  // vector must not be resized meanwhile. With no Event set, ReadFile blocks until the transfer
  // ends. BufferSize is capacity going in and file size coming out, so each read gets a new token.
  EFI_MTFTP4_TOKEN ReadToken(const char *Name, std::vector<UINT8> &Buffer, EFI_MTFTP4_OPTION *Options = nullptr,
                             UINT32 Count = 0) {
    EFI_MTFTP4_TOKEN T{};
    T.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>(Name));
    T.OptionCount = Count;
    T.OptionList = Options;
    T.BufferSize = Buffer.size();
    T.Buffer = Buffer.data();
    T.Context = &Log;
    T.CheckPacket = LogPacket;
    return T;
  }

  FakeTftpServer Server;
  PacketLog Log;
  EFI_MTFTP4_PROTOCOL *Tftp = nullptr;
  EFI_HANDLE Child = nullptr;
  // Array sizes include the closing NUL. A tsize of "0" in a read request asks the server to fill
  // in the size.
  UINT8 Tsize[6] = "tsize", Zero[2] = "0", Blksize[8] = "blksize", Size1024[5] = "1024";
};

TEST_F(HostMtftp4Test, ReadFileDeliversTheFileByteExact) {
  struct Case {
    const char *Name;
    size_t Size;
    bool Options;
  } Cases[] = {{"short", 3000, true}, {"multiple", 2048, true}, {"empty", 0, true}, {"plain", 1300, false}};
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Server.Files[K.Name] = Pattern(K.Size);
    Log = {};
    EFI_MTFTP4_OPTION Options[2] = {{Tsize, Zero}, {Blksize, Size1024}};
    // Larger than every case's file, so the byte just behind the data exists and must still hold
    // the filler.
    std::vector<UINT8> Buffer(8192, 0xee);
    EFI_MTFTP4_TOKEN T = ReadToken(K.Name, Buffer, K.Options ? Options : nullptr, K.Options ? 2 : 0);
    ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
    EXPECT_EQ(T.Status, EFI_SUCCESS);
    ASSERT_EQ(T.BufferSize, K.Size);
    EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + static_cast<long>(K.Size), Server.Files[K.Name].begin()));
    EXPECT_EQ(Buffer[K.Size], 0xee);
    size_t Block = K.Options ? 1024 : 512;
    // The division plus one counts the short or empty last block: 3000 / 1024 + 1 = 3, 2048 / 1024
    // + 1 = 3, and the empty file gives 1. The log holds one more entry when an OACK came first.
    size_t DataPackets = K.Size / Block + 1;
    ASSERT_EQ(Log.Ops.size(), DataPackets + (K.Options ? 1 : 0));
    if (K.Options) {
      EXPECT_EQ(Log.Ops.front(), EFI_MTFTP4_OPCODE_OACK);
    }
    EXPECT_EQ(Log.Ops.back(), EFI_MTFTP4_OPCODE_DATA);
    // Four header bytes plus the remainder: 956 for 3000 bytes in blocks of 1024, and just 4 for
    // 2048.
    EXPECT_EQ(Log.Lengths.back(), 4 + K.Size % Block);
    if (K.Options) {
      EXPECT_EQ(Server.RequestedOptions["blksize"], "1024");
    }
  }
}

// The file has 524388 bytes, which makes 65549 blocks of 8. Block 65536 is numbered 0 on the wire,
// and the last one, with 4 bytes, is numbered 13.
TEST_F(HostMtftp4Test, BlockNumbersWrapOnLongTransfers) {
  // More than 65535 blocks of the smallest size.
  Server.Files["long"] = Pattern(65536 * 8 + 100);
  UINT8 Size8[2] = "8";
  EFI_MTFTP4_OPTION Options[1] = {{Blksize, Size8}};
  std::vector<UINT8> Buffer(Server.Files["long"].size());
  EFI_MTFTP4_TOKEN T = ReadToken("long", Buffer, Options, 1);
  T.CheckPacket = nullptr;
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  EXPECT_EQ(T.BufferSize, Buffer.size());
  EXPECT_EQ(Buffer, Server.Files["long"]);
}

TEST_F(HostMtftp4Test, TooSmallBufferEndsTheTransferAtTheServer) {
  Server.Files["big"] = Pattern(3000);
  // Three blocks of 512 fit in 2000 bytes; the fourth would reach 2048.
  std::vector<UINT8> Buffer(2000);
  // Without tsize the overflow shows on the data.
  EFI_MTFTP4_TOKEN T = ReadToken("big", Buffer);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Server.ErrorsSeen, 1);
  // With tsize the server's answer settles it before any data, and tells the size.
  EFI_MTFTP4_OPTION Options[1] = {{Tsize, Zero}};
  // Built anew so that BufferSize states the capacity of 2000 again, whatever the first read left
  // there.
  T = ReadToken("big", Buffer, Options, 1);
  Server.DataSent = 0;
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(T.BufferSize, 3000u);
  EXPECT_EQ(Server.DataSent, 0);
  EXPECT_EQ(Server.ErrorsSeen, 2);
}

TEST_F(HostMtftp4Test, MissingFileGivesTheServersError) {
  std::vector<UINT8> Buffer(100);
  EFI_MTFTP4_TOKEN T = ReadToken("nothing", Buffer);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_TFTP_ERROR);
  // The server's ERROR packet passes through the packet callback too, not just data and OACK.
  ASSERT_EQ(Log.Ops.size(), 1u);
  EXPECT_EQ(Log.Ops[0], EFI_MTFTP4_OPCODE_ERROR);

  EFI_MTFTP4_OPTION Options[1] = {{Tsize, Zero}};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(Tftp->GetInfo(Tftp, nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("nothing")), nullptr, 1, Options,
                          &Length, &Packet),
            EFI_TFTP_ERROR);
  ASSERT_NE(Packet, nullptr);
  auto *P = reinterpret_cast<UINT8 *>(Packet);
  // Bytes 2 and 3 hold the error code, high byte first; the text starts at byte 4.
  EXPECT_EQ(P[3], EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND);
  EXPECT_STREQ(reinterpret_cast<char *>(P + 4), "File not found");
  Bs->FreePool(Packet);
}

TEST_F(HostMtftp4Test, GetInfoReportsTheSizeAndParseOptionsSplitsIt) {
  Server.Files["kernel"] = Pattern(123456);
  EFI_MTFTP4_OPTION Options[1] = {{Tsize, Zero}};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(Tftp->GetInfo(Tftp, nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("kernel")), nullptr, 1, Options,
                          &Length, &Packet),
            EFI_SUCCESS);
  EXPECT_EQ(Server.ErrorsSeen, 1);  // the transfer was ended after the answer
  EXPECT_EQ(Server.DataSent, 0);
  UINT16 InfoPort = Server.ClientPort;
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  // The answer is 15 bytes: 2 of opcode, 6 for "tsize" and 7 for "123456", NULs included. One byte
  // less therefore loses the closing NUL of the value.
  ASSERT_EQ(Tftp->ParseOptions(Tftp, Length, Packet, &Count, &List), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].OptionStr), "tsize");
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].ValueStr), "123456");
  Bs->FreePool(List);
  // An option string cut off by the packet's end is a protocol error.
  EXPECT_EQ(Tftp->ParseOptions(Tftp, Length - 1, Packet, &Count, nullptr), EFI_PROTOCOL_ERROR);
  Bs->FreePool(Packet);

  // The read that follows asks from a fresh port: a late packet of the
  // ended transfer, aimed at the old one, is not taken for its answer.
  Wire->Inject(UdpFrame(kStationMac, kPeerMac, kServerIp, 4999, kStationIp, InfoPort,
                        {0, 6, 't', 's', 'i', 'z', 'e', 0, '1', 0}));
  std::vector<UINT8> Buffer(200000);
  EFI_MTFTP4_TOKEN T = ReadToken("kernel", Buffer);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  EXPECT_NE(Server.ClientPort, InfoPort);
  EXPECT_EQ(T.BufferSize, 123456u);

  // A server that ignores options answers with data: no size to report.
  Server.IgnoreOptions = true;
  EXPECT_EQ(Tftp->GetInfo(Tftp, nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("kernel")), nullptr, 1, Options,
                          &Length, &Packet),
            EFI_PROTOCOL_ERROR);
}

TEST_F(HostMtftp4Test, LostPacketsAreRetriedAndSilenceTimesOut) {
  Server.Files["f"] = Pattern(5000);
  // The 5000 bytes take 10 blocks, so the loss falls in mid-transfer. The server resends only on a
  // repeated ACK of block 3, which the client has to send after its timeout.
  Server.DropBlockOnce = 4;
  std::vector<UINT8> Buffer(8000);
  EFI_MTFTP4_TOKEN T = ReadToken("f", Buffer);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  EXPECT_EQ(T.BufferSize, 5000u);
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 5000, Server.Files["f"].begin()));

  // Silent server: TryCount 3 requests one second apart, then EFI_TIMEOUT.
  Server.Silent = true;
  // Discards the frames of the first transfer, whose own request would otherwise be counted below.
  Wire->TakeSent();
  UINT64 Before = HostClockNow();
  T = ReadToken("f", Buffer);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_TIMEOUT);
  // The clock counts in units of 100 ns, so this is three seconds.
  EXPECT_GE(HostClockNow() - Before, 30000000u);
  size_t Rrqs = 0;
  for (const HostFrame &F : Wire->TakeSent()) {
    TestUdp U = ParseUdp(F);
    if (U.Valid && U.DstPort == 69) ++Rrqs;
  }
  EXPECT_EQ(Rrqs, 3u);
}

TEST_F(HostMtftp4Test, AsynchronousReadSignalsOnceAndStateErrors) {
  Server.Files["a"] = Pattern(700);
  std::vector<UINT8> Buffer(1000);
  EFI_MTFTP4_TOKEN T = ReadToken("a", Buffer);
  SignalCounter Done;
  // With an event set, ReadFile returns at once and the transfer goes on in Run. The token has to
  // stay untouched until the event has fired.
  T.Event = NewEvent(&Done, TPL_CALLBACK);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  EFI_MTFTP4_TOKEN Second = ReadToken("a", Buffer);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &Second), EFI_ACCESS_DENIED);
  EFI_MTFTP4_CONFIG_DATA Mode{};
  EXPECT_EQ(Tftp->Configure(Tftp, &Mode), EFI_ACCESS_DENIED);
  Run(50);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.BufferSize, 700u);

  UINT8 Bogus[7] = "bogus";
  EFI_MTFTP4_OPTION Unknown[1] = {{Bogus, Zero}};
  T = ReadToken("a", Buffer, Unknown, 1);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_UNSUPPORTED);
  // Configuring with null resets the instance, so the next read finds it unconfigured.
  ASSERT_EQ(Tftp->Configure(Tftp, nullptr), EFI_SUCCESS);
  T = ReadToken("a", Buffer);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_NOT_STARTED);
}

TEST_F(HostMtftp4Test, StrayPacketsFromAnotherPortAreToldOff) {
  Server.Files["s"] = Pattern(2000);
  Server.DropBlockOnce = 2;  // the transfer waits for a retry after block 1
  std::vector<UINT8> Buffer(4000);
  EFI_MTFTP4_TOKEN T = ReadToken("s", Buffer);
  SignalCounter Done;
  T.Event = NewEvent(&Done, TPL_CALLBACK);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  // Long enough for block 1 and its ACK, far below the one-second timeout, so block 2 is still
  // missing.
  Run(5);
  ASSERT_EQ(Done.Count, 0);
  Wire->TakeSent();
  // Block 2 is just the block the client waits for; only the source port, 4998 instead of 5000,
  // gives it away.
  Wire->Inject(UdpFrame(kStationMac, kPeerMac, kServerIp, 4998, kStationIp, Server.ClientPort, {0, 3, 0, 2, 'x'}));
  Run(1);
  bool Told = false;
  for (const HostFrame &F : Wire->TakeSent()) {
    TestUdp U = ParseUdp(F);
    // Opcode 5 is ERROR, and code 5 means unknown transfer ID. It must go to the stray port; sent
    // to the server's own port it would end the real transfer.
    Told |= U.Valid && U.DstPort == 4998 && U.Payload.size() >= 4 && U.Payload[1] == 5 && U.Payload[3] == 5;
  }
  EXPECT_TRUE(Told);
  // The stray block was not taken; the real one arrives after the retry.
  Run(1500);
  // The run above lasts 1.5 seconds, past the one-second timeout that makes the client ask for
  // block 2 again.
  EXPECT_EQ(Done.Count, 1);
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 2000, Server.Files["s"].begin()));
}

}  // namespace
