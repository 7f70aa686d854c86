// Shared by the engine's micro-benchmarks: every benchmark runs five times, interleaved at random
// so that a noisy moment of a shared machine hits all of them alike, and the median is reported.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quorvel::bench {

// Keeps each run's CPU time per iteration, divided by `divisor`, under the benchmark's name.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  explicit MedianCollector(double divisor) : divisor_(divisor) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime() / divisor_);
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 for a benchmark that did not run (filtered out).
  double median(const std::string& name) const {
    auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return 0;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

 private:
  double divisor_;
  std::map<std::string, std::vector<double>> times_;
};

// Runs the registered benchmarks; options given on the command line come after ours and win.
inline void runRepeated(int argc, char** argv, MedianCollector& collector) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true",
              minTime = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), minTime.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&collector);
}

}  // namespace quorvel::bench
