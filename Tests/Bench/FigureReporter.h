// The console report of a benchmark program, which also keeps the figures
// of every repetition by name ("BM_Name", or "BM_Name/args" for runs with
// arguments), so that the program can print its ratios afterwards. The
// programs run their repetitions interleaved (BenchMain), so that a burst of
// other work on the machine falls on both sides of a ratio alike; a ratio is
// taken per repetition and reported as its min, median and max.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The spread of one figure over the repetitions.
struct Spread {
  double Min = 0;
  double Median = 0;
  double Max = 0;
  bool Valid() const { return Max > 0; }
};

inline Spread SpreadOf(std::vector<double> Values) {
  Spread S;
  std::erase_if(Values, [](double V) { return !(V > 0); });
  if (Values.empty()) return S;
  std::sort(Values.begin(), Values.end());
  S.Min = Values.front();
  S.Max = Values.back();
  size_t Half = Values.size() / 2;
  S.Median = Values.size() % 2 != 0 ? Values[Half] : (Values[Half - 1] + Values[Half]) / 2;
  return S;
}

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(OO_Defaults) {}

  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.run_type == Run::RT_Aggregate) continue;
      if (R.error_occurred) {
        Failed = true;
        continue;
      }
      std::string Name = R.run_name.function_name;
      if (!R.run_name.args.empty()) Name += "/" + R.run_name.args;
      Figures &F = ByName[Name];
      F.CpuTime.push_back(R.GetAdjustedCPUTime());
      auto Rate = R.counters.find("items_per_second");
      double Items = Rate != R.counters.end() ? Rate->second.value : 0;
      // Time per item in nanoseconds; per iteration for runs that count none.
      double PerIteration = R.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                            benchmark::GetTimeUnitMultiplier(R.time_unit);
      F.NsPerItem.push_back(Items > 0 ? 1e9 / Items : PerIteration);
    }
  }

  // Nanoseconds per item (per iteration for runs that count no items), one
  // entry per repetition; empty for a run not made.
  const std::vector<double> &NsPerItem(const std::string &Name) const { return Find(Name).NsPerItem; }
  Spread NsPerItemSpread(const std::string &Name) const { return SpreadOf(NsPerItem(Name)); }

  // Peer time over our time, repetition by repetition: above 1 we are faster.
  Spread Ratio(const std::string &Ours, const std::string &Peer) const {
    return RatioOf(NsPerItem(Ours), NsPerItem(Peer));
  }
  static Spread RatioOf(const std::vector<double> &Ours, const std::vector<double> &Peer) {
    std::vector<double> Ratios;
    for (size_t I = 0; I < Ours.size() && I < Peer.size(); I++) {
      if (Ours[I] > 0) Ratios.push_back(Peer[I] / Ours[I]);
    }
    return SpreadOf(Ratios);
  }

  // One line "ratio <What> ours/peer  min/median/max" (higher is better).
  static void PrintRatio(const std::string &What, const Spread &S) {
    if (!S.Valid()) return;
    std::printf("ratio %-60s ours/peer  %.2f / %.2f / %.2f (min/median/max)\n", What.c_str(), S.Min, S.Median, S.Max);
  }
  void PrintRatio(const std::string &What, const std::string &Ours, const std::string &Peer) const {
    PrintRatio(What, Ratio(Ours, Peer));
  }

  // A run ended with an error (SkipWithError): its figures are not kept.
  bool Failed = false;

 private:
  struct Figures {
    std::vector<double> CpuTime;
    std::vector<double> NsPerItem;
  };
  const Figures &Find(const std::string &Name) const {
    static const Figures None;
    auto Found = ByName.find(Name);
    return Found == ByName.end() ? None : Found->second;
  }
  std::map<std::string, Figures> ByName;
};

// Runs the program's benchmarks with Repetitions interleaved repetitions
// unless the command line says otherwise; returns false on an unknown flag.
inline bool BenchInitialize(int *argc, char **argv, int Repetitions, std::vector<char *> *Storage) {
  static char Interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::string Repeat;
  Repeat = "--benchmark_repetitions=" + std::to_string(Repetitions);
  Storage->assign(argv, argv + *argc);
  Storage->insert(Storage->begin() + 1, {Interleave, Repeat.data()});
  Storage->push_back(nullptr);
  *argc = static_cast<int>(Storage->size()) - 1;
  benchmark::Initialize(argc, Storage->data());
  return !benchmark::ReportUnrecognizedArguments(*argc, Storage->data());
}

// Declared for each bench program, because the product libraries'
// freestanding flags reach these programs too, and under them main is an
// ordinary function.
int main(int argc, char **argv);
