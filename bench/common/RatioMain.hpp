#pragma once

// A benchmark main that, after the usual report, prints each measured
// benchmark's time as a ratio of its floor measured in the same run:
//   ratio <name> / <floor> = <x>
// Include in exactly one source file per benchmark program and call
// runWithRatios from main.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qx::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        units_[run.benchmark_name()] = run.time_unit;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration, or a negative value when the benchmark did not run.
  double seconds(const std::string& name) const {
    const auto it = times_.find(name);
    if (it == times_.end()) return -1;
    return it->second / benchmark::GetTimeUnitMultiplier(units_.at(name));
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, benchmark::TimeUnit> units_;
};

// pairs: (measured benchmark name, floor benchmark name), names as reported.
inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const auto& [measured, floor] : pairs) {
    const double a = reporter.seconds(measured);
    const double b = reporter.seconds(floor);
    if (a > 0 && b > 0) std::printf("ratio %s / %s = %.2f\n", measured.c_str(), floor.c_str(), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace qx::bench
