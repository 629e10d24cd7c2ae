// AsciiFormat and UnicodeFormat beside the C library's vsnprintf on the same
// messages, in two sets: number-heavy (decimal, hexadecimal, widths, short
// strings) and text-heavy (literal lines and long %a and %s arguments, as
// the loader prints paths and command lines). The last lines printed are the
// ratios ours/peer (vsnprintf's time over the engine's) over the interleaved
// repetitions.
#include <Library/PrintLib.h>

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "FigureReporter.h"

namespace {

// The engine's 32-bit %d/%x correspond to C's %d/%X; 'l' to %llu/%llX; its
// %a (ASCII) to C's %s, and its %s (UTF-16) to C's %s of the same text in
// ASCII.
struct MESSAGE {
  const char *Engine;
  const char16_t *EngineWide;
  const char *Libc;
};

constexpr MESSAGE kNumbers[] = {
    {"Station %a configured %d.%d.%d.%d/%d\n", u"Station %a configured %d.%d.%d.%d/%d\n",
     "Station %s configured %d.%d.%d.%d/%d\r\n"},
    {"[%08X] rx %10lu bytes, %-6d drops (%a)", u"[%08X] rx %10lu bytes, %-6d drops (%a)",
     "[%08X] rx %10llu bytes, %-6d drops (%s)"},
    {"Kernel at 0x%lx, size %d, initrd %5d KiB", u"Kernel at 0x%lx, size %d, initrd %5d KiB",
     "Kernel at 0x%llX, size %d, initrd %5d KiB"},
};

constexpr MESSAGE kTexts[] = {
    {"The configuration was saved; it takes effect when the network is next started.\n",
     u"The configuration was saved; it takes effect when the network is next started.\n",
     "The configuration was saved; it takes effect when the network is next started.\r\n"},
    {"Loading %a from %s\n", u"Loading %a from %s\n", "Loading %s from %s\r\n"},
    {"Command line: %a", u"Command line: %a", "Command line: %s"},
};

const char kName[] = "eth0";
const char kKernelPath[] = "\\EFI\\debian\\vmlinuz-6.1.0-18-arm64";
const char16_t kDevicePathWide[] =
    u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/IPv4(192.168.1.1,UDP,DHCP,192.168.1.20,192.168.1.1,"
    u"255.255.255.0)";
const char kDevicePath[] =
    "PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/IPv4(192.168.1.1,UDP,DHCP,192.168.1.20,192.168.1.1,"
    "255.255.255.0)";
const char kCommandLine[] =
    "console=ttyAMA0,115200 earlycon=pl011,0x9000000 root=PARTUUID=6c1a4b10-2f3e-4d5a-9b01-112233445501 rw "
    "rootwait quiet loglevel=3 systemd.show_status=auto";

char gNarrow[512];
char16_t gWide[512];

int Libc(char *Buffer, size_t Size, const char *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  int Count = vsnprintf(Buffer, Size, Format, Marker);
  va_end(Marker);
  return Count;
}

enum SET { Numbers, Texts };

// A text argument the engine takes as UTF-16 and the C library as ASCII.
struct WIDE_TEXT {
  const char16_t *Wide;
  const char *Narrow;
};
template <typename T>
T Engine(T Value) {
  return Value;
}
const char16_t *Engine(WIDE_TEXT Text) { return Text.Wide; }
template <typename T>
T Peer(T Value) {
  return Value;
}
const char *Peer(WIDE_TEXT Text) { return Text.Narrow; }

// One pass over a set's messages with the same arguments for every
// formatter.
template <typename FORMATTER>
void RunMessages(SET Set, FORMATTER &&Format) {
  if (Set == Numbers) {
    Format(kNumbers[0], kName, 192, 168, 7, 42, 24);
    Format(kNumbers[1], static_cast<unsigned>(0x2A5F00C1), static_cast<unsigned long long>(123456789012ULL), 17, kName);
    Format(kNumbers[2], static_cast<unsigned long long>(0x40080000ULL), 31457280, 8192);
  } else {
    Format(kTexts[0]);
    Format(kTexts[1], kKernelPath, WIDE_TEXT{kDevicePathWide, kDevicePath});
    Format(kTexts[2], kCommandLine);
  }
}

void BM_AsciiFormat(benchmark::State &State) {
  auto Set = static_cast<SET>(State.range(0));
  for (auto _ : State) {
    RunMessages(Set, [](const MESSAGE &M, auto... Args) {
      benchmark::DoNotOptimize(AsciiFormat(gNarrow, sizeof(gNarrow), M.Engine, Engine(Args)...));
    });
    benchmark::ClobberMemory();
  }
}

void BM_UnicodeFormat(benchmark::State &State) {
  auto Set = static_cast<SET>(State.range(0));
  for (auto _ : State) {
    RunMessages(Set, [](const MESSAGE &M, auto... Args) {
      benchmark::DoNotOptimize(UnicodeFormat(gWide, sizeof(gWide), M.EngineWide, Engine(Args)...));
    });
    benchmark::ClobberMemory();
  }
}

void BM_Vsnprintf(benchmark::State &State) {
  auto Set = static_cast<SET>(State.range(0));
  for (auto _ : State) {
    RunMessages(Set, [](const MESSAGE &M, auto... Args) {
      benchmark::DoNotOptimize(Libc(gNarrow, sizeof(gNarrow), M.Libc, Peer(Args)...));
    });
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_AsciiFormat)->Arg(Numbers)->Arg(Texts);
BENCHMARK(BM_UnicodeFormat)->Arg(Numbers)->Arg(Texts);
BENCHMARK(BM_Vsnprintf)->Arg(Numbers)->Arg(Texts);

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> Args;
  if (!BenchInitialize(&argc, argv, 9, &Args)) {
    return 1;
  }
  // The comparison is only fair if all three produce the same text.
  bool Same = true;
  for (SET Set : {Numbers, Texts}) {
    int Index = 0;
    RunMessages(Set, [&Same, &Index](const MESSAGE &M, auto... Arguments) {
      char Reference[512];
      Libc(Reference, sizeof(Reference), M.Libc, Peer(Arguments)...);
      AsciiFormat(gNarrow, sizeof(gNarrow), M.Engine, Engine(Arguments)...);
      UnicodeFormat(gWide, sizeof(gWide), M.EngineWide, Engine(Arguments)...);
      std::string Wide;
      for (const char16_t *Character = gWide; *Character != 0; Character++) {
        Wide.push_back(static_cast<char>(*Character));
      }
      if (std::string(Reference) != gNarrow || Wide != gNarrow) {
        std::fprintf(stderr, "message %d differs:\n  %s\n  %s\n  %s\n", Index, Reference, gNarrow, Wide.c_str());
        Same = false;
      }
      Index++;
    });
  }
  if (!Same) {
    return 1;
  }

  FigureReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  for (const auto &[Set, Name] : {std::pair<SET, const char *>{Numbers, "number-heavy"}, {Texts, "text-heavy"}}) {
    std::string Arg = "/" + std::to_string(Set);
    Reporter.PrintRatio(std::string("AsciiFormat, ") + Name + ", peer vsnprintf", "BM_AsciiFormat" + Arg,
                        "BM_Vsnprintf" + Arg);
    Reporter.PrintRatio(std::string("UnicodeFormat, ") + Name + ", peer vsnprintf", "BM_UnicodeFormat" + Arg,
                        "BM_Vsnprintf" + Arg);
  }
  return Reporter.Failed ? 1 : 0;
}
