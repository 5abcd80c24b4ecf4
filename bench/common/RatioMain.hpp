#pragma once

// A benchmark main that, after the usual report, prints each measured
// benchmark's time as a ratio of its floor measured in the same run:
//   ratio <name> / <floor> = <x>
// Include in exactly one source file per benchmark program and call
// runWithRatios from main.
//
// On a machine others share, one measurement of each side can land in a
// quiet and a busy moment: by default every benchmark is repeated and the
// repetitions of all benchmarks are run in random order, and each ratio is
// taken between medians. Options given on the command line win.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qx::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.str();
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        samples_[name].push_back(seconds);
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median seconds per iteration, or a negative value when the benchmark
  // did not run.
  double seconds(const std::string& name) const {
    if (const auto it = medians_.find(name); it != medians_.end()) return it->second;
    const auto it = samples_.find(name);
    if (it == samples_.end() || it->second.empty()) return -1;
    std::vector<double> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

struct RatioOptions {
  int repetitions = 5;
  // Programs whose floors depend on what ran before them keep their order.
  bool interleave = true;
};

// pairs: (measured benchmark name, floor benchmark name), names as reported
// without an aggregate suffix.
inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         RatioOptions options = {}) {
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=" + std::to_string(options.repetitions),
      "--benchmark_display_aggregates_only=true"};
  if (options.interleave) defaults.push_back("--benchmark_enable_random_interleaving=true");
  std::vector<char*> args(argv, argv + argc);
  for (auto& option : defaults) {
    const std::string flag = option.substr(0, option.find('='));
    const bool given = std::any_of(args.begin() + 1, args.end(), [&](const char* arg) {
      return std::strncmp(arg, flag.c_str(), flag.size()) == 0;
    });
    if (!given) args.push_back(option.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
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
