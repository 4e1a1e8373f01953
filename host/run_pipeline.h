#pragma once
// One benchmark round of a plug-in: the call (in a child process unless asked
// otherwise), then, in the host's own process, the evaluation of every saved
// solution against the same instance and optionally the exact baseline.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/call_record.h"
#include "host/plugin_call.h"
#include "host/plugin_library.h"

namespace vorn::host {

struct RunOptions {
  CallOptions call;
  bool in_process = false;
  bool evaluate = true;  // score the saved solutions
  bool baseline = false;
};

struct SolutionScore {
  std::optional<float> average_distance;
  std::optional<std::string> error;
};

struct RunReport {
  // "success", "error", "out of fuel", "device memory budget exceeded",
  // "crashed" (a signal) or "exited" (any other status).
  std::string outcome;
  CallRecord call;
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::optional<std::uint64_t> exhaustion_signature;  // from the "Runtime signature: N" line
  std::string plugin_output;                           // the call's standard output (isolated calls)
  std::vector<SolutionScore> scores;                   // one per saved solution
  std::optional<float> baseline_distance;
  std::vector<Phase> phases;  // the call's phases, then the host's
};

// The score of a round: the average distance of the last solution saved,
// which is the solver's final answer.
std::optional<float> round_score(const RunReport& report);

// Errors are the host's own (set-up on the GPU, a fork that failed, an
// unusable baseline): the round could not be held.
Outcome<RunReport> run_round(const PluginLibrary& plugin, const RunOptions& options);

}  // namespace vorn::host
