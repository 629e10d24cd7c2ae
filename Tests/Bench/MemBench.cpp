// CopyMem, SetMem and ZeroMem beside the C library's memcpy, memmove and
// memset on the same memory: copies between distinct buffers from a
// message's size to a few MiB, a frame's payload copied to an address
// aligned differently (behind a 14-byte Ethernet and a 20-byte IPv4
// header), the loader's kind of move (a large image
// shifted up within its own pages, the ranges overlapping), and fills. The
// last lines printed are the ratios ours/peer (peer time over ours) over the
// interleaved repetitions.
#include <Library/BaseMemoryLib.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FigureReporter.h"

namespace {

constexpr size_t kLargest = 4 << 20;
// The loader moves its image up by less than the image's length.
constexpr size_t kMoveDistance = 1536 << 10;
const int64_t kCopySizes[] = {64, 1500, 65536, kLargest};

// Page-aligned, as the loader's buffers are; one extra move distance for
// the overlapping moves.
UINT8 *gSource;
UINT8 *gDest;

void Prepare() {
  gSource = static_cast<UINT8 *>(std::aligned_alloc(4096, kLargest + kMoveDistance));
  gDest = static_cast<UINT8 *>(std::aligned_alloc(4096, kLargest + kMoveDistance));
  for (size_t Index = 0; Index < kLargest + kMoveDistance; Index++) {
    gSource[Index] = static_cast<UINT8>(Index * 131 + (Index >> 8));
    gDest[Index] = static_cast<UINT8>(Index);
  }
}

// Runs Body, which moves Bytes bytes of the buffers, once an iteration.
template <typename BODY>
void Timed(benchmark::State &State, size_t Bytes, BODY Body) {
  for (auto _ : State) {
    Body();
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Bytes));
}

template <typename COPY>
void Copies(benchmark::State &State, COPY Copy) {
  auto Len = static_cast<size_t>(State.range(0));
  Timed(State, Len, [&] { benchmark::DoNotOptimize(Copy(gDest, gSource, Len)); });
}

void BM_CopyMem(benchmark::State &State) { Copies(State, CopyMem); }
void BM_Memcpy(benchmark::State &State) { Copies(State, std::memcpy); }

// Where a frame's payload lands behind its headers: 34 bytes in, so the
// destination is two bytes off the source's word alignment.
constexpr size_t kFrameHeaders = 14 + 20;

template <typename COPY>
void MisalignedCopies(benchmark::State &State, COPY Copy) {
  auto Len = static_cast<size_t>(State.range(0));
  Timed(State, Len, [&] { benchmark::DoNotOptimize(Copy(gDest + kFrameHeaders, gSource, Len)); });
}

void BM_CopyMemMisaligned(benchmark::State &State) { MisalignedCopies(State, CopyMem); }
void BM_MemcpyMisaligned(benchmark::State &State) { MisalignedCopies(State, std::memcpy); }

// Up and back down again, so that every iteration moves the same bytes.
template <typename COPY>
void Moves(benchmark::State &State, COPY Copy) {
  auto Len = static_cast<size_t>(State.range(0));
  Timed(State, 2 * Len, [&] {
    benchmark::DoNotOptimize(Copy(gDest + kMoveDistance, gDest, Len));
    benchmark::DoNotOptimize(Copy(gDest, gDest + kMoveDistance, Len));
  });
}

void BM_CopyMemOverlapping(benchmark::State &State) { Moves(State, CopyMem); }
void BM_Memmove(benchmark::State &State) { Moves(State, std::memmove); }

template <typename FILL>
void Fills(benchmark::State &State, FILL Fill) {
  auto Len = static_cast<size_t>(State.range(0));
  Timed(State, Len, [&] { Fill(gDest, Len); });
}

void BM_ZeroMem(benchmark::State &State) {
  Fills(State, [](UINT8 *Buffer, size_t Len) { ZeroMem(Buffer, Len); });
}
void BM_MemsetZero(benchmark::State &State) {
  Fills(State, [](UINT8 *Buffer, size_t Len) { std::memset(Buffer, 0, Len); });
}

void CopySizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : kCopySizes) Bench->Arg(Size);
}

BENCHMARK(BM_CopyMem)->Apply(CopySizes);
BENCHMARK(BM_Memcpy)->Apply(CopySizes);
BENCHMARK(BM_CopyMemMisaligned)->Arg(1480)->Arg(65536);
BENCHMARK(BM_MemcpyMisaligned)->Arg(1480)->Arg(65536);
BENCHMARK(BM_CopyMemOverlapping)->Arg(kLargest);
BENCHMARK(BM_Memmove)->Arg(kLargest);
BENCHMARK(BM_ZeroMem)->Arg(1500)->Arg(kLargest);
BENCHMARK(BM_MemsetZero)->Arg(1500)->Arg(kLargest);

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> Args;
  if (!BenchInitialize(&argc, argv, 9, &Args)) {
    return 1;
  }
  Prepare();
  FigureReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  for (int64_t Size : kCopySizes) {
    std::string Arg = "/" + std::to_string(Size);
    Reporter.PrintRatio("CopyMem of " + std::to_string(Size) + " bytes, peer memcpy", "BM_CopyMem" + Arg,
                        "BM_Memcpy" + Arg);
  }
  for (const char *Size : {"1480", "65536"}) {
    Reporter.PrintRatio(std::string("CopyMem of ") + Size + " bytes to a frame's payload, peer memcpy",
                        std::string("BM_CopyMemMisaligned/") + Size, std::string("BM_MemcpyMisaligned/") + Size);
  }
  std::string Largest = "/" + std::to_string(kLargest);
  Reporter.PrintRatio("CopyMem moving 4 MiB up and down 1.5 MiB, peer memmove", "BM_CopyMemOverlapping" + Largest,
                      "BM_Memmove" + Largest);
  for (const char *Size : {"1500", "4194304"}) {
    Reporter.PrintRatio(std::string("ZeroMem of ") + Size + " bytes, peer memset", std::string("BM_ZeroMem/") + Size,
                        std::string("BM_MemsetZero/") + Size);
  }
  std::free(gSource);
  std::free(gDest);
  return Reporter.Failed ? 1 : 0;
}
