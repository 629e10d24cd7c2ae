// AsciiFormat and UnicodeFormat beside the C library's vsnprintf on the same
// mixed messages (decimal, hexadecimal, strings, widths). The last lines
// printed are the engine/vsnprintf time ratios.
#include <Library/PrintLib.h>

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FigureReporter.h"

namespace {

// The engine's 32-bit %d/%x correspond to C's %d/%X; 'l' to %llu/%llX; its
// %a (ASCII) to C's %s.
struct MESSAGE {
  const char *Engine;
  const char16_t *EngineWide;
  const char *Libc;
};

constexpr MESSAGE kMessages[] = {
    {"Station %a configured %d.%d.%d.%d/%d\n", u"Station %a configured %d.%d.%d.%d/%d\n",
     "Station %s configured %d.%d.%d.%d/%d\r\n"},
    {"[%08X] rx %10lu bytes, %-6d drops (%a)", u"[%08X] rx %10lu bytes, %-6d drops (%a)",
     "[%08X] rx %10llu bytes, %-6d drops (%s)"},
    {"Kernel at 0x%lx, size %d, initrd %5d KiB", u"Kernel at 0x%lx, size %d, initrd %5d KiB",
     "Kernel at 0x%llX, size %d, initrd %5d KiB"},
};

const char kName[] = "eth0";
char gNarrow[256];
char16_t gWide[256];

int Libc(char *Buffer, size_t Size, const char *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  int Count = vsnprintf(Buffer, Size, Format, Marker);
  va_end(Marker);
  return Count;
}

// One pass over the three messages with the same arguments for every
// formatter.
template <typename FORMATTER>
void RunMessages(FORMATTER &&Format) {
  Format(0, kName, 192, 168, 7, 42, 24);
  Format(1, static_cast<unsigned>(0x2A5F00C1), static_cast<unsigned long long>(123456789012ULL), 17, kName);
  Format(2, static_cast<unsigned long long>(0x40080000ULL), 31457280, 8192);
}

void BM_AsciiFormat(benchmark::State &State) {
  for (auto _ : State) {
    RunMessages([](int Index, auto... Args) {
      benchmark::DoNotOptimize(AsciiFormat(gNarrow, sizeof(gNarrow), kMessages[Index].Engine, Args...));
    });
    benchmark::ClobberMemory();
  }
}

void BM_UnicodeFormat(benchmark::State &State) {
  for (auto _ : State) {
    RunMessages([](int Index, auto... Args) {
      benchmark::DoNotOptimize(UnicodeFormat(gWide, sizeof(gWide), kMessages[Index].EngineWide, Args...));
    });
    benchmark::ClobberMemory();
  }
}

void BM_Vsnprintf(benchmark::State &State) {
  for (auto _ : State) {
    RunMessages([](int Index, auto... Args) {
      benchmark::DoNotOptimize(Libc(gNarrow, sizeof(gNarrow), kMessages[Index].Libc, Args...));
    });
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_AsciiFormat);
BENCHMARK(BM_UnicodeFormat);
BENCHMARK(BM_Vsnprintf);

} // namespace

// Declared because the product libraries' freestanding flags reach this
// program too, and under them main is an ordinary function.
int main(int argc, char **argv);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // The comparison is only fair if all three produce the same text.
  bool Same = true;
  RunMessages([&Same](int Index, auto... Args) {
    char Reference[256];
    Libc(Reference, sizeof(Reference), kMessages[Index].Libc, Args...);
    AsciiFormat(gNarrow, sizeof(gNarrow), kMessages[Index].Engine, Args...);
    UnicodeFormat(gWide, sizeof(gWide), kMessages[Index].EngineWide, Args...);
    std::string Wide;
    for (const char16_t *Character = gWide; *Character != 0; Character++) {
      Wide.push_back(static_cast<char>(*Character));
    }
    if (std::string(Reference) != gNarrow || Wide != gNarrow) {
      std::fprintf(stderr, "message %d differs:\n  %s\n  %s\n  %s\n", Index, Reference, gNarrow, Wide.c_str());
      Same = false;
    }
  });
  if (!Same) {
    return 1;
  }

  FigureReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  double Reference = Reporter.CpuTime("BM_Vsnprintf");
  if (Reference > 0) {
    std::printf("ratio AsciiFormat/vsnprintf   %.2f\n", Reporter.CpuTime("BM_AsciiFormat") / Reference);
    std::printf("ratio UnicodeFormat/vsnprintf %.2f\n", Reporter.CpuTime("BM_UnicodeFormat") / Reference);
  }
  return 0;
}
