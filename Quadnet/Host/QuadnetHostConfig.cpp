// The station configuration options of quadnet-host and the watch of the
// default address; see QuadnetHostConfig.h.
#include "QuadnetHostConfig.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/Hii/HostHii.h>
#include <Protocol/Ip4Config2.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Takes dotted decimal with four parts, as inet_pton does; on failure *Address is left untouched.
// s_addr is already in network byte order, so its bytes go into Addr as they stand.
bool ParseAddress(const std::string &Text, EFI_IPv4_ADDRESS *Address) {
  in_addr A{};
  if (inet_pton(AF_INET, Text.c_str(), &A) != 1) return false;
  std::memcpy(Address->Addr, &A.s_addr, 4);
  return true;
}

UINT32 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  return static_cast<UINT32>(Address.Addr[0]) << 24 | Address.Addr[1] << 16 | Address.Addr[2] << 8 | Address.Addr[3];
}

std::string Text(const EFI_IPv4_ADDRESS &Address) {
  char Buffer[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, Address.Addr, Buffer, sizeof(Buffer));
  return Buffer;
}

unsigned PrefixOf(UINT32 Mask) {
  unsigned Prefix = 0;
  while (Prefix < 32 && (Mask & (0x80000000u >> Prefix)) != 0) Prefix++;
  return Prefix;
}

// ADDR/PREFIX, the prefix 0 to 32 in one or two digits.
bool ParsePrefixed(const std::string &Value, EFI_IP4_CONFIG2_MANUAL_ADDRESS *Manual) {
  size_t Slash = Value.find('/');
  if (Slash == std::string::npos || Slash + 1 >= Value.size() || Value.size() - Slash > 3) return false;
  for (size_t I = Slash + 1; I < Value.size(); I++) {
    if (Value[I] < '0' || Value[I] > '9') return false;
  }
  // At most two digits are left here, so the conversion cannot overflow; 33 to 99 are turned away
  // by the range test.
  unsigned Prefix = static_cast<unsigned>(std::atoi(Value.c_str() + Slash + 1));
  if (Prefix > 32 || !ParseAddress(Value.substr(0, Slash), &Manual->Address)) return false;
  // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 24
  // gives 0xFFFFFF00, which the loop stores from the top byte down as 255, 255, 255, 0.
  UINT32 Mask = Prefix == 0 ? 0 : ~0u << (32 - Prefix);
  for (int I = 0; I < 4; I++) Manual->SubnetMask.Addr[I] = static_cast<UINT8>(Mask >> (24 - 8 * I));
  return true;
}

EFI_IP4_CONFIG2_PROTOCOL *Config2Of(EFI_HANDLE Controller) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2)))) {
    return nullptr;
  }
  return Config2;
}

// What names the item in the message. Setting a value that is already in force is no failure: the
// driver's SetData turns its handler's EFI_ABORTED into success.
bool Set(EFI_IP4_CONFIG2_PROTOCOL *Config2, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data, const char *What) {
  EFI_STATUS Status = Config2->SetData(Config2, Type, Size, Data);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "quadnet-host: %s refused: %lx\n", What, static_cast<unsigned long>(Status));
    return false;
  }
  return true;
}

// The item's whole data, or none when it has none (or is not ready).
std::vector<UINT64> Get(EFI_IP4_CONFIG2_PROTOCOL *Config2, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size) {
  *Size = 0;
  // A size of 0 with a null buffer asks for the length alone. Any answer but EFI_BUFFER_TOO_SMALL
  // means that there is nothing to fetch.
  if (Config2->GetData(Config2, Type, Size, nullptr) != EFI_BUFFER_TOO_SMALL || *Size == 0) {
    *Size = 0;
    return {};
  }
  // 64-bit elements align the buffer for the structures written into it. The length is rounded up,
  // 12 bytes taking (12 + 7) / 8 = 2 elements, so callers must go by *Size and not by the vector's
  // length.
  std::vector<UINT64> Data((*Size + 7) / 8);
  if (EFI_ERROR(Config2->GetData(Config2, Type, Size, Data.data()))) {
    *Size = 0;
    return {};
  }
  return Data;
}

// Address, Mask, Router and Dns hold what the last tick saw, so that the next one prints
// differences only. Address 0 and empty strings mean not set.
struct Watch {
  EFI_EVENT Timer = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  QuadnetConfigMapped Mapped = nullptr;
  void *Context = nullptr;
  UINT32 Address = 0;
  UINT32 Mask = 0;
  std::string Router;
  std::string Dns;
};
Watch gWatch;

// Runs from the periodic timer, and once directly from QuadnetConfigWatchStart. Interface, router
// and DNS servers are compared with gWatch one after the other, so one tick can report all three.
VOID EFIAPI WatchTick(EFI_EVENT, VOID *) {
  Watch &W = gWatch;
  UINTN Size = 0;
  std::vector<UINT64> Data = Get(W.Config2, Ip4Config2DataTypeInterfaceInfo, &Size);
  // Get leaves the size at 0 when it fails; the tick then ends and the last seen values stay.
  if (Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) return;
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  std::memcpy(&Info, Data.data(), sizeof(Info));
  UINT32 Address = HostOrder(Info.StationAddress);
  UINT32 Mask = HostOrder(Info.SubnetMask);
  bool Changed = false;
  // A changed mask under the same address is reported too, and Mapped hears of it.
  if (Address != W.Address || Mask != W.Mask) {
    // Taken before the stored address is overwritten. It tells an address that went away from one
    // that was never there, which prints nothing.
    bool WasSet = W.Address != 0;
    W.Address = Address;
    W.Mask = Mask;
    if (Address != 0) {
      std::printf("configured %s/%u\n", Text(Info.StationAddress).c_str(), PrefixOf(Mask));
      if (W.Mapped != nullptr) W.Mapped(W.Context, Address, Mask);
    } else if (WasSet) {
      std::printf("unconfigured\n");
    }
    Changed = true;
  }
  // The route table follows the interface information in the same buffer.
  std::string Router;
  auto *Routes = reinterpret_cast<const UINT8 *>(Data.data()) + sizeof(Info);
  // Both limits are needed: the count comes from the data, and an entry is read only when it ends
  // inside the Size bytes that were fetched.
  for (UINT32 I = 0; I < Info.RouteTableSize && sizeof(Info) + (I + 1) * sizeof(EFI_IP4_ROUTE_TABLE) <= Size; I++) {
    EFI_IP4_ROUTE_TABLE Route;
    std::memcpy(&Route, Routes + I * sizeof(Route), sizeof(Route));
    if (HostOrder(Route.SubnetMask) == 0 && HostOrder(Route.GatewayAddress) != 0) Router = Text(Route.GatewayAddress);
  }
  // A router that disappears is recorded without a line, so the same router is printed again when
  // it comes back.
  if (Router != W.Router) {
    W.Router = Router;
    if (!Router.empty()) std::printf("router %s\n", Router.c_str());
    Changed = true;
  }
  // Without DNS servers Get sets Size to 0 and the loop does not run, which leaves an empty text
  // to compare.
  std::vector<UINT64> Dns = Get(W.Config2, Ip4Config2DataTypeDnsServer, &Size);
  std::string DnsText;
  for (UINTN At = 0; At + 4 <= Size; At += 4) {
    EFI_IPv4_ADDRESS Server;
    std::memcpy(&Server, reinterpret_cast<const UINT8 *>(Dns.data()) + At, 4);
    DnsText += (DnsText.empty() ? "" : " ") + Text(Server);
  }
  if (DnsText != W.Dns) {
    W.Dns = DnsText;
    if (!DnsText.empty()) std::printf("dns %s\n", DnsText.c_str());
    Changed = true;
  }
  // Standard output may be a pipe, where the lines would otherwise wait in the buffer.
  if (Changed) std::fflush(stdout);
}

}  // namespace

const char kQuadnetConfigUsage[] =
    "  --dhcp                configure the station by DHCP\n"
    "  --static ADDR/PREFIX  configure the station statically (PREFIX 0 to 32), with --gateway\n"
    "                        ADDR as its default route\n"
    "  --dns ADDR            with --static: a DNS server of the station (repeatable)\n"
    "  --setup               open the configuration form on the terminal before running\n"
    "  --var-store FILE      keep non-volatile variables (the stored configuration) in FILE\n"
    "Without --address the child uses the default address. \"configured ADDR/PREFIX\"\n"
    "is printed whenever the default address is set, \"router ADDR\" and \"dns ADDR ...\"\n"
    "when those are learnt.\n";

bool QuadnetConfigParseOption(int Argc, char **Argv, int *I, QuadnetConfigArgs *Config, bool *Bad) {
  std::string Arg = Argv[*I];
  auto Value = [&](std::string *Out) {
    if (*I + 1 >= Argc) {
      *Bad = true;
      std::fprintf(stderr, "quadnet-host: %s needs a value\n", Argv[*I]);
      return;
    }
    *Out = Argv[++*I];
  };
  std::string Dns;
  if (Arg == "--dhcp") {
    Config->Dhcp = true;
  } else if (Arg == "--setup") {
    Config->Setup = true;
  } else if (Arg == "--static") {
    Value(&Config->Static);
  } else if (Arg == "--dns") {
    Value(&Dns);
    Config->Dns.push_back(Dns);
  } else if (Arg == "--var-store") {
    Value(&Config->VarStore);
  } else {
    return false;
  }
  return true;
}

// Must succeed before QuadnetConfigApply, which parses the same texts again without looking at the
// result. The addresses parsed here are thrown away; only the moved gateway is kept.
bool QuadnetConfigFinishArgs(QuadnetConfigArgs *Config, std::string *Gateway, std::string *Why) {
  if (Config->Dhcp && !Config->Static.empty()) {
    *Why = "--dhcp and --static exclude each other";
    return false;
  }
  if (!Config->Dns.empty() && Config->Static.empty()) {
    *Why = "--dns needs --static";
    return false;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  EFI_IPv4_ADDRESS Address;
  if (!Config->Static.empty()) {
    if (!ParsePrefixed(Config->Static, &Manual)) {
      *Why = "bad --static " + Config->Static + " (ADDR/PREFIX, PREFIX 0 to 32)";
      return false;
    }
    Config->Gateway = *Gateway;
    Gateway->clear();
    if (!Config->Gateway.empty() && !ParseAddress(Config->Gateway, &Address)) {
      *Why = "bad --gateway " + Config->Gateway;
      return false;
    }
  }
  for (const std::string &Server : Config->Dns) {
    if (!ParseAddress(Server, &Address)) {
      *Why = "bad --dns " + Server;
      return false;
    }
  }
  return true;
}

void QuadnetConfigFirmwareOptions(const QuadnetConfigArgs &Config, HostFirmwareOptions *Options) {
  Options->VariableStorePath = Config.VarStore;
  if (Config.Setup) {
    Options->ConsoleEcho = true;
    Options->TerminalInput = HostTerminalInput::IfTty;
  }
}

bool QuadnetConfigInstallHii() {
  EFI_STATUS Status = HostHiiInstall();
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "quadnet-host: no HII services: %lx\n", static_cast<unsigned long>(Status));
    return false;
  }
  return true;
}

bool QuadnetConfigApply(EFI_HANDLE Controller, const QuadnetConfigArgs &Config, bool EchoOnDefault) {
  if (!Config.Dhcp && Config.Static.empty()) return true;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = Config2Of(Controller);
  if (Config2 == nullptr) {
    std::fprintf(stderr, "quadnet-host: the controller has no IPv4 configuration\n");
    return false;
  }
  // This value also serves the DHCP branch, as the static policy set for a moment before DHCP.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  if (Config.Dhcp) {
    EFI_IP4_CONFIG2_POLICY Current = Ip4Config2PolicyStatic;
    UINTN Size = sizeof(Current);
    // DHCP already in force starts with the first child on the default
    // address; without one, a round through the static policy starts it now.
    if (!EchoOnDefault && !EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Current)) &&
        Current == Ip4Config2PolicyDhcp &&
        !Set(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy, "the static policy")) {
      return false;
    }
    Policy = Ip4Config2PolicyDhcp;
    return Set(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy, "the DHCP policy");
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  (VOID) ParsePrefixed(Config.Static, &Manual);
  // The policy comes first: the driver refuses a manual address with EFI_WRITE_PROTECTED under any
  // policy but the static one.
  if (!Set(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy, "the static policy") ||
      !Set(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual, "the static address")) {
    return false;
  }
  // Follows the address, because setting the address can put a new route table in place and the
  // gateway's default route would go with the old one.
  if (!Config.Gateway.empty()) {
    EFI_IPv4_ADDRESS Gateway;
    (VOID) ParseAddress(Config.Gateway, &Gateway);
    if (!Set(Config2, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway, "the gateway")) return false;
  }
  if (!Config.Dns.empty()) {
    // The servers go out in one call, since each call replaces the whole list.
    std::vector<EFI_IPv4_ADDRESS> Servers(Config.Dns.size());
    for (size_t I = 0; I < Servers.size(); I++) (VOID) ParseAddress(Config.Dns[I], &Servers[I]);
    if (!Set(Config2, Ip4Config2DataTypeDnsServer, Servers.size() * sizeof(EFI_IPv4_ADDRESS), Servers.data(),
             "the DNS servers")) {
      return false;
    }
  }
  return true;
}

bool QuadnetConfigRunSetup(const QuadnetConfigArgs &Config) {
  if (!Config.Setup) return true;
  // Without a terminal no key would ever come and the form would never close.
  if (!isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "quadnet-host: --setup needs a terminal on standard input\n");
    return false;
  }
  UINTN Request = 0;
  EFI_STATUS Status = HostHiiSendFirstForm(&Request);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "quadnet-host: the setup form did not open: %lx\n", static_cast<unsigned long>(Status));
    return false;
  }
  std::fprintf(stderr, "quadnet-host: setup form left (request %lu)\n", static_cast<unsigned long>(Request));
  return true;
}

// Clearing gWatch drops the only handle of an earlier timer, so QuadnetConfigWatchStop has to come
// before a second start. The fields are filled before the timer exists because WatchTick reads
// them.
bool QuadnetConfigWatchStart(EFI_HANDLE Controller, QuadnetConfigMapped Mapped, void *Context) {
  gWatch = Watch{};
  gWatch.Config2 = Config2Of(Controller);
  gWatch.Mapped = Mapped;
  gWatch.Context = Context;
  // Timer periods count units of 100 ns: 1000000 of them make a tick every 0.1 s.
  if (gWatch.Config2 == nullptr ||
      EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchTick, nullptr, &gWatch.Timer)) ||
      EFI_ERROR(gBS->SetTimer(gWatch.Timer, TimerPeriodic, 1000000))) {
    std::fprintf(stderr, "quadnet-host: the configuration cannot be watched\n");
    return false;
  }
  // An address set before the first tick is reported right away.
  WatchTick(nullptr, nullptr);
  return true;
}

// May be called without a running watch or twice, as Timer is null then.
void QuadnetConfigWatchStop() {
  if (gWatch.Timer != nullptr) {
    gBS->CloseEvent(gWatch.Timer);
    gWatch.Timer = nullptr;
  }
}
