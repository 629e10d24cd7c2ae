// The MTFTP4 driver on UDP4 over the IPv4 driver, against a TFTP server
// scripted here: options agreed in full, in part or not at all, a server
// that stalls, repeated blocks, an answer from a foreign port, the size
// ahead of a read, and a buffer too small.
#include "UpperFixture.h"

#include <list>
#include <map>
#include <string>

namespace {

constexpr UINT16 kTransferPort = 3001;

struct TftpServer {
  // What the server agrees to: the options it echoes in its OACK.
  bool SendOack = true;
  bool EchoBlkSize = true;
  bool EchoWindow = true;
  bool EchoTSize = true;
  bool Silent = false;
  bool Missing = false;  // answers every request with "File not found"
  bool DuplicateBlocks = false;
  bool ForeignPortFirst = false;
  std::vector<UINT8> File;
  // Learned from the request.
  UINT16 ClientPort = 0;
  std::map<std::string, std::string> Asked;
  UINT32 BlkSize = 512, Window = 1;
  int Requests = 0;
  std::vector<UINT16> Acks;
  UINT64 Acked = 0;  // the last block acknowledged, its number unwrapped
  int ErrorsSeen = 0;
  int ForeignErrors = 0;
};

class Mtftp4Test : public UpperTest {
 protected:
  std::vector<EFI_IMAGE_ENTRY_POINT> UpperDrivers() const override { return {Mtftp4DriverEntryPoint}; }

  void SetUp() override {
    UpperTest::SetUp();
    OnFrame = [this](const HostFrame &F) { Serve(F); };
    OpenChild();
  }
  // A configured child of the driver on the fixture's link.
  void OpenChild() {
    Tftp = NewChild<EFI_MTFTP4_PROTOCOL>(gEfiMtftp4ServiceBindingProtocolGuid, gEfiMtftp4ProtocolGuid, &Handle);
    ASSERT_NE(Tftp, nullptr);
    EFI_MTFTP4_CONFIG_DATA C{};
    C.StationIp = Addr(kStation);
    C.SubnetMask = Addr(kMask);
    C.ServerIp = Addr(kPeer);
    C.TryCount = 3;
    C.TimeoutValue = 1;
    ASSERT_EQ(Tftp->Configure(Tftp, &C), EFI_SUCCESS);
  }
  void TearDown() override {
    if (Handle != nullptr) {
      EXPECT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Handle), EFI_SUCCESS);
    }
    OnFrame = nullptr;
    UpperTest::TearDown();
  }

  void Send(const std::vector<UINT8> &P, UINT16 From = kTransferPort) {
    Wire->Inject(UdpFrame(kStationMac, kPeerMac, kPeer, From, kStation, S.ClientPort, P));
  }
  void SendBlock(UINT32 Block) {
    size_t Off = size_t(Block - 1) * S.BlkSize;
    if (Off > S.File.size()) return;
    size_t Len = std::min<size_t>(S.BlkSize, S.File.size() - Off);
    std::vector<UINT8> P = {0, 3, UINT8(Block >> 8), UINT8(Block)};
    P.insert(P.end(), S.File.begin() + long(Off), S.File.begin() + long(Off + Len));
    Send(P);
    if (S.DuplicateBlocks) Send(P);
  }
  void SendWindowAfter(UINT32 Acked) {
    UINT32 Blocks = UINT32(S.File.size() / S.BlkSize + 1);
    for (UINT32 B = Acked + 1; B <= std::min(Acked + S.Window, Blocks); B++) SendBlock(B);
  }
  void Serve(const HostFrame &F) {
    TestUdp U = ParseUdp(F);
    if (!U.Valid || U.Payload.size() < 4) return;
    UINT16 Op = UINT16(U.Payload[0] << 8 | U.Payload[1]);
    if (Op == 1 && U.DstPort == 69) {
      S.Requests++;
      if (S.Silent) return;
      S.ClientPort = U.SrcPort;
      if (S.Missing) {
        std::vector<UINT8> Error = {0, 5, 0, 1};
        const std::string Text = "File not found";
        Error.insert(Error.end(), Text.begin(), Text.end());
        Error.push_back(0);
        Send(Error);
        return;
      }
      std::vector<std::string> Fields = TftpRequestFields(U.Payload);
      S.Asked.clear();
      for (size_t I = 2; I + 1 < Fields.size(); I += 2) S.Asked[Fields[I]] = Fields[I + 1];
      std::vector<UINT8> Oack = {0, 6};
      auto Put = [&Oack](const std::string &K, const std::string &V) {
        Oack.insert(Oack.end(), K.begin(), K.end());
        Oack.push_back(0);
        Oack.insert(Oack.end(), V.begin(), V.end());
        Oack.push_back(0);
      };
      S.BlkSize = 512, S.Window = 1, S.Acked = 0;
      if (S.EchoBlkSize && S.Asked.count("blksize"))
        Put("blksize", S.Asked["blksize"]), S.BlkSize = std::stoul(S.Asked["blksize"]);
      if (S.EchoWindow && S.Asked.count("windowsize"))
        Put("windowsize", S.Asked["windowsize"]), S.Window = std::stoul(S.Asked["windowsize"]);
      if (S.EchoTSize && S.Asked.count("tsize")) Put("tsize", std::to_string(S.File.size()));
      if (S.SendOack && Oack.size() > 2) {
        Send(Oack);
        // A stray host's block 1 from another port, after the transfer's port is known.
        if (S.ForeignPortFirst) Send({0, 3, 0, 1, 0xEE, 0xEE}, 4444);
      } else {
        S.BlkSize = 512, S.Window = 1;
        SendWindowAfter(0);
      }
    } else if (Op == 4 && U.SrcPort == S.ClientPort && U.DstPort == kTransferPort) {
      UINT16 Block = UINT16(U.Payload[2] << 8 | U.Payload[3]);
      S.Acks.push_back(Block);
      S.Acked += UINT16(Block - UINT16(S.Acked));
      if (!S.Silent) SendWindowAfter(UINT32(S.Acked));
    } else if (Op == 5) {
      S.ErrorsSeen++;
      if (U.DstPort == 4444) S.ForeignErrors++;
    }
  }

  static std::vector<UINT8> Pattern(size_t N) {
    std::vector<UINT8> D(N);
    for (size_t I = 0; I < N; I++) D[I] = UINT8(I * 31 + I / 251);
    return D;
  }

  // A read of the server's file into Buffer, with the caller's options.
  static EFI_MTFTP4_TOKEN ReadToken(std::vector<UINT8> &Buffer, EFI_MTFTP4_OPTION *Options = nullptr,
                                    UINT32 Count = 0) {
    static UINT8 Name[] = "kernel.img";
    EFI_MTFTP4_TOKEN T{};
    T.Filename = Name;
    T.BufferSize = Buffer.size();
    T.Buffer = Buffer.data();
    T.OptionCount = Count;
    T.OptionList = Options;
    return T;
  }

  EFI_STATUS Read(std::vector<UINT8> &Buffer, UINT64 *Size, EFI_MTFTP4_TOKEN *Out = nullptr) {
    EFI_MTFTP4_TOKEN T = ReadToken(Buffer);
    EFI_STATUS Status = Tftp->ReadFile(Tftp, &T);
    *Size = T.BufferSize;
    if (Out != nullptr) *Out = T;
    return Status;
  }

  EFI_HANDLE Handle = nullptr;
  EFI_MTFTP4_PROTOCOL *Tftp = nullptr;
  TftpServer S;
};

TEST_F(Mtftp4Test, ReadNegotiatesOrFallsBackToLockStep) {
  struct Case {
    const char *Name;
    bool Oack, BlkSize, Window;
    UINT32 ExpectBlkSize, ExpectWindow;
  } Cases[] = {
      {"block size and window agreed", true, true, true, 1468, 16},
      {"OACK with block size only", true, true, false, 1468, 1},
      {"server ignores options", false, false, false, 512, 1},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    S = TftpServer{};
    S.SendOack = K.Oack, S.EchoBlkSize = K.BlkSize, S.EchoWindow = K.Window;
    S.File = Pattern(100000);
    std::vector<UINT8> Buffer(200000);
    UINT64 Size = 0;
    ASSERT_EQ(Read(Buffer, &Size), EFI_SUCCESS);
    EXPECT_EQ(S.Asked["blksize"], "1468");
    EXPECT_EQ(S.Asked["windowsize"], "16");
    EXPECT_EQ(S.BlkSize, K.ExpectBlkSize);
    EXPECT_EQ(S.Window, K.ExpectWindow);
    ASSERT_EQ(Size, S.File.size());
    EXPECT_TRUE(std::equal(S.File.begin(), S.File.end(), Buffer.begin()));
    // One acknowledgement a window, and one for the last short block.
    UINT32 Blocks = UINT32(S.File.size() / K.ExpectBlkSize + 1);
    EXPECT_EQ(S.Acks.back(), Blocks);
    EXPECT_LE(S.Acks.size(), size_t(Blocks / K.ExpectWindow + 3));
  }
}

// More than 65535 blocks: the block number wraps to 0 and the data goes on
// in place (small blocks asked by the caller keep the file small).
TEST_F(Mtftp4Test, BlockNumbersWrapOnLongTransfers) {
  static UINT8 BlkSize[] = "blksize", Eight[] = "8", Window[] = "windowsize", Max[] = "64";
  EFI_MTFTP4_OPTION Options[] = {{BlkSize, Eight}, {Window, Max}};
  S.File = Pattern(8 * 70000 + 3);
  std::vector<UINT8> Buffer(S.File.size());
  EFI_MTFTP4_TOKEN T = ReadToken(Buffer, Options, 2);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  EXPECT_EQ(S.BlkSize, 8u);
  ASSERT_EQ(T.BufferSize, S.File.size());
  EXPECT_TRUE(Buffer == S.File);
  EXPECT_EQ(S.Acked, 70001u);
}

// Boot services as U-Boot gives them: a signal to an event whose own
// notification is running is dropped. Installed over the table's entries
// for one test and put back when it ends.
class DroppedSignalsInNotify {
 public:
  DroppedSignalsInNotify() : Create(gBS->CreateEvent), Signal(gBS->SignalEvent), Close(gBS->CloseEvent) {
    Self = this;
    gBS->CreateEvent = CreateShim;
    gBS->SignalEvent = SignalShim;
    gBS->CloseEvent = CloseShim;
  }
  ~DroppedSignalsInNotify() {
    gBS->CreateEvent = Create;
    gBS->SignalEvent = Signal;
    gBS->CloseEvent = Close;
    Self = nullptr;
  }
  int Dropped = 0;

 private:
  struct Wrapped {
    EFI_EVENT_NOTIFY Notify;
    VOID *Context;
    EFI_EVENT Event = nullptr;
    bool Running = false;
  };
  static EFI_STATUS EFIAPI CreateShim(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                      EFI_EVENT *Event) {
    if (Notify == nullptr || (Type & EVT_NOTIFY_SIGNAL) == 0) return Self->Create(Type, Tpl, Notify, Context, Event);
    Wrapped &W = Self->Events.emplace_back(Wrapped{Notify, Context});
    EFI_STATUS Status = Self->Create(Type, Tpl, Trampoline, &W, Event);
    if (!EFI_ERROR(Status)) W.Event = *Event;
    return Status;
  }
  static VOID EFIAPI Trampoline(EFI_EVENT Event, VOID *Context) {
    auto *W = static_cast<Wrapped *>(Context);
    W->Running = true;
    W->Notify(Event, W->Context);
    W->Running = false;
  }
  static EFI_STATUS EFIAPI SignalShim(EFI_EVENT Event) {
    for (Wrapped &W : Self->Events) {
      if (W.Event == Event && W.Running) {
        Self->Dropped++;
        return EFI_SUCCESS;
      }
    }
    return Self->Signal(Event);
  }
  static EFI_STATUS EFIAPI CloseShim(EFI_EVENT Event) {
    // A notification may close its own event: the record stays, unmatched.
    for (Wrapped &W : Self->Events) {
      if (W.Event == Event) W.Event = nullptr;
    }
    return Self->Close(Event);
  }
  static inline DroppedSignalsInNotify *Self = nullptr;
  EFI_CREATE_EVENT Create;
  EFI_SIGNAL_EVENT Signal;
  EFI_CLOSE_EVENT Close;
  std::list<Wrapped> Events;
};

// A window arrives at once, so datagrams wait below MTFTP4 and each receive
// posted again completes at once, inside the notification of the one
// before. On firmware that drops that signal the read still runs through.
TEST_F(Mtftp4Test, WindowReadsWhereSignalsInANotificationAreDropped) {
  ASSERT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Handle), EFI_SUCCESS);
  Handle = nullptr;
  DroppedSignalsInNotify Firmware;
  OpenChild();
  if (HasFatalFailure()) return;
  S.File = Pattern(100000);
  std::vector<UINT8> Buffer(200000);
  UINT64 Size = 0;
  ASSERT_EQ(Read(Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(S.Window, 16u);
  ASSERT_EQ(Size, S.File.size());
  EXPECT_TRUE(std::equal(S.File.begin(), S.File.end(), Buffer.begin()));
  EXPECT_GT(Firmware.Dropped, 0);
  // The child goes while the shim still stands: its events close through it.
  EXPECT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Handle), EFI_SUCCESS);
  Handle = nullptr;
}

// Counts the boot services that cost most on firmware whose pool is made
// of pages and whose events sit on one list (U-Boot). Installed over the
// table's entries for one test and put back when it ends.
class ServiceCallCounts {
 public:
  ServiceCallCounts()
      : Allocate(gBS->AllocatePool),
        Free(gBS->FreePool),
        Create(gBS->CreateEvent),
        Close(gBS->CloseEvent),
        Signal(gBS->SignalEvent),
        Raise(gBS->RaiseTPL),
        Restore(gBS->RestoreTPL) {
    Self = this;
    gBS->AllocatePool = [](EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
      Self->Counts[0]++;
      return Self->Allocate(Type, Size, Buffer);
    };
    gBS->FreePool = [](VOID *Buffer) {
      Self->Counts[1]++;
      return Self->Free(Buffer);
    };
    gBS->CreateEvent = [](UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event) {
      Self->Counts[2]++;
      return Self->Create(Type, Tpl, Notify, Context, Event);
    };
    gBS->CloseEvent = [](EFI_EVENT Event) {
      Self->Counts[3]++;
      return Self->Close(Event);
    };
    gBS->SignalEvent = [](EFI_EVENT Event) {
      Self->Counts[4]++;
      return Self->Signal(Event);
    };
    gBS->RaiseTPL = [](EFI_TPL Tpl) {
      Self->Counts[5]++;
      return Self->Raise(Tpl);
    };
    gBS->RestoreTPL = [](EFI_TPL Tpl) {
      Self->Counts[6]++;
      Self->Restore(Tpl);
    };
  }
  ~ServiceCallCounts() {
    gBS->AllocatePool = Allocate;
    gBS->FreePool = Free;
    gBS->CreateEvent = Create;
    gBS->CloseEvent = Close;
    gBS->SignalEvent = Signal;
    gBS->RaiseTPL = Raise;
    gBS->RestoreTPL = Restore;
    Self = nullptr;
  }
  // AllocatePool, FreePool, CreateEvent, CloseEvent, SignalEvent, RaiseTPL, RestoreTPL.
  UINT64 Counts[7] = {};

 private:
  static inline ServiceCallCounts *Self = nullptr;
  EFI_ALLOCATE_POOL Allocate;
  EFI_FREE_POOL Free;
  EFI_CREATE_EVENT Create;
  EFI_CLOSE_EVENT Close;
  EFI_SIGNAL_EVENT Signal;
  EFI_RAISE_TPL Raise;
  EFI_RESTORE_TPL Restore;
};

// Where the pool is made of pages and every restore walks the events
// (U-Boot), these calls are most of a block's cost: a block brings three
// recycle events (MNP's, IPv4's, UDP4's) and few pool blocks (its frame and
// its packet; the drivers' records are reused), and its acknowledgement
// reuses the records of the one before.
TEST_F(Mtftp4Test, BlocksTakeFewPoolBlocksEventsAndRestores) {
  struct Case {
    const char *Name;
    bool Window;
    double Pool, Events, Restores;
  } Cases[] = {
      {"window of 16", true, 2.6, 3.05, 1.0},
      {"lock-step", false, 3.6, 3.05, 2.0},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    S = TftpServer{};
    S.EchoWindow = K.Window;
    S.File = Pattern(1468 * 400);
    const double Blocks = 401;
    std::vector<UINT8> Buffer(S.File.size() + 1);
    UINT64 Size = 0;
    // A first read warms whatever the drivers keep for reuse.
    ASSERT_EQ(Read(Buffer, &Size), EFI_SUCCESS);
    ServiceCallCounts Calls;
    ASSERT_EQ(Read(Buffer, &Size), EFI_SUCCESS);
    ASSERT_EQ(Size, S.File.size());
    EXPECT_LE(Calls.Counts[0] / Blocks, K.Pool);
    EXPECT_EQ(Calls.Counts[0], Calls.Counts[1]) << "every block allocated is freed";
    EXPECT_LE(Calls.Counts[2] / Blocks, K.Events);
    EXPECT_EQ(Calls.Counts[2], Calls.Counts[3]) << "every event made is closed";
    EXPECT_LE(Calls.Counts[6] / Blocks, K.Restores);
  }
}

TEST_F(Mtftp4Test, RepeatedBlocksAndForeignPortsDoNotCorrupt) {
  S.DuplicateBlocks = true;
  S.ForeignPortFirst = true;
  S.EchoWindow = false;
  S.File = Pattern(20000);
  std::vector<UINT8> Buffer(20000);
  UINT64 Size = 0;
  ASSERT_EQ(Read(Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Buffer, S.File);
  EXPECT_EQ(S.ForeignErrors, 1) << "the stray port is told it is unknown";
  EXPECT_EQ(S.ErrorsSeen, 1) << "and the transfer itself is not ended";
}

TEST_F(Mtftp4Test, StallingServerIsRetriedThenTimesOut) {
  S.Silent = true;
  S.File = Pattern(10);
  std::vector<UINT8> Buffer(100);
  UINT64 Size = 0;
  int TimeoutCalls = 0;
  static int *Calls;
  Calls = &TimeoutCalls;
  static UINT8 Name[] = "kernel.img";
  EFI_MTFTP4_TOKEN T{};
  T.Filename = Name;
  T.BufferSize = Buffer.size();
  T.Buffer = Buffer.data();
  T.TimeoutCallback = [](EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *) -> EFI_STATUS {
    (*Calls)++;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_TIMEOUT);
  (void)Size;
  EXPECT_EQ(S.Requests, 3) << "TryCount requests in all";
  EXPECT_EQ(TimeoutCalls, 3);
}

TEST_F(Mtftp4Test, SizeAheadOfTheReadAndTooSmallBuffers) {
  S.File = Pattern(5000);
  static UINT8 Name[] = "kernel.img";
  static UINT8 TSize[] = "tsize";
  static UINT8 Zero[] = "0";
  EFI_MTFTP4_OPTION Opt = {TSize, Zero};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(Tftp->GetInfo(Tftp, nullptr, Name, nullptr, 1, &Opt, &Length, &Packet), EFI_SUCCESS);
  ASSERT_NE(Packet, nullptr);
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  ASSERT_EQ(Tftp->ParseOptions(Tftp, Length, Packet, &Count, &List), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].OptionStr), "tsize");
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].ValueStr), "5000");
  gBS->FreePool(List);
  gBS->FreePool(Packet);
  EXPECT_EQ(S.ErrorsSeen, 1) << "the transfer is ended after the OACK";

  // A reported size above the buffer ends the read before any data.
  std::vector<UINT8> Small(1000);
  UINT64 Size = 0;
  static UINT8 Octet[] = "octet";
  EFI_MTFTP4_TOKEN T{};
  T.Filename = Name;
  T.ModeStr = Octet;
  T.OptionCount = 1;
  T.OptionList = &Opt;
  T.BufferSize = Small.size();
  T.Buffer = Small.data();
  EXPECT_EQ(Tftp->ReadFile(Tftp, &T), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(T.BufferSize, 5000u);
  // Without a reported size it ends at the first block past the end.
  S.EchoTSize = false;
  EXPECT_EQ(Read(Small, &Size), EFI_BUFFER_TOO_SMALL);
}

// A child that has transferred owns a UDP4 child of its own; destroying it
// must take that one (and the IPv4 child beneath) along, not leave them
// for the driver's unload.
TEST_F(Mtftp4Test, DestroyedChildTakesItsUdpChildAlong) {
  ASSERT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Handle), EFI_SUCCESS);
  Handle = nullptr;
  const UINTN UdpBefore = HandlesWith(gEfiUdp4ProtocolGuid);
  const UINTN IpBefore = HandlesWith(gEfiIp4ProtocolGuid);
  S.File = Pattern(3000);
  OpenChild();
  std::vector<UINT8> Buffer(S.File.size());
  UINT64 Size = 0;
  ASSERT_EQ(Read(Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(gEfiUdp4ProtocolGuid), UdpBefore + 1);
  ASSERT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Handle), EFI_SUCCESS);
  Handle = nullptr;
  EXPECT_EQ(HandlesWith(gEfiUdp4ProtocolGuid), UdpBefore);
  EXPECT_EQ(HandlesWith(gEfiIp4ProtocolGuid), IpBefore);
}

TEST_F(Mtftp4Test, OackPacketsAreCheckedBeforeUse) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Packet;
    EFI_STATUS Expected;
    UINT32 Count;
  } Cases[] = {
      {"two options", {0, 6, 'a', 0, '1', 0, 'b', 0, '2', 0}, EFI_SUCCESS, 2},
      {"no options", {0, 6, 0, 0}, EFI_PROTOCOL_ERROR, 0},
      {"value missing", {0, 6, 'a', 0}, EFI_PROTOCOL_ERROR, 0},
      {"unterminated value", {0, 6, 'a', 0, '1'}, EFI_PROTOCOL_ERROR, 0},
      {"not an OACK", {0, 3, 0, 1}, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    UINT32 Count = 0;
    EFI_MTFTP4_OPTION *List = nullptr;
    std::vector<UINT8> P = K.Packet;
    EXPECT_EQ(
        Tftp->ParseOptions(Tftp, UINT32(P.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(P.data()), &Count, &List),
        K.Expected);
    if (K.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Count, K.Count);
      gBS->FreePool(List);
    }
  }
}

}  // namespace

namespace {

// The server's error ends reads and size queries with its packet; a read
// with an event runs on and signals once, and the state rules hold meanwhile.
TEST_F(Mtftp4Test, ServerErrorsAsynchronousReadsAndStateErrors) {
  S.Missing = true;
  std::vector<UINT8> Buffer(1000);
  UINT64 Size = 0;
  EXPECT_EQ(Read(Buffer, &Size), EFI_TFTP_ERROR);
  static UINT8 Name[] = "kernel.img", TSize[] = "tsize", Zero[] = "0";
  EFI_MTFTP4_OPTION Ask[] = {{TSize, Zero}};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(Tftp->GetInfo(Tftp, nullptr, Name, nullptr, 1, Ask, &Length, &Packet), EFI_TFTP_ERROR);
  ASSERT_NE(Packet, nullptr);
  const auto *P = reinterpret_cast<const UINT8 *>(Packet);
  ASSERT_GE(Length, 5u);
  EXPECT_EQ(P[3], EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(P + 4)), "File not found");
  gBS->FreePool(Packet);

  S.Missing = false;
  S.File = Pattern(700);
  Signal Done;
  EFI_MTFTP4_TOKEN T = ReadToken(Buffer);
  T.Event = NewEvent(&Done);
  // The server's first block is lost: the driver asks again.
  Wire->HoldReceive(true);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &T), EFI_SUCCESS);
  EFI_MTFTP4_TOKEN Second = T;
  Second.Event = nullptr;
  EXPECT_NE(Tftp->ReadFile(Tftp, &Second), EFI_SUCCESS);
  EFI_MTFTP4_CONFIG_DATA Config{};
  EXPECT_EQ(Tftp->Configure(Tftp, &Config), EFI_ACCESS_DENIED);
  Wire->DropNextReceived(1);
  Wire->HoldReceive(false);
  Run(3000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  ASSERT_EQ(T.BufferSize, S.File.size());
  EXPECT_TRUE(std::equal(S.File.begin(), S.File.end(), Buffer.begin()));
  EXPECT_GE(S.Requests, 2) << "the lost answer was asked for again";

  static UINT8 Bogus[] = "bogus";
  EFI_MTFTP4_OPTION Unknown[] = {{Bogus, Zero}};
  EFI_MTFTP4_TOKEN Odd = ReadToken(Buffer, Unknown, 1);
  EXPECT_EQ(Tftp->ReadFile(Tftp, &Odd), EFI_UNSUPPORTED);
  ASSERT_EQ(Tftp->Configure(Tftp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Read(Buffer, &Size), EFI_NOT_STARTED);
}

}  // namespace
