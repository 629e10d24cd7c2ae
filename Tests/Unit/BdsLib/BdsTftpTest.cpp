// The TFTP row over the network drivers on the simulated NIC: DHCP or
// static addresses, the size query, the buffer that grows once, the
// progress texts, the failures with their messages, and that every load
// leaves no child or page behind but the image's (and the drivers, once
// unloaded, no pool).
#include "Tests/Unit/HostStorage/HostStorageFixture.h"

#include "Library/BdsLib/BdsInternal.h"
#include "NetStack/Host/NetStackHost.h"
#include "Platform/Host/Network/HostNetwork.h"
#include "Platform/Host/Storage/HostStorageInternal.h"
#include "Tests/Unit/Common/TestFrames.h"

#include <Library/BdsLib.h>
#include <Library/DevicePathLib.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Ip4.h>
#include <Protocol/Udp4.h>

#include <optional>

namespace {

const HostMac kStation = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
const HostMac kServerMac = {0x02, 0x00, 0x00, 0x00, 0x10, 0x99};
constexpr UINT32 kServerIp = 0xc6120001;  // 198.18.0.1
constexpr UINT32 kLeaseIp = 0xc6120064;   // 198.18.0.100
constexpr UINT16 kServerTid = 5000;

HostFrame Ether(const HostMac &Dst, UINT16 Type, const std::vector<UINT8> &Payload) {
  return EtherFrame(Dst, kServerMac, Type, Payload);
}

HostFrame Udp(UINT32 Dst, UINT16 SrcPort, UINT16 DstPort, const std::vector<UINT8> &Payload) {
  return UdpFrame(kStation, kServerMac, kServerIp, SrcPort, Dst, DstPort, Payload);
}

// DHCP and TFTP (with ARP for its address) on the far side of the wire.
// The size the server reports is the file's, none, or a chosen one; it
// agrees to the block and window sizes asked (block sizes up to what its
// link carries), or ignores every option as an old server does.
struct FakeBootServer {
  static constexpr UINT64 kLargestBlock = 1468;
  std::map<std::string, std::vector<UINT8>> Files;
  enum class Size { Exact, None, Fixed } Report = Size::Exact;
  UINT64 FixedSize = 0;
  std::string FixedText;  // a reported value that is not a UINT64
  bool IgnoresOptions = false;
  bool DhcpSilent = false;
  std::vector<std::vector<UINT8>> DhcpSeen;
  // Each read request: the file name and the names of the options asked.
  std::vector<std::string> Requests;

  std::string Name;
  UINT64 BlkSize = 512;
  UINT64 Window = 1;
  UINT64 WindowEnd = 0;  // the last block sent
  UINT16 ClientPort = 0;
  UINT32 Client = kLeaseIp;

  void Send(MemoryWire &W, const std::vector<UINT8> &P) { W.Inject(Udp(Client, kServerTid, ClientPort, P)); }

  // The blocks after Acked, as many as the window holds and the file has.
  void SendWindow(MemoryWire &W, UINT64 Acked) {
    const auto &F = Files[Name];
    for (UINT64 Block = Acked + 1; Block <= Acked + Window; ++Block) {
      UINT64 Off = std::min<UINT64>((Block - 1) * BlkSize, F.size());
      UINT64 Len = std::min<UINT64>(BlkSize, F.size() - Off);
      WindowEnd = Block;
      std::vector<UINT8> P = {0, 3, static_cast<UINT8>(Block >> 8), static_cast<UINT8>(Block)};
      P.insert(P.end(), F.begin() + static_cast<long>(Off), F.begin() + static_cast<long>(Off + Len));
      Send(W, P);
      if (Len < BlkSize) break;
    }
  }

  void Dhcp(MemoryWire &W, const std::vector<UINT8> &Req) {
    DhcpSeen.push_back(Req);
    if (DhcpSilent || Req.size() < 243) return;
    UINT8 Type = 0;
    for (size_t I = 240; I + 1 < Req.size() && Req[I] != 255; I += Req[I] == 0 ? 1 : 2u + Req[I + 1])
      if (Req[I] == 53) Type = Req[I + 2];
    std::vector<UINT8> M(240, 0);
    M[0] = 2, M[1] = 1, M[2] = 6;
    std::copy(Req.begin() + 4, Req.begin() + 8, M.begin() + 4);
    M[16] = 198, M[17] = 18, M[18] = 0, M[19] = 100;
    std::copy(Req.begin() + 28, Req.begin() + 44, M.begin() + 28);
    M[236] = 99, M[237] = 130, M[238] = 83, M[239] = 99;
    std::vector<UINT8> Opts = {53,  1,    static_cast<UINT8>(Type == 1 ? 2 : 5),
                               54,  4,    198,
                               18,  0,    1,
                               51,  4,    0,
                               0,   0x0e, 0x10,
                               1,   4,    255,
                               255, 255,  0,
                               3,   4,    198,
                               18,  0,    1,
                               255};
    M.insert(M.end(), Opts.begin(), Opts.end());
    W.Inject(Udp(0xffffffff, 67, 68, M));
  }

  void Handle(MemoryWire &W, const HostFrame &F) {
    if (F.size() >= 42 && F[12] == 0x08 && F[13] == 0x06 && F[21] == 1) {
      if (!(F[38] == 198 && F[39] == 18 && F[40] == 0 && F[41] == 1)) return;
      std::vector<UINT8> Reply = {0, 1, 8, 0, 6, 4, 0, 2};
      Reply.insert(Reply.end(), kServerMac.begin(), kServerMac.end());
      Reply.insert(Reply.end(), F.begin() + 38, F.begin() + 42);
      Reply.insert(Reply.end(), F.begin() + 22, F.begin() + 32);
      W.Inject(Ether(kStation, 0x0806, Reply));
      return;
    }
    if (F.size() < 42 || F[12] != 0x08 || F[13] != 0x00 || F[23] != 17) return;
    size_t UdpAt = 14 + (F[14] & 0x0f) * 4u;
    UINT16 SrcPort = static_cast<UINT16>(F[UdpAt] << 8 | F[UdpAt + 1]);
    UINT16 DstPort = static_cast<UINT16>(F[UdpAt + 2] << 8 | F[UdpAt + 3]);
    std::vector<UINT8> P(F.begin() + static_cast<long>(UdpAt + 8), F.end());
    if (DstPort == 67) return Dhcp(W, P);
    if (P.size() < 4) return;
    UINT16 Op = static_cast<UINT16>(P[0] << 8 | P[1]);
    if (DstPort == 69 && Op == 1) {
      ClientPort = SrcPort;
      Client = static_cast<UINT32>(F[26] << 24 | F[27] << 16 | F[28] << 8 | F[29]);
      std::vector<std::string> Parts = TftpRequestFields(P);
      Name = Parts[0];
      std::map<std::string, std::string> Asked;
      std::string Seen = Name;
      for (size_t I = 2; I + 1 < Parts.size(); I += 2) {
        Asked[Parts[I]] = Parts[I + 1];
        Seen += " " + Parts[I];
      }
      Requests.push_back(Seen);
      if (!Files.count(Name)) {
        Send(W, {0, 5, 0, 1, 'n', 'o', 0});
        return;
      }
      BlkSize = 512;
      Window = 1;
      WindowEnd = 0;
      std::vector<UINT8> Oack = {0, 6};
      auto Put = [&Oack](const std::string &Key, const std::string &Value) {
        Oack.insert(Oack.end(), Key.begin(), Key.end());
        Oack.push_back(0);
        Oack.insert(Oack.end(), Value.begin(), Value.end());
        Oack.push_back(0);
      };
      if (!IgnoresOptions) {
        if (Asked.count("blksize")) {
          BlkSize = std::min<UINT64>(std::stoull(Asked["blksize"]), kLargestBlock);
          Put("blksize", std::to_string(BlkSize));
        }
        if (Asked.count("windowsize")) {
          Window = std::stoull(Asked["windowsize"]);
          Put("windowsize", Asked["windowsize"]);
        }
        if (Asked.count("tsize") && Report != Size::None) {
          std::string Value = std::to_string(Report == Size::Exact ? Files[Name].size() : FixedSize);
          if (Report == Size::Fixed && !FixedText.empty()) Value = FixedText;
          Put("tsize", Value);
        }
      }
      // Options agreed wait for the client's acknowledgement of block 0.
      if (Oack.size() > 2)
        Send(W, Oack);
      else
        SendWindow(W, 0);
      return;
    }
    if (DstPort != kServerTid || Op != 4) return;
    UINT16 Acked = static_cast<UINT16>(P[2] << 8 | P[3]);
    if (Acked != static_cast<UINT16>(WindowEnd) || WindowEnd * BlkSize > Files[Name].size()) return;
    SendWindow(W, WindowEnd);
  }
};

std::vector<UINT8> Ipv4Node(bool Static) {
  IPv4_DEVICE_PATH Node{};
  Node.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {sizeof(Node), 0}};
  Node.RemoteIpAddress = {{198, 18, 0, 1}};
  Node.Protocol = 17;
  Node.StaticIpAddress = Static;
  if (Static) {
    Node.LocalIpAddress = {{198, 18, 0, 100}};
    Node.SubnetMask = {{255, 255, 255, 0}};
  }
  const auto *B = reinterpret_cast<const UINT8 *>(&Node);
  return std::vector<UINT8>(B, B + sizeof(Node));
}

std::vector<UINT8> FileNode(const std::u16string &Name) {
  std::vector<UINT8> Node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  for (char16_t C : Name) Node.insert(Node.end(), {static_cast<UINT8>(C), static_cast<UINT8>(C >> 8)});
  Node.insert(Node.end(), {0, 0});
  Node[2] = static_cast<UINT8>(Node.size());
  return Node;
}

size_t Count(const std::string &Text, const std::string &What) {
  size_t N = 0;
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + What.size())) ++N;
  return N;
}

const std::string kBar53(53, '\b');
const std::string kBack10(10, '\b');

class BdsTftpTest : public HostStorageTest {
 protected:
  void SetUp() override {
    HostStorageTest::SetUp();
    Wire = std::make_shared<MemoryWire>(kStation);
    ASSERT_EQ(HostNetworkAddController(Wire, &Controller), EFI_SUCCESS);
    ASSERT_EQ(NetStackHostLoad(NetStackHostAll, &Images), EFI_SUCCESS);
    ASSERT_EQ(NetStackHostConnect(Controller), EFI_SUCCESS);

    Wire->OnSend = [this](const HostFrame &F) { Server.Handle(*Wire, F); };
    ControllerPath = HostDevicePathBytes(DevicePathFromHandle(Controller));
  }
  void TearDown() override {
    EXPECT_EQ(NetStackHostUnload(&Images), EFI_SUCCESS);
    HostNetworkRemoveAll();
    HostStorageTest::TearDown();
  }

  std::vector<UINT8> PathTo(const std::u16string &Name, bool Static = true) {
    return HostAppendNode(HostAppendNode(ControllerPath, Ipv4Node(Static)), FileNode(Name));
  }

  static UINTN Children(const EFI_GUID &Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles) == EFI_SUCCESS)
      gBS->FreePool(Handles);
    return Count;
  }

  struct Result {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Image;
    std::vector<UINT8> Bytes;
    std::string Console;
  };

  // Loads; checks that only the image's pages stay and no child does; frees
  // the image. The drivers' caches (ARP, receive buffers) stay between
  // loads, so pool is counted once, when the test ends and the drivers go.
  Result Load(std::vector<UINT8> Path, EFI_ALLOCATE_TYPE Type = AllocateAnyPages, EFI_PHYSICAL_ADDRESS Address = 0) {
    HostConsoleTextClear();
    UINT64 PagesBefore = CodePages();
    UINTN UdpBefore = Children(gEfiUdp4ProtocolGuid);
    UINTN IpBefore = Children(gEfiIp4ProtocolGuid);
    Result R = {EFI_SUCCESS, Address, {}, {}};
    UINTN Size = 0;
    R.Status = LoadFileByDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Type, &R.Image, &Size);
    R.Console = HostConsoleText();
    if (EFI_ERROR(R.Status)) {
      EXPECT_EQ(CodePages(), PagesBefore);
      EXPECT_EQ(R.Image, 0u) << "a failed download reports no address";
    } else {
      EXPECT_EQ(CodePages(), PagesBefore + EFI_SIZE_TO_PAGES(Size)) << "pages beyond the file stayed";
      R.Bytes = Memory(R.Image, Size);
      if (Size != 0) {
        EXPECT_EQ(gBS->FreePages(R.Image, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
      }
    }
    EXPECT_EQ(Children(gEfiMtftp4ProtocolGuid), 0u);
    EXPECT_EQ(Children(gEfiDhcp4ProtocolGuid), 0u);
    // The children's children too: a DHCP4 or MTFTP4 child takes its UDP4
    // child, and that one its IPv4 child, along.
    EXPECT_EQ(Children(gEfiUdp4ProtocolGuid), UdpBefore);
    EXPECT_EQ(Children(gEfiIp4ProtocolGuid), IpBefore);
    return R;
  }

  std::shared_ptr<MemoryWire> Wire;
  EFI_HANDLE Controller = nullptr;
  std::vector<EFI_HANDLE> Images;
  std::vector<UINT8> ControllerPath;
  FakeBootServer Server;
};

TEST_F(BdsTftpTest, ReportedSizeGivesOneExactBufferAndABarThatEndsFull) {
  Server.Files["\\kernel"] = Pattern(100000, 3);
  Result R = Load(PathTo(u"\\kernel"));
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_EQ(R.Bytes, Pattern(100000, 3));
  EXPECT_TRUE(Server.DhcpSeen.empty()) << "a static address needs no DHCP";
  EXPECT_EQ(Server.Requests, (std::vector<std::string>{"\\kernel tsize", "\\kernel blksize windowsize"}));
  std::string Empty = "[" + std::string(40, ' ') + "]";
  std::string Full = "[" + std::string(39, '=') + ">]";
  EXPECT_EQ(R.Console.find("Downloading the file <\\kernel> from the TFTP server\r\n" + Empty + "       0 Kb" + kBar53),
            0u)
      << R.Console;
  // 2500 bytes a cell and 1468 a packet: each cell is drawn once.
  EXPECT_EQ(Count(R.Console, kBar53), 40u);
  EXPECT_NE(R.Console.find(kBar53 + "[>" + std::string(39, ' ') + "]       2 Kb"), std::string::npos);
  EXPECT_NE(R.Console.find(kBar53 + Full + "      97 Kb\r\n"), std::string::npos) << R.Console;
  EXPECT_EQ(Count(R.Console, "Downloading failed"), 0u);
}

TEST_F(BdsTftpTest, DhcpLeaseConfiguresTheTransferAndIsStoppedAfterwards) {
  Server.Files["\\initrd"] = Pattern(3000, 5);
  Result R = Load(PathTo(u"\\initrd", false));
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_EQ(R.Bytes, Pattern(3000, 5));
  ASSERT_GE(Server.DhcpSeen.size(), 2u);
  // The parameter request list asks for the mask and the router only.
  const std::vector<UINT8> &Discover = Server.DhcpSeen[0];
  std::vector<UINT8> List;
  for (size_t I = 240; I + 1 < Discover.size() && Discover[I] != 255; I += Discover[I] == 0 ? 1 : 2u + Discover[I + 1])
    if (Discover[I] == 55)
      List.assign(Discover.begin() + static_cast<long>(I + 2),
                  Discover.begin() + static_cast<long>(I + 2 + Discover[I + 1]));
  EXPECT_EQ(List, (std::vector<UINT8>{1, 3}));
  EXPECT_EQ(Server.Client, kLeaseIp);
  // A second load runs DHCP again: the first one's child was stopped and gone.
  size_t Before = Server.DhcpSeen.size();
  EXPECT_EQ(Load(PathTo(u"\\initrd", false)).Status, EFI_SUCCESS);
  EXPECT_GT(Server.DhcpSeen.size(), Before);
}

TEST_F(BdsTftpTest, WithoutAReportedSizeTheCounterRunsInOneLargestBuffer) {
  struct Case {
    const char *Name;
    FakeBootServer::Size Report;
    bool IgnoresOptions;
  };
  // The last one also reads in 512-byte lock-step: the server refuses the
  // block and window sizes the driver asks.
  for (const Case &C :
       {Case{"no tsize", FakeBootServer::Size::None, false}, Case{"tsize 0", FakeBootServer::Size::Fixed, false},
        Case{"no options", FakeBootServer::Size::Exact, true}}) {
    SCOPED_TRACE(C.Name);
    Server.Report = C.Report;
    Server.FixedSize = 0;
    Server.IgnoresOptions = C.IgnoresOptions;
    Server.Files["\\Image"] = Pattern(200000, 9);
    Result R = Load(PathTo(u"\\Image"));
    ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
    EXPECT_EQ(R.Bytes, Pattern(200000, 9));
    EXPECT_EQ(
        R.Console.find("Downloading the file <\\Image> from the TFTP server\r\n    0 Kb" + kBack10 + "     50 Kb"), 0u)
        << R.Console;
    EXPECT_EQ(Count(R.Console, kBack10), 3u);
    EXPECT_NE(R.Console.find(kBack10 + "    150 Kb\r\n"), std::string::npos);
    EXPECT_EQ(Count(R.Console, "["), 0u);
  }
}

TEST_F(BdsTftpTest, ASizeReportedTooSmallTakesASecondReadOfTheLargestBuffer) {
  Server.Report = FakeBootServer::Size::Fixed;
  Server.FixedSize = 1000;
  Server.Files["\\dtb"] = Pattern(3000, 1);
  Result R = Load(PathTo(u"\\dtb"));
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_EQ(R.Bytes, Pattern(3000, 1));
  EXPECT_EQ(Count(R.Console, "Downloading the file <\\dtb> from the TFTP server\r\n"), 2u);
  EXPECT_EQ(Count(R.Console, "Downloading failed, file larger than expected.\r\n"), 1u);
  EXPECT_EQ(Server.Requests.size(), 3u);
}

// Current kernels are larger than the largest buffer the loader guesses:
// with their size reported they come in one read of that size.
TEST_F(BdsTftpTest, AReportedSizeAboveTheLargestBufferIsFetchedWhole) {
  Server.Files["\\Image"] = Pattern(2 * TFTP_MAX_BUFFER + 12345, 4);
  Result R = Load(PathTo(u"\\Image"));
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console.substr(R.Console.size() - 200);
  EXPECT_EQ(R.Bytes, Server.Files["\\Image"]);
  EXPECT_EQ(Count(R.Console, "Downloading the file <\\Image> from the TFTP server\r\n"), 1u);
  EXPECT_EQ(Count(R.Console, "file larger than expected"), 0u);
}

TEST_F(BdsTftpTest, FailuresPrintTheirMessageAndTheStatus) {
  Server.Files["\\kernel"] = Pattern(5000, 2);
  Server.Files["\\large"] = Pattern(TFTP_MAX_BUFFER + 5000, 3);
  EFI_PHYSICAL_ADDRESS Busy = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Busy), EFI_SUCCESS);
  struct Case {
    const char *Name;
    std::function<void()> Arrange;
    std::vector<UINT8> Path;
    EFI_ALLOCATE_TYPE Type;
    EFI_PHYSICAL_ADDRESS Address;
    EFI_STATUS Status;
    std::string Message;  // before "Failed to download the file - Error="
  };
  auto Reset = [this] {
    Server.Report = FakeBootServer::Size::Exact;
    Server.DhcpSilent = false;
    Server.FixedText.clear();
  };
  const Case Cases[] = {
      {"missing file", Reset, PathTo(u"\\missing"), AllocateAnyPages, 0, EFI_TFTP_ERROR, "TFTP server\r\n\r\n"},
      // A reported size above the largest buffer gets one read, of that
      // size; a file that outgrows it gets no second one.
      {"file outgrows a size above the limit",
       [this] {
         Server.Report = FakeBootServer::Size::Fixed;
         Server.FixedSize = TFTP_MAX_BUFFER + 1ull;
       },
       PathTo(u"\\large"), AllocateAnyPages, 0, EFI_BUFFER_TOO_SMALL,
       " Kb\r\nDownloading failed, file larger than expected.\r\n"},
      {"the largest 64-bit size", [this] { Server.FixedText = "18446744073709551600"; }, PathTo(u"\\kernel"),
       AllocateAnyPages, 0, EFI_OUT_OF_RESOURCES, "Failed to allocate space for image\r\n"},
      {"no DHCP answer",
       [this, Reset] {
         Reset();
         Server.DhcpSilent = true;
       },
       PathTo(u"\\kernel", false), AllocateAnyPages, 0, EFI_TIMEOUT, "DHCP configuration failed\r\n"},
      {"pages taken", Reset, PathTo(u"\\kernel"), AllocateAddress, Busy, EFI_NOT_FOUND,
       "Failed to allocate space for image\r\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Arrange();
    Result R = Load(C.Path, C.Type, C.Address);
    EXPECT_EQ(R.Status, C.Status);
    std::string Tail = C.Message + "Failed to download the file - Error=";
    EXPECT_NE(R.Console.find(Tail), std::string::npos) << R.Console;
    EXPECT_EQ(R.Console.substr(R.Console.size() - 2), "\r\n");
  }
  EXPECT_NE(Load(PathTo(u"\\missing")).Console.find("Error=TFTP Error\r\n"), std::string::npos);
  gBS->FreePages(Busy, 1);
}

TEST_F(BdsTftpTest, ProgressIgnoresShortAndOtherPacketsAndKeepsTheBarInItsCells) {
  TFTP_PROGRESS Progress = {1000, 0, 0};
  EFI_MTFTP4_TOKEN Token{};
  Token.Context = &Progress;
  std::vector<UINT8> Data(4 + 512, 0);
  Data[1] = EFI_MTFTP4_OPCODE_DATA;
  auto Feed = [&](std::vector<UINT8> P, UINT16 Length) {
    return TftpProgress(nullptr, &Token, Length, reinterpret_cast<EFI_MTFTP4_PACKET *>(P.data()));
  };
  HostConsoleTextClear();
  EXPECT_EQ(Feed(Data, 3), EFI_SUCCESS);  // shorter than a data header
  std::vector<UINT8> Oack = {0, EFI_MTFTP4_OPCODE_OACK, 'x', 0};
  EXPECT_EQ(Feed(Oack, 4), EFI_SUCCESS);
  EXPECT_EQ(Progress.DownloadedBytes, 0u);
  EXPECT_EQ(HostConsoleText(), "");
  // Three packets of a file said to be 1000 bytes: the bar is full after
  // the second and stays within its 40 cells.
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Feed(Data, static_cast<UINT16>(Data.size())), EFI_SUCCESS);
  EXPECT_EQ(Progress.DownloadedBytes, 1536u);
  std::string Text = HostConsoleText();
  EXPECT_EQ(Count(Text, kBar53), 2u);
  EXPECT_TRUE(Text.ends_with(kBar53 + "[" + std::string(39, '=') + ">]       1 Kb")) << Text;
}

}  // namespace
