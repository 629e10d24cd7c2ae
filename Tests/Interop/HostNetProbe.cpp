// hostnet-probe: the simulated firmware on the real clock with one network
// controller on a TAP device and the network drivers bound to it, driving
// ARP, DHCP4 and MTFTP4 through their protocols and printing what they
// report, for the interop tests.
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Arp.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Mtftp4.h>

#include <NetStack/Host/NetStackHost.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Args {
  std::string Tap;
  std::string Station;
  std::string Mask = "255.255.255.0";
  std::string Resolve;
  double Serve = 0;
  bool Dhcp = false;
  std::string TftpServer;
  std::string Get;
  std::string Out;
  std::string BlockSize;
  std::string WindowSize;
  // -1 means not given: the read buffer then takes the size the server told, or 16 MiB.
  long long Buffer = -1;
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: hostnet-probe --tap NAME [--station ADDR [--mask MASK]] [--resolve ADDR] [--serve SECONDS]\n"
      "                     [--dhcp] [--tftp-server ADDR --get FILE [--out PATH] [--blksize N] [--windowsize N]\n"
      "                     [--buffer BYTES]]\n");
}

// An option whose value is left out fails its && test, matches none of the later names and ends at
// the final return false, the same way as an unknown word. Without --tap the result is false too.
bool ParseArgs(int Argc, char **Argv, Args *A) {
  for (int I = 1; I < Argc; ++I) {
    std::string K = Argv[I];
    auto Value = [&](std::string *Out) {
      if (I + 1 >= Argc) return false;
      *Out = Argv[++I];
      return true;
    };
    std::string V;
    if (K == "--tap" && Value(&A->Tap)) continue;
    if (K == "--station" && Value(&A->Station)) continue;
    if (K == "--mask" && Value(&A->Mask)) continue;
    if (K == "--resolve" && Value(&A->Resolve)) continue;
    if (K == "--serve" && Value(&V)) {
      A->Serve = std::atof(V.c_str());
      continue;
    }
    if (K == "--dhcp") {
      A->Dhcp = true;
      continue;
    }
    if (K == "--tftp-server" && Value(&A->TftpServer)) continue;
    if (K == "--get" && Value(&A->Get)) continue;
    if (K == "--out" && Value(&A->Out)) continue;
    if (K == "--blksize" && Value(&A->BlockSize)) continue;
    if (K == "--windowsize" && Value(&A->WindowSize)) continue;
    if (K == "--buffer" && Value(&V)) {
      A->Buffer = std::atoll(V.c_str());
      continue;
    }
    return false;
  }
  return !A->Tap.empty();
}

// inet_pton returns 1 only for a complete dotted address and writes the bytes in network order,
// the order EFI_IPv4_ADDRESS has.
bool Address(const std::string &Text, EFI_IPv4_ADDRESS *Out) {
  return inet_pton(AF_INET, Text.c_str(), Out->Addr) == 1;
}

std::string Text(const EFI_IPv4_ADDRESS &A) {
  char B[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, A.Addr, B, sizeof(B));
  return B;
}

std::string MacText(const UINT8 *M) {
  // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
  char B[18];
  std::snprintf(B, sizeof(B), "%02x:%02x:%02x:%02x:%02x:%02x", M[0], M[1], M[2], M[3], M[4], M[5]);
  return B;
}

// Statuses without a word of their own print as ERROR, so a test that has to tell one apart needs
// a case here.
const char *StatusName(EFI_STATUS S) {
  switch (S) {
    case EFI_SUCCESS:
      return "SUCCESS";
    case EFI_TIMEOUT:
      return "TIMEOUT";
    case EFI_TFTP_ERROR:
      return "TFTP_ERROR";
    case EFI_BUFFER_TOO_SMALL:
      return "BUFFER_TOO_SMALL";
    case EFI_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case EFI_NOT_READY:
      return "NOT_READY";
    case EFI_NO_MAPPING:
      return "NO_MAPPING";
    default:
      return "ERROR";
  }
}

// Creates a child through the service binding on the controller and returns the protocol on it, or
// nullptr when a step fails. The || stops at the first failure, so Sb and Handle are used only
// once they have been filled in.
template <class P>
P *Child(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller, const EFI_GUID &Binding, const EFI_GUID &Protocol) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Handle = nullptr;
  P *Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller, &Binding, reinterpret_cast<VOID **>(&Sb))) ||
      EFI_ERROR(Sb->CreateChild(Sb, &Handle)) ||
      EFI_ERROR(Bs->HandleProtocol(Handle, &Protocol, reinterpret_cast<VOID **>(&Interface))))
    return nullptr;
  return Interface;
}

// Context must point to a bool that lives until the event is closed.
VOID EFIAPI Flag(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

// Called as the CheckPacket hook of the read. An error packet has a 2-byte opcode, a 2-byte code
// and a message; Length >= 5 leaves at least one message byte, and strnlen stops at the packet's
// end if the message has no terminator. Returning EFI_SUCCESS lets the driver go on with the
// packet itself.
EFI_STATUS EFIAPI SeeError(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *, UINT16 Length, EFI_MTFTP4_PACKET *Packet) {
  auto *P = reinterpret_cast<UINT8 *>(Packet);
  if (Length >= 5 && P[0] == 0 && P[1] == EFI_MTFTP4_OPCODE_ERROR)
    std::printf("tftp-error code=%u message=%.*s\n", P[3],
                static_cast<int>(strnlen(reinterpret_cast<char *>(P + 4), Length - 4)),
                reinterpret_cast<char *>(P + 4));
  return EFI_SUCCESS;
}

// Returns 1 when DHCP got no lease, 2 when a setup step, the output file or the unload failed,
// else 0. A failed lookup or read shows only in its printed line. Output is flushed along the way,
// since a pipe would otherwise hold it back until the buffer fills.
int Run(const Args &A) {
  std::string Error;
  std::shared_ptr<HostWire> Wire(TapWire::Open(A.Tap, &Error));
  if (!Wire) {
    std::fprintf(stderr, "hostnet-probe: %s\n", Error.c_str());
    return 2;
  }
  EFI_BOOT_SERVICES *Bs = gBS;
  EFI_HANDLE Controller = nullptr;
  if (EFI_ERROR(HostNetworkAddController(Wire, &Controller))) return 2;
  // The network drivers, loaded and connected as a firmware would.
  std::vector<EFI_HANDLE> Images;
  if (EFI_ERROR(NetStackHostLoad(NetStackHostAll, &Images)) || EFI_ERROR(NetStackHostConnect(Controller))) {
    std::fprintf(stderr, "hostnet-probe: the network drivers did not start\n");
    return 2;
  }
  std::printf("mac %s\n", MacText(Wire->Mac().data()).c_str());
  std::fflush(stdout);

  EFI_IPv4_ADDRESS Station{}, Mask{}, Router{};
  Address(A.Mask, &Mask);
  if (!A.Station.empty() && !Address(A.Station, &Station)) return 2;

  if (A.Dhcp) {
    auto *Dhcp = Child<EFI_DHCP4_PROTOCOL>(Bs, Controller, gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid);
    // Option 55, the parameter request list, with 3 bytes of data: subnet mask (1), router (3) and
    // DNS servers (6).
    UINT8 Request[] = {55, 3, 1, 3, 6};
    EFI_DHCP4_PACKET_OPTION *List[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Request)};
    EFI_DHCP4_CONFIG_DATA Config{};
    Config.OptionCount = 1;
    Config.OptionList = List;
    if (!Dhcp || EFI_ERROR(Dhcp->Configure(Dhcp, &Config))) return 2;
    // With no event given, Start returns once the exchange has ended.
    EFI_STATUS Status = Dhcp->Start(Dhcp, nullptr);
    EFI_DHCP4_MODE_DATA Mode{};
    Dhcp->GetModeData(Dhcp, &Mode);
    std::string Dns;
    if (Mode.ReplyPacket) {
      UINT32 Count = 0;
      // The first call, without a list, is there to fill in Count; the second writes that many
      // pointers.
      Dhcp->Parse(Dhcp, Mode.ReplyPacket, &Count, nullptr);
      std::vector<EFI_DHCP4_PACKET_OPTION *> Options(Count);
      if (Count && !EFI_ERROR(Dhcp->Parse(Dhcp, Mode.ReplyPacket, &Count, Options.data())))
        for (EFI_DHCP4_PACKET_OPTION *O : Options)
          if (O->OpCode == 6)
            for (UINT8 I = 0; I + 4 <= O->Length; I += 4) {
              // The option's data is a run of 4-byte addresses: a length of 8 gives I = 0 and 4,
              // and a tail of under 4 bytes is left out.
              EFI_IPv4_ADDRESS D;
              std::memcpy(D.Addr, O->Data + I, 4);
              Dns += (Dns.empty() ? "" : ",") + Text(D);
            }
    }
    std::printf("dhcp status=%s state=%u address=%s router=%s mask=%s dns=%s\n", StatusName(Status), Mode.State,
                Text(Mode.ClientAddress).c_str(), Text(Mode.RouterAddress).c_str(), Text(Mode.SubnetMask).c_str(),
                Dns.c_str());
    std::fflush(stdout);
    if (Status != EFI_SUCCESS) return 1;
    Station = Mode.ClientAddress;
    Mask = Mode.SubnetMask;
    Router = Mode.RouterAddress;
  }

  EFI_ARP_PROTOCOL *Arp = nullptr;
  if (Station.Addr[0] | Station.Addr[1] | Station.Addr[2] | Station.Addr[3]) {
    Arp = Child<EFI_ARP_PROTOCOL>(Bs, Controller, gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid);
    // 0x0800 is the protocol type of IPv4 and 4 its address length; the zeros leave the cache time
    // and the retries to the driver.
    EFI_ARP_CONFIG_DATA C{0x0800, 4, Station.Addr, 0, 0, 0};
    if (!Arp || EFI_ERROR(Arp->Configure(Arp, &C))) return 2;
  }

  if (!A.Resolve.empty()) {
    EFI_IPv4_ADDRESS Target;
    if (!Arp || !Address(A.Resolve, &Target)) return 2;
    bool Done = false;
    EFI_EVENT Event = nullptr;
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Flag, &Done, &Event);
    UINT8 Mac[6] = {};
    EFI_STATUS Status = Arp->Request(Arp, Target.Addr, Event, Mac);
    // EFI_NOT_READY means the request is out and the event will follow; EFI_SUCCESS means the
    // address was known already. Time is in units of 100 ns, so this waits at most 10 s.
    if (Status == EFI_NOT_READY) HostRunUntil([&] { return Done; }, 10 * 10000000ull);
    static const UINT8 Zero[6] = {};
    // The event alone does not prove an answer, so a MAC that is still all zero counts as a
    // failure.
    if ((Status == EFI_SUCCESS || Done) && std::memcmp(Mac, Zero, 6) != 0)
      std::printf("resolved %s %s\n", A.Resolve.c_str(), MacText(Mac).c_str());
    else
      std::printf("resolve-failed %s\n", A.Resolve.c_str());
    std::fflush(stdout);
    // The event holds a pointer to Done, so it is closed before Done goes out of scope.
    Bs->CloseEvent(Event);
  }

  int Result = 0;
  if (!A.Get.empty()) {
    auto *Tftp =
        Child<EFI_MTFTP4_PROTOCOL>(Bs, Controller, gEfiMtftp4ServiceBindingProtocolGuid, gEfiMtftp4ProtocolGuid);
    EFI_MTFTP4_CONFIG_DATA C{};
    C.StationIp = Station;
    C.SubnetMask = Mask;
    C.GatewayIp = Router;
    if (!Tftp || !Address(A.TftpServer, &C.ServerIp)) return 2;
    // A router outside the subnet is not a usable gateway; go without it.
    if (EFI_ERROR(Tftp->Configure(Tftp, &C))) {
      C.GatewayIp = {};
      if (EFI_ERROR(Tftp->Configure(Tftp, &C))) return 2;
    }
    // Arrays rather than literals, since the protocol takes pointers to bytes that are not const.
    // A tsize of 0 in a read request asks the server for the file's size.
    UINT8 TsizeName[] = "tsize", TsizeZero[] = "0", BlkName[] = "blksize", WindowName[] = "windowsize";
    std::vector<UINT8> BlkValue(A.BlockSize.begin(), A.BlockSize.end());
    BlkValue.push_back(0);
    std::vector<UINT8> WindowValue(A.WindowSize.begin(), A.WindowSize.end());
    WindowValue.push_back(0);
    EFI_MTFTP4_OPTION Info[1] = {{TsizeName, TsizeZero}};
    std::vector<UINT8> Name(A.Get.begin(), A.Get.end());
    Name.push_back(0);
    UINT32 Length = 0;
    EFI_MTFTP4_PACKET *Packet = nullptr;
    UINT64 Size = 0;
    EFI_STATUS Status = Tftp->GetInfo(Tftp, nullptr, Name.data(), nullptr, 1, Info, &Length, &Packet);
    if (Status == EFI_SUCCESS) {
      UINT32 Count = 0;
      EFI_MTFTP4_OPTION *List = nullptr;
      if (!EFI_ERROR(Tftp->ParseOptions(Tftp, Length, Packet, &Count, &List))) {
        for (UINT32 I = 0; I < Count; ++I)
          if (!std::strcmp(reinterpret_cast<char *>(List[I].OptionStr), "tsize"))
            Size = std::strtoull(reinterpret_cast<char *>(List[I].ValueStr), nullptr, 10);
        Bs->FreePool(List);
      }
      std::printf("tsize %llu\n", static_cast<unsigned long long>(Size));
    } else {
      std::printf("getinfo status=%s\n", StatusName(Status));
    }
    // Packet is freed whatever the status was, and only after its options have been read.
    if (Packet) Bs->FreePool(Packet);
    std::fflush(stdout);

    // --buffer wins, even with 0; next comes the size from the server, then 16 MiB.
    std::vector<UINT8> Buffer(A.Buffer >= 0 ? static_cast<size_t>(A.Buffer) : (Size ? Size : 16u << 20));
    EFI_MTFTP4_OPTION ReadOptions[2];
    UINT32 ReadCount = 0;
    if (!A.BlockSize.empty()) ReadOptions[ReadCount++] = {BlkName, BlkValue.data()};
    if (!A.WindowSize.empty()) ReadOptions[ReadCount++] = {WindowName, WindowValue.data()};
    EFI_MTFTP4_TOKEN T{};
    T.Filename = Name.data();
    T.BufferSize = Buffer.size();
    T.Buffer = Buffer.data();
    T.CheckPacket = SeeError;
    if (ReadCount != 0) {
      T.OptionCount = ReadCount;
      T.OptionList = ReadOptions;
    }
    auto Started = std::chrono::steady_clock::now();
    // T has no event, so the call returns when the transfer is over and the time around it covers
    // the whole read. On success BufferSize then holds the number of bytes received.
    Status = Tftp->ReadFile(Tftp, &T);
    double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    std::printf("read status=%s size=%llu\n", StatusName(Status), static_cast<unsigned long long>(T.BufferSize));
    if (Status == EFI_SUCCESS && Seconds > 0)
      std::printf("rate %.1f MiB/s (%.2f s)\n", static_cast<double>(T.BufferSize) / Seconds / (1 << 20), Seconds);
    std::fflush(stdout);
    if (Status == EFI_SUCCESS && !A.Out.empty()) {
      FILE *F = std::fopen(A.Out.c_str(), "wb");
      if (!F || std::fwrite(Buffer.data(), 1, T.BufferSize, F) != T.BufferSize) Result = 2;
      if (F) std::fclose(F);
    }
  }

  if (A.Serve > 0) {
    std::printf("serving\n");
    std::fflush(stdout);
    // Seconds to units of 100 ns: 1.5 becomes 15000000.
    HostRunFor(static_cast<UINT64>(A.Serve * 10000000.0));
  }
  if (EFI_ERROR(NetStackHostUnload(&Images))) Result = Result != 0 ? Result : 2;
  // Read after the unload, so that frames sent while the drivers stop are counted, and before main
  // removes the controllers.
  HostNetworkStats S = HostNetworkGetStats(Controller);
  std::printf("stats rx=%llu tx=%llu malformed=%llu\n", static_cast<unsigned long long>(S.RxFrames),
              static_cast<unsigned long long>(S.TxFrames), static_cast<unsigned long long>(S.RxMalformed));
  return Result;
}

}  // namespace

int main(int Argc, char **Argv) {
  Args A;
  if (!ParseArgs(Argc, Argv, &A)) {
    Usage();
    return 2;
  }
  HostFirmwareOptions Options;
  // The peer on the TAP device lives in real time, so the timeouts here must do so too.
  Options.VirtualClock = false;
  if (!HostFirmwareStart(Options)) return 2;
  int Result = Run(A);
  // Runs after every return from Run, also the early ones that skip the unload.
  HostNetworkRemoveAll();
  HostFirmwareStop();
  return Result;
}
