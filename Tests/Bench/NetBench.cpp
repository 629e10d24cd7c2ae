// InetBlockChecksum beside the read-and-add limit over the same memory: a
// loop that adds 64-bit words in four independent chains in general
// registers, as the target's code is built, at 1500 bytes and 64 KiB; and
// slicing a 64 KiB datagram into 1480-byte fragments beside copying it into
// them. The last lines printed are the ratios ours/peer (peer time over our
// time) over the interleaved repetitions.
#include <Library/NetLib.h>
#include <Platform/Host/HostFirmware.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FigureReporter.h"
#include "ReadAddPeer.h"

namespace {

constexpr UINT32 kPayload = 65515;  // the largest IPv4 payload
constexpr UINT32 kFragment = 1480;  // payload of a fragment on Ethernet
constexpr UINT32 kHeadRoom = 60;

// 64-byte aligned, so that both loops see the same alignment.
alignas(64) UINT8 gMemory[65536];

void BM_InetBlockChecksum(benchmark::State &State) {
  auto Len = static_cast<UINT32>(State.range(0));
  for (auto _ : State) {
    benchmark::DoNotOptimize(InetBlockChecksum(gMemory, Len));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Len);
}

void BM_ReadAdd64x4(benchmark::State &State) {
  auto Len = static_cast<size_t>(State.range(0));
  for (auto _ : State) {
    benchmark::DoNotOptimize(ReadAdd64x4(reinterpret_cast<const UINT64 *>(gMemory), Len / 8));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Len));
}

BENCHMARK(BM_InetBlockChecksum)->Arg(1500)->Arg(65536);
BENCHMARK(BM_ReadAdd64x4)->Arg(1500)->Arg(65536);

PACKET_BUF *Datagram() {
  static PACKET_BUF *Packet = nullptr;
  if (Packet == nullptr) {
    Packet = PacketBufAllocate(kHeadRoom + kPayload);
    PacketBufReserveHead(Packet, kHeadRoom);
    memcpy(PacketBufExtend(Packet, kPayload, PACKET_BUF_TAIL), gMemory, kPayload);
  }
  return Packet;
}

// What the output path does: fragments that share the datagram's bytes,
// each with head room for its header.
void BM_SliceDatagram(benchmark::State &State) {
  PACKET_BUF *Packet = Datagram();
  PACKET_BUF *Fragments[kPayload / kFragment + 1];
  for (auto _ : State) {
    UINT32 Count = 0;
    for (UINT32 Offset = 0; Offset < kPayload; Offset += kFragment) {
      UINT32 Len = kPayload - Offset < kFragment ? kPayload - Offset : kFragment;
      Fragments[Count++] = PacketBufSlice(Packet, Offset, Len, kHeadRoom);
    }
    for (UINT32 Index = 0; Index < Count; Index++) {
      PacketBufRelease(Fragments[Index]);
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kPayload);
  State.counters["fragments"] = (kPayload + kFragment - 1) / kFragment;
}

// The same fragments as private copies.
void BM_CopyDatagram(benchmark::State &State) {
  PACKET_BUF *Packet = Datagram();
  PACKET_BUF *Fragments[kPayload / kFragment + 1];
  for (auto _ : State) {
    UINT32 Count = 0;
    for (UINT32 Offset = 0; Offset < kPayload; Offset += kFragment) {
      UINT32 Len = kPayload - Offset < kFragment ? kPayload - Offset : kFragment;
      PACKET_BUF *Copy = PacketBufAllocate(kHeadRoom + Len);
      PacketBufReserveHead(Copy, kHeadRoom);
      PacketBufRead(Packet, Offset, Len, PacketBufExtend(Copy, Len, PACKET_BUF_TAIL));
      Fragments[Count++] = Copy;
    }
    for (UINT32 Index = 0; Index < Count; Index++) {
      PacketBufRelease(Fragments[Index]);
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kPayload);
}

BENCHMARK(BM_SliceDatagram);
BENCHMARK(BM_CopyDatagram);

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> Args;
  if (!BenchInitialize(&argc, argv, 9, &Args)) {
    return 1;
  }
  for (size_t Index = 0; Index < sizeof(gMemory); Index++) {
    gMemory[Index] = static_cast<UINT8>(Index * 131 + (Index >> 8));
  }
  HostFirmwareOptions Options;
  Options.VirtualClock = true;
  if (HostFirmwareStart(Options) == nullptr) {
    return 1;
  }
  FigureReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  PacketBufRelease(Datagram());
  HostFirmwareStop();

  for (const char *Size : {"1500", "65536"}) {
    FigureReporter::PrintRatio(
        std::string("InetBlockChecksum at ") + Size + " bytes, peer 4-chain read-add",
        Reporter.Ratio(std::string("BM_InetBlockChecksum/") + Size, std::string("BM_ReadAdd64x4/") + Size));
  }
  Reporter.PrintRatio("slice 64 KiB into 1480-byte fragments, peer copying", "BM_SliceDatagram", "BM_CopyDatagram");
  Spread Slice = Reporter.NsPerItemSpread("BM_SliceDatagram");
  if (Slice.Valid()) {
    std::printf("slice 64 KiB into 1480-byte fragments: %.0f ns median (%.0f ns a fragment)\n", Slice.Median,
                Slice.Median / ((kPayload + kFragment - 1) / kFragment));
  }
  return Reporter.Failed ? 1 : 0;
}
