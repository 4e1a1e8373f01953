// A console reporter that keeps each run's real time by its name, for the
// ratios a benchmark prints at the end (in its Finalize).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vorn::bench {

class TimedRuns : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  std::map<std::string, double> seconds_;  // in the runs' time unit
};

}  // namespace vorn::bench
