// quadnet-host: the simulated firmware with network controllers on TAP
// devices or an in-memory wire, the network drivers (MNP, ARP, the IPv4
// driver, UDP4, DHCP4 and MTFTP4) loaded through their image entries and
// connected, and an optional UDP echo upper layer on an IPv4
// child of its own address, which can join multicast groups and reports the
// ICMP errors it receives; optionally with the test IPsec provider.
#include <NetStack/Host/NetStackHost.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/IpSec/HostIpSec.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Protocol/Ip4.h>
#include <Quadnet/Ip4Impl.h>

#include "QuadnetHostConfig.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Parses the options, starts the simulated firmware, loads and connects the network drivers, and
// runs until a stop is requested. The echo layer works by events: Received passes a finished
// receive to Answer or ReportIcmpError, gives the buffer back and posts the same token again,
// while a sent Reply frees itself. The Echo object lives on Run's stack and is shared with these
// callbacks and the address watch, so both are stopped before Run returns. Teardown then unloads
// the drivers, checks the IPsec provider's lists and compares the pool count with the one taken
// before loading.
struct Args {
  std::vector<std::string> Taps;
  bool MemoryWire = false;
  int EchoPort = -1;
  std::string Address;
  std::string Gateway;
  std::vector<std::string> Joins;
  std::string IpSec;
  QuadnetConfigArgs Config;
};

void Usage(FILE *Out) {
  std::fprintf(Out,
               "usage: quadnet-host (--tap NAME ... | --wire memory) [--dhcp | --static ADDR/PREFIX\n"
               "                    [--gateway ADDR] [--dns ADDR ...]] [--setup] [--var-store FILE]\n"
               "                    [--udp-echo PORT] [--address ADDR/PREFIX [--gateway ADDR]]\n"
               "                    [--join GROUP ...] [--ipsec MODE]\n"
               "  --tap NAME            one network controller on the Linux TAP device NAME (repeatable)\n"
               "  --wire memory         one controller on an in-memory wire with no peer\n"
               "  --udp-echo PORT       an IPv4 child answers every UDP datagram to PORT with its\n"
               "                        addresses and ports swapped\n"
               "  --address ADDR/PREFIX station address of that child (its own, not the default one)\n"
               "  --gateway ADDR        default route of that child (of the station with --static)\n"
               "  --join GROUP          that child joins this multicast group (repeatable); on the\n"
               "                        default address once the address is set\n"
               "  --ipsec MODE          install the test IPsec provider after the driver: pass (leaves\n"
               "                        datagrams alone), copy (its own fragment lists, same bytes) or\n"
               "                        decap (removes an outer IPv4 header of IP-in-IP datagrams)\n"
               "  --help                this text\n"
               "%s",
               kQuadnetConfigUsage);
  std::fprintf(
      Out,
      "Prints \"configured ADDR/PREFIX\" once the child with --address is configured,\n"
      "\"joined GROUP\" for each group, and \"icmp-error TYPE CODE from ADDR about PROTOCOL to\n"
      "ADDR\" for each ICMP error the child receives; SIGINT or SIGTERM destroy the child (leaving its groups),\n"
      "disconnect the driver and exit with status 0. A bad option is named on standard error\n"
      "and the status is 2.\n");
}

// Gives the address in host byte order, so that shifts and masks work on it directly. *Address is
// left alone when the text is not a dotted address.
bool ParseAddress(const std::string &Text, UINT32 *Address) {
  in_addr A{};
  if (inet_pton(AF_INET, Text.c_str(), &A) != 1) return false;
  *Address = ntohl(A.s_addr);
  return true;
}

// One option that takes a value (TakesValue); false with *Why on a bad
// value.
bool ParseValueOption(const std::string &Arg, const std::string &Value, Args *A, std::string *Why) {
  // Repeated --tap and --join options add up, while a repeated --address, --gateway, --udp-echo or
  // --ipsec replaces the earlier value.
  if (Arg == "--tap") {
    A->Taps.push_back(Value);
  } else if (Arg == "--wire") {
    if (Value != "memory") {
      *Why = "--wire takes only memory, not " + Value;
      return false;
    }
    A->MemoryWire = true;
  } else if (Arg == "--udp-echo") {
    char *End = nullptr;
    long Port = std::strtol(Value.c_str(), &End, 10);
    // *End catches trailing text: "80x" stops at the x and is refused. A number too large for long
    // comes back as its limit and fails the range test.
    if (Value.empty() || *End != '\0' || Port <= 0 || Port > 65535) {
      *Why = "bad --udp-echo " + Value + " (a port 1 to 65535)";
      return false;
    }
    A->EchoPort = static_cast<int>(Port);
  } else if (Arg == "--address") {
    size_t Slash = Value.find('/');
    UINT32 Station = 0;
    // The slash must be followed by one or two digits: for "/24" the size minus Slash is 3, and
    // "/024" gives 4 and is refused. This also keeps the atoi below within a small range.
    bool Digits = Slash != std::string::npos && Slash + 1 < Value.size() && Value.size() - Slash <= 3 &&
                  Value.find_first_not_of("0123456789", Slash + 1) == std::string::npos;
    if (!Digits || std::atoi(Value.c_str() + Slash + 1) > 32 || !ParseAddress(Value.substr(0, Slash), &Station)) {
      *Why = "bad --address " + Value + " (ADDR/PREFIX, PREFIX 0 to 32)";
      return false;
    }
    A->Address = Value;
  } else if (Arg == "--gateway") {
    // Stored unchecked here; StartEcho parses it when it sets the route.
    A->Gateway = Value;
  } else if (Arg == "--join") {
    UINT32 Group = 0;
    if (!ParseAddress(Value, &Group) || (Group >> 28) != 0xE) {
      *Why = "bad --join " + Value + " (a multicast group 224.0.0.0 to 239.255.255.255)";
      return false;
    }
    A->Joins.push_back(Value);
  } else {
    // This last branch takes whatever TakesValue accepts and no branch above handles, which is
    // --ipsec. An option added to TakesValue needs its own branch, or its value would be read as
    // an IPsec mode.
    HostIpSecOptions Options;
    if (!HostIpSecParseMode(Value, &Options)) {
      *Why = "bad --ipsec " + Value + " (pass, copy or decap)";
      return false;
    }
    A->IpSec = Value;
  }
  return true;
}

bool TakesValue(const std::string &Arg) {
  for (const char *Name : {"--tap", "--wire", "--udp-echo", "--address", "--gateway", "--join", "--ipsec"}) {
    if (Arg == Name) return true;
  }
  return false;
}

// The options together: a controller to run on, and the combinations that
// make sense.
bool ArgsConsistent(Args *A, std::string *Why) {
  if (A->Taps.empty() && !A->MemoryWire) {
    *Why = "no controller: give --tap NAME or --wire memory";
    return false;
  }
  if (!A->Taps.empty() && A->MemoryWire) {
    *Why = "--tap and --wire memory exclude each other";
    return false;
  }
  // Has to come before the gateway test below, since it receives Gateway by pointer and can change
  // it.
  if (!QuadnetConfigFinishArgs(&A->Config, &A->Gateway, Why)) return false;
  if (!A->Gateway.empty() && A->Address.empty()) {
    *Why = "--gateway needs --static or --address";
    return false;
  }
  return true;
}

// Reads the options into *A; on a mistake says what is wrong in *Why.
bool ParseArgs(int Argc, char **Argv, Args *A, std::string *Why) {
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    bool Bad = false;
    if (QuadnetConfigParseOption(Argc, Argv, &I, &A->Config, &Bad)) {
      if (Bad) {
        *Why = Arg + " needs a value";
        return false;
      }
    } else if (Arg == "--help") {
      // Leaves at once, so the options after --help are not looked at, though a mistake before it
      // is still reported.
      Usage(stdout);
      std::exit(0);
    } else if (Arg == "--netstack") {
      // What it chose, the product drivers on the simulated NIC, is the
      // only stack there is now; older scripts may still pass it.
    } else if (TakesValue(Arg)) {
      if (I + 1 >= Argc) {
        *Why = Arg + " needs a value";
        return false;
      }
      // Steps onto the value, so the loop goes on with the argument after it.
      if (!ParseValueOption(Arg, Argv[++I], A, Why)) return false;
    } else {
      *Why = "unknown option " + Arg;
      return false;
    }
  }
  return ArgsConsistent(A, Why);
}

// Adds the carries back in for the Internet checksum. One pass may not do: 0x2FFFE becomes 0xFFFE
// + 2 = 0x10000, which needs a second pass to become 1.
UINT16 Fold(UINT32 Sum) {
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(Sum);
}

// Adds big-endian 16-bit words without folding, and an odd last byte counts as the high half of a
// word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Even 64 KB of 0xFF bytes stays below 2^32, so the
// sum cannot overflow for a UDP datagram.
UINT32 SumBytes(const UINT8 *Data, size_t Len, UINT32 Sum = 0) {
  for (size_t I = 0; I + 1 < Len; I += 2) Sum += static_cast<UINT32>(Data[I] << 8 | Data[I + 1]);
  if (Len & 1) Sum += static_cast<UINT32>(Data[Len - 1] << 8);
  return Sum;
}

// The echo upper layer: one IPv4 child, one receive always posted.
struct Echo {
  // StopEcho tells from the null handles and events how far StartEcho got, so these must start out
  // null.
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  // In host byte order; it goes into the checksum of the replies. It comes from --address, or from
  // EchoMapped when the child uses the default address.
  UINT32 Station = 0;
  UINT16 Port = 0;
  EFI_IP4_COMPLETION_TOKEN RxToken{};
  // Set before the child is destroyed, so that a receive completing during teardown is not posted
  // again.
  bool Stopping = false;
  UINT64 Echoed = 0;
  UINT64 IcmpErrors = 0;
  // Groups asked for before the default address was there.
  std::vector<std::string> PendingJoins;
  EFI_EVENT JoinTimer = nullptr;
};

// Everything one transmit needs, kept on the heap because the driver may still use it after Answer
// has returned. Token points to TxData and TxData to Bytes, so a Reply must not be copied or moved
// once it is filled in.
struct Reply {
  EFI_IP4_COMPLETION_TOKEN Token{};
  EFI_IP4_TRANSMIT_DATA TxData{};
  std::vector<UINT8> Bytes;
};

// Runs when the transmit token completes, whatever its status, and is then the sole owner of the
// Reply.
VOID EFIAPI ReplySent(EFI_EVENT Event, VOID *Context) {
  auto *R = static_cast<Reply *>(Context);
  gBS->CloseEvent(Event);
  delete R;
}

// Sends the datagram back to its sender with the ports swapped. The payload is copied out first,
// because Received recycles the buffers as soon as this returns.
void Answer(Echo *E, const EFI_IP4_RECEIVE_DATA *Rx) {
  std::vector<UINT8> Udp;
  Udp.reserve(Rx->DataLength);
  for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
    auto *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
    Udp.insert(Udp.end(), B, B + Rx->FragmentTable[I].FragmentLength);
  }
  if (Udp.size() < 8 || Rx->Header == nullptr) return;
  UINT16 Length = static_cast<UINT16>(Udp[4] << 8 | Udp[5]);
  UINT16 DstPort = static_cast<UINT16>(Udp[2] << 8 | Udp[3]);
  // Port 0 means that no echo was asked for, so such a child drops all datagrams. The UDP length
  // must cover its own 8-byte header and not exceed what arrived; the resize below cuts off bytes
  // beyond it.
  if (E->Port == 0 || DstPort != E->Port || Length < 8 || Length > Udp.size()) return;
  Udp.resize(Length);
  UINT32 Peer = Ip4AddressToHost(Rx->Header->SourceAddress);

  auto *R = new Reply;
  R->Bytes = std::move(Udp);
  std::swap(R->Bytes[0], R->Bytes[2]);
  std::swap(R->Bytes[1], R->Bytes[3]);
  // The checksum field must count as zero while the new sum is taken.
  R->Bytes[6] = R->Bytes[7] = 0;
  // The pseudo header: both addresses as 16-bit halves, protocol 17 for UDP, and the UDP length.
  // SumBytes continues from this value.
  UINT32 Pseudo = (E->Station >> 16) + (E->Station & 0xFFFF) + (Peer >> 16) + (Peer & 0xFFFF) + 17 + Length;
  UINT16 Sum = static_cast<UINT16>(~Fold(SumBytes(R->Bytes.data(), R->Bytes.size(), Pseudo)));
  // In UDP over IPv4 a zero field means that no checksum was made, so a computed zero is sent as
  // 0xFFFF, its equal in one's complement.
  if (Sum == 0) Sum = 0xFFFF;
  R->Bytes[6] = static_cast<UINT8>(Sum >> 8);
  R->Bytes[7] = static_cast<UINT8>(Sum);

  R->TxData.DestinationAddress = Ip4AddressFromHost(Peer);
  R->TxData.TotalDataLength = static_cast<UINT32>(R->Bytes.size());
  R->TxData.FragmentCount = 1;
  R->TxData.FragmentTable[0].FragmentLength = static_cast<UINT32>(R->Bytes.size());
  R->TxData.FragmentTable[0].FragmentBuffer = R->Bytes.data();
  R->Token.Packet.TxData = &R->TxData;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReplySent, R, &R->Token.Event))) {
    delete R;
    return;
  }
  // After a successful transmit the Reply belongs to ReplySent and may already be gone, so R must
  // not be used past this point. On failure the event and the Reply are released here instead.
  EFI_STATUS Status = E->Ip4->Transmit(E->Ip4, &R->Token);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "quadnet-host: echo of %u bytes not sent: status %lx\n", Length,
                 static_cast<unsigned long>(Status));
    gBS->CloseEvent(R->Token.Event);
    delete R;
    return;
  }
  E->Echoed++;
}

std::string AddressText(UINT32 Address) {
  char Text[INET_ADDRSTRLEN] = "";
  in_addr A{};
  A.s_addr = htonl(Address);
  inet_ntop(AF_INET, &A, Text, sizeof(Text));
  return Text;
}

// The message is the whole ICMP error: type, code, 4 bytes, then the header
// of the datagram it is about.
void ReportIcmpError(Echo *E, const EFI_IP4_RECEIVE_DATA *Rx) {
  std::vector<UINT8> M;
  for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
    auto *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
    M.insert(M.end(), B, B + Rx->FragmentTable[I].FragmentLength);
  }
  // 8 bytes of ICMP header and 20 of the quoted IPv4 header. Within the quoted header the protocol
  // is byte 9, hence M[17], and the destination starts at byte 16, hence M[24].
  if (M.size() < 28 || Rx->Header == nullptr) return;
  E->IcmpErrors++;
  UINT32 To = static_cast<UINT32>(M[24]) << 24 | M[25] << 16 | M[26] << 8 | M[27];
  std::printf("icmp-error %u %u from %s about %u to %s\n", M[0], M[1],
              AddressText(Ip4AddressToHost(Rx->Header->SourceAddress)).c_str(), M[17], AddressText(To).c_str());
  std::fflush(stdout);
}

VOID EFIAPI Received(EFI_EVENT, VOID *Context) {
  auto *E = static_cast<Echo *>(Context);
  EFI_IP4_RECEIVE_DATA *Rx = E->RxToken.Packet.RxData;
  if (E->RxToken.Status == EFI_SUCCESS && Rx != nullptr) {
    Answer(E, Rx);
  } else if (E->RxToken.Status == EFI_ICMP_ERROR && Rx != nullptr) {
    ReportIcmpError(E, Rx);
  }
  // Returns the buffers to the driver, so Rx and its fragments must not be read after this line.
  // It is done for a status handled above or not, whenever there is data.
  if (Rx != nullptr) gBS->SignalEvent(Rx->RecycleSignal);
  // An aborted token means that the receive was cancelled, so posting it again would work against
  // the teardown.
  if (E->Stopping || E->RxToken.Status == EFI_ABORTED) return;
  E->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = E->Ip4->Receive(E->Ip4, &E->RxToken);
  if (EFI_ERROR(Status))
    std::fprintf(stderr, "quadnet-host: receive not posted: %lx\n", static_cast<unsigned long>(Status));
}

// The echo child on the default address learns its station from the watch.
void EchoMapped(void *Context, UINT32 Address, UINT32) { static_cast<Echo *>(Context)->Station = Address; }

// Joins the pending groups; a group waits while the child has no address
// yet. False when the driver refused one.
bool TryJoins(Echo *E) {
  // Each pending group ends in one of three ways: joined and printed, refused and dropped, or kept
  // for the next try because the address is missing. One refusal does not stop the others from
  // being tried.
  bool Ok = true;
  std::vector<std::string> Waiting;
  for (const std::string &Text : E->PendingJoins) {
    UINT32 Group = 0;
    (VOID) ParseAddress(Text, &Group);
    EFI_IPv4_ADDRESS G = Ip4AddressFromHost(Group);
    EFI_STATUS Status = E->Ip4->Groups(E->Ip4, TRUE, &G);
    if (Status == EFI_NO_MAPPING) {
      Waiting.push_back(Text);
    } else if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "quadnet-host: join of %s refused: %lx\n", Text.c_str(), static_cast<unsigned long>(Status));
      Ok = false;
    } else {
      std::printf("joined %s\n", Text.c_str());
    }
  }
  // Replaced only after the loop, which is still walking the old list.
  E->PendingJoins = std::move(Waiting);
  std::fflush(stdout);
  return Ok;
}

// A refusal here is only printed, unlike in StartEcho, where it ends the program. The timer keeps
// ticking once the list is empty and then does nothing.
VOID EFIAPI RetryJoins(EFI_EVENT, VOID *Context) {
  auto *E = static_cast<Echo *>(Context);
  if (!E->Stopping && !E->PendingJoins.empty()) (VOID) TryJoins(E);
}

// Creates, configures and starts the child on Controller. On failure it returns with whatever was
// made so far still in *E, and the caller has to run StopEcho in either case.
bool StartEcho(Echo *E, EFI_HANDLE Controller, const Args &A) {
  bool Default = A.Address.empty();
  size_t Slash = A.Address.find('/');
  UINT32 Prefix = Slash == std::string::npos ? 32u : static_cast<UINT32>(std::atoi(A.Address.c_str() + Slash + 1));
  // Prefix 24 shifts by 8 and gives 0xFFFFFF00. Prefix 0 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  UINT32 Mask = Prefix == 0 ? 0 : ~0u << (32 - Prefix);
  if (!Default && (Prefix > 32 || !ParseAddress(A.Address.substr(0, Slash), &E->Station))) {
    std::fprintf(stderr, "quadnet-host: bad --address %s\n", A.Address.c_str());
    return false;
  }
  E->Port = A.EchoPort > 0 ? static_cast<UINT16>(A.EchoPort) : 0;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&E->Binding))) ||
      EFI_ERROR(E->Binding->CreateChild(E->Binding, &E->Child)) ||
      EFI_ERROR(gBS->HandleProtocol(E->Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&E->Ip4)))) {
    std::fprintf(stderr, "quadnet-host: no IPv4 child\n");
    return false;
  }
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.UseDefaultAddress = Default ? TRUE : FALSE;
  Config.StationAddress = Ip4AddressFromHost(E->Station);
  Config.SubnetMask = Ip4AddressFromHost(Mask);
  Config.TimeToLive = 64;
  Config.AcceptBroadcast = FALSE;
  Config.AcceptIcmpErrors = TRUE;
  EFI_STATUS Status = E->Ip4->Configure(E->Ip4, &Config);
  // The default address may not be set yet, which is no failure: EchoMapped supplies the station
  // later and the joins are retried.
  if (Default && Status == EFI_NO_MAPPING) Status = EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "quadnet-host: configure failed: %lx\n", static_cast<unsigned long>(Status));
    return false;
  }
  if (!A.Gateway.empty()) {
    UINT32 Gateway = 0;
    if (!ParseAddress(A.Gateway, &Gateway)) {
      std::fprintf(stderr, "quadnet-host: bad --gateway %s\n", A.Gateway.c_str());
      return false;
    }
    EFI_IPv4_ADDRESS Zero = Ip4AddressFromHost(0), Via = Ip4AddressFromHost(Gateway);
    // FALSE adds the route; a zero destination with a zero mask matches every address, which makes
    // it the default route.
    Status = E->Ip4->Routes(E->Ip4, FALSE, &Zero, &Zero, &Via);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "quadnet-host: gateway route refused: %lx\n", static_cast<unsigned long>(Status));
      return false;
    }
  }
  // The event has to exist before the token is posted, since its signal is what brings Received
  // into play.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Received, E, &E->RxToken.Event)) ||
      EFI_ERROR(E->Ip4->Receive(E->Ip4, &E->RxToken))) {
    std::fprintf(stderr, "quadnet-host: no receive\n");
    return false;
  }
  if (!Default) std::printf("configured %s\n", A.Address.c_str());
  E->PendingJoins = A.Joins;
  if (!TryJoins(E)) return false;
  // A child on the default address can join only once that address is set.
  if (!E->PendingJoins.empty() &&
      (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RetryJoins, E, &E->JoinTimer)) ||
       EFI_ERROR(gBS->SetTimer(E->JoinTimer, TimerPeriodic, 1000000)))) {
    std::fprintf(stderr, "quadnet-host: no timer for the joins\n");
    return false;
  }
  std::fflush(stdout);
  return true;
}

// Fits an Echo that was started fully, in part or not at all: each step is skipped when its handle
// or event is null, and cleared afterwards.
void StopEcho(Echo *E) {
  E->Stopping = true;
  if (E->JoinTimer != nullptr) {
    gBS->CloseEvent(E->JoinTimer);
    E->JoinTimer = nullptr;
  }
  if (E->Child != nullptr) {
    // Destroying the child cancels its tokens; the receive event must stay
    // open until then.
    E->Binding->DestroyChild(E->Binding, E->Child);
    E->Child = nullptr;
  }
  if (E->RxToken.Event != nullptr) {
    gBS->CloseEvent(E->RxToken.Event);
    E->RxToken.Event = nullptr;
  }
}

// Only asks the host to stop; the teardown itself runs in Run after HostRun returns.
void OnSignal(int) { HostRequestStop(); }

int Run(const Args &A) {
  std::vector<EFI_HANDLE> Controllers;
  if (A.MemoryWire) {
    EFI_HANDLE C = nullptr;
    if (EFI_ERROR(HostNetworkAddController(std::make_shared<MemoryWire>(HostMac{2, 0, 0, 0, 0, 1}), &C))) return 2;
    Controllers.push_back(C);
  }
  for (const std::string &Tap : A.Taps) {
    std::string Error;
    std::shared_ptr<HostWire> Wire(TapWire::Open(Tap, &Error));
    EFI_HANDLE C = nullptr;
    if (!Wire || EFI_ERROR(HostNetworkAddController(Wire, &C))) {
      std::fprintf(stderr, "quadnet-host: %s: %s\n", Tap.c_str(), Error.c_str());
      return 2;
    }
    Controllers.push_back(C);
  }
  // Taken after the controllers are added and before the drivers load, so that the comparison at
  // the end covers the drivers and the echo child but not the controllers.
  UINTN PoolBefore = HostPoolOutstanding().Count;
  // The drivers are loaded in the stack's order, as a firmware's dispatcher
  // would find them, and unloaded in the reverse.
  std::vector<EFI_HANDLE> Images;
  if (EFI_ERROR(NetStackHostLoad(NetStackHostAll, &Images))) {
    std::fprintf(stderr, "quadnet-host: the drivers did not start\n");
    return 2;
  }
  for (EFI_HANDLE C : Controllers) {
    EFI_STATUS Status = NetStackHostConnect(C);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "quadnet-host: connect failed: %lx\n", static_cast<unsigned long>(Status));
      return 2;
    }
  }
  // The provider comes after the driver, as one loaded later would.
  if (!A.IpSec.empty()) {
    HostIpSecOptions Options;
    (VOID) HostIpSecParseMode(A.IpSec, &Options);
    if (EFI_ERROR(HostIpSecInstall(Options))) {
      std::fprintf(stderr, "quadnet-host: the IPsec provider was not installed\n");
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  Echo E;
  int Result = 0;
  // The child answers --udp-echo, holds --address and joins the --join groups.
  bool Child = A.EchoPort > 0 || !A.Address.empty() || !A.Joins.empty();
  bool EchoOnDefault = Child && A.Address.empty();
  // The order matters: the station is configured first, and the address watch starts before the
  // child so that EchoMapped can deliver the default address. With --address the watch is left
  // out, as it would overwrite the child's own station. All of this uses the first controller,
  // which ArgsConsistent guarantees to exist.
  if (!QuadnetConfigApply(Controllers.front(), A.Config, EchoOnDefault) || !QuadnetConfigRunSetup(A.Config) ||
      (A.Address.empty() && !QuadnetConfigWatchStart(Controllers.front(), EchoMapped, &E)) ||
      (Child && !StartEcho(&E, Controllers.front(), A))) {
    Result = 2;
  } else {
    HostRun();
  }
  // The watch holds a pointer to E, so it ends before E is taken down. The child in turn must go
  // before the drivers that serve it are unloaded.
  QuadnetConfigWatchStop();
  StopEcho(&E);
  EFI_STATUS Status = NetStackHostUnload(&Images);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "quadnet-host: the drivers did not unload: %lx\n", static_cast<unsigned long>(Status));
    return 1;
  }
  if (!A.IpSec.empty()) {
    // The counters are read only after the drivers are unloaded and the host has run on for a
    // while; a list still outstanding then counts as a failure.
    HostRunFor(10000);
    HostIpSecStats Stats = HostIpSecGetStats();
    std::fprintf(stderr, "quadnet-host: IPsec provider: %llu in, %llu out, %llu lists, %llu not given back\n",
                 static_cast<unsigned long long>(Stats.Calls[EfiIPsecInBound]),
                 static_cast<unsigned long long>(Stats.Calls[EfiIPsecOutBound]),
                 static_cast<unsigned long long>(Stats.Replaced), static_cast<unsigned long long>(Stats.Outstanding));
    // An earlier failure keeps its status: 2 stays 2, and only 0 becomes 1.
    if (Stats.Outstanding != 0) Result = Result != 0 ? Result : 1;
    (VOID) HostIpSecUninstall();
  }
  // The events of replies still in flight were closed with their tokens.
  if (HostPoolOutstanding().Count != PoolBefore) {
    std::fprintf(stderr, "quadnet-host: %lu pool allocations left behind\n",
                 static_cast<unsigned long>(HostPoolOutstanding().Count - PoolBefore));
    Result = Result != 0 ? Result : 1;
  }
  std::fprintf(stderr, "quadnet-host: %llu datagrams echoed, %llu ICMP errors\n",
               static_cast<unsigned long long>(E.Echoed), static_cast<unsigned long long>(E.IcmpErrors));
  return Result;
}

}  // namespace

// Exit status 2 stands for bad options or a failed start, 1 for a failed unload or something left
// behind, and 0 for a run without either.
int main(int Argc, char **Argv) {
  Args A;
  std::string Why;
  if (!ParseArgs(Argc, Argv, &A, &Why)) {
    std::fprintf(stderr, "quadnet-host: %s\n", Why.c_str());
    Usage(stderr);
    return 2;
  }
  HostFirmwareOptions Options;
  Options.VirtualClock = false;
  // Comes after the clock default, so the configuration options have the last word on the firmware
  // settings.
  QuadnetConfigFirmwareOptions(A.Config, &Options);
  if (HostFirmwareStart(Options) == nullptr || !QuadnetConfigInstallHii()) return 2;
  int Result = Run(A);
  // Reached whether Run succeeded or not; the controllers are removed while the firmware is still
  // up.
  HostNetworkRemoveAll();
  HostFirmwareStop();
  return Result;
}
