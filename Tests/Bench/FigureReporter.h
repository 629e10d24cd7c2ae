// The console report of a benchmark program, which also keeps the figures
// of every run by name ("BM_Name", or "BM_Name/args" for runs with
// arguments), so that the program can print its ratios afterwards. With
// repetitions the median stands for the benchmark: a burst of other work on
// the machine moves the mean, not the median.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name != "median") {
        continue;
      }
      if (R.error_occurred) {
        Failed = true;
        continue;
      }
      std::string Name = R.run_name.function_name;
      if (!R.run_name.args.empty()) {
        Name += "/" + R.run_name.args;
      }
      Figures &F = ByName[Name];
      F.CpuTime = R.GetAdjustedCPUTime();
      auto Rate = R.counters.find("items_per_second");
      F.ItemsPerSecond = Rate != R.counters.end() ? Rate->second.value : 0;
    }
  }

  // CPU time per iteration in the report's unit, 0 for a run not made.
  double CpuTime(const std::string &Name) const { return Find(Name).CpuTime; }
  // Items per second, 0 for a run not made or one that counts no items.
  double ItemsPerSecond(const std::string &Name) const { return Find(Name).ItemsPerSecond; }

  // A run ended with an error (SkipWithError): its figures are not kept.
  bool Failed = false;

 private:
  struct Figures {
    double CpuTime = 0;
    double ItemsPerSecond = 0;
  };
  const Figures &Find(const std::string &Name) const {
    static const Figures None;
    auto Found = ByName.find(Name);
    return Found == ByName.end() ? None : Found->second;
  }
  std::map<std::string, Figures> ByName;
};
