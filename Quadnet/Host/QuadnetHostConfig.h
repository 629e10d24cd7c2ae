// The station configuration of quadnet-host: its options (--dhcp, --static
// with gateway and DNS servers, --setup, --var-store), applied through the
// first controller's EFI_IP4_CONFIG2_PROTOCOL, the setup form on the
// terminal, and the watch that reports the default address once it is set.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Uefi.h>

#include <string>
#include <vector>

struct QuadnetConfigArgs {
  bool Dhcp = false;
  std::string Static;  // ADDR/PREFIX
  std::string Gateway;
  std::vector<std::string> Dns;
  bool Setup = false;
  std::string VarStore;
};

// Takes Argv[*I] when it is one of the options above (with its value, moving
// *I past it) and returns true; *Bad is set (and said on stderr) when its
// value is missing.
bool QuadnetConfigParseOption(int Argc, char **Argv, int *I, QuadnetConfigArgs *Config, bool *Bad);
// Checks the options together. --gateway is shared with the echo child: it
// belongs to --static when that is given, and is taken out of *Gateway.
// *Why tells what is wrong when false is returned.
bool QuadnetConfigFinishArgs(QuadnetConfigArgs *Config, std::string *Gateway, std::string *Why);
extern const char kQuadnetConfigUsage[];

void QuadnetConfigFirmwareOptions(const QuadnetConfigArgs &Config, HostFirmwareOptions *Options);
// The HII services the driver's form is published to; right after the
// firmware starts.
bool QuadnetConfigInstallHii();

// Applies --dhcp or --static to the controller after it is connected; with
// neither, the stored configuration is already in force. EchoOnDefault says
// that an IPv4 child will use the default address, which starts DHCP itself.
bool QuadnetConfigApply(EFI_HANDLE Controller, const QuadnetConfigArgs &Config, bool EchoOnDefault);
// With --setup, shows the first form set on the terminal until it is left.
bool QuadnetConfigRunSetup(const QuadnetConfigArgs &Config);

// Polls the controller's interface information and prints "configured
// ADDR/PREFIX" whenever the default station address changes ("unconfigured"
// when it is taken away), "router ADDR" and "dns ADDR ..." when those change;
// Mapped hears of each new address (host order).
typedef void (*QuadnetConfigMapped)(void *Context, UINT32 Address, UINT32 Mask);
bool QuadnetConfigWatchStart(EFI_HANDLE Controller, QuadnetConfigMapped Mapped, void *Context);
void QuadnetConfigWatchStop();
