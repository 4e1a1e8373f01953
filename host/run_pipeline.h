#pragma once
// One benchmark round of a plug-in: the call (in a child process unless asked
// otherwise), then, in the host's own process, the evaluation of every saved
// solution against the same instance and optionally the exact baseline.
//
// The outcome is the parent's judgement: the child's wait status and the
// parent's own reasons to stop it come first; the child's events (which the
// plug-in's code could have written) only tell apart a call that returned
// from one that threw or never came back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/call_record.h"
#include "host/isolation.h"
#include "host/plugin_call.h"
#include "host/round_outcome.h"

namespace vorn::host {

inline constexpr double kDefaultTimeoutSeconds = 1800;

struct RunOptions {
  CallOptions call;
  IsolationLimits limits{kDefaultTimeoutSeconds};
  bool in_process = false;
  bool evaluate = true;  // score the saved solutions
  bool baseline = false;
  // Told each phase of the round as it begins ("generating the instance",
  // "calling the plug-in", ...), for a progress line; told "" before the
  // round writes to standard error itself (the line must go first).
  std::function<void(std::string)> on_phase;
};

// The phases a round tells on_phase: the call's five, then scoring and the
// baseline when asked for.
std::uint64_t round_phase_count(const RunOptions& options);

struct SolutionScore {
  std::optional<float> average_distance;
  std::optional<std::string> error;
};

struct RunReport {
  // Any but host_failure: a round the host could not hold is an error of run_round.
  RoundOutcome outcome = RoundOutcome::exited;
  std::optional<std::string> outcome_detail;  // what broke the protocol, what was thrown, what was tampered with
  CallRecord call;
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::optional<std::uint64_t> exhaustion_signature;  // from the "Runtime signature: N" line
  std::string plugin_output;                          // the call's standard output (isolated calls)
  std::string plugin_error_output;                    // and its standard error
  std::uint64_t plugin_output_dropped = 0;            // bytes of both beyond the bound
  std::optional<double> timeout_seconds;              // the round's limit (isolated calls)
  std::int64_t fuel_budget = 0;                       // what the host set before the call
  std::string module;                                 // the round's module (empty: the host's)
  // Built without the metering policy (vorn_add_solver_plugin's UNPOLICED):
  // its figures stand, but its metered code was not checked for escapes.
  bool unpoliced = false;
  std::vector<SolutionScore> scores;  // one per saved solution
  std::optional<float> baseline_distance;
  std::vector<Phase> phases;  // the call's phases, then the host's
  // The host failed while scoring: the report lists what the plug-in saved,
  // and the host ends with its own failure status.
  std::optional<std::string> host_failure;
  // The host was asked to stop (SIGINT, SIGTERM) during the round.
  std::optional<int> interrupted_by;
};

// The score of a round: the average distance of the last solution saved,
// which is the solver's final answer.
std::optional<float> round_score(const RunReport& report);
// The fuel the call used, where its counters were read before and after it.
std::optional<std::int64_t> round_fuel_used(const RunReport& report);

// The plug-in file defines the marker of a build without the metering
// policy (false also when the file cannot be read: its round says why).
bool plugin_is_unpoliced(const std::string& plugin);

// Errors are the host's own (set-up on the GPU, a fork that failed, a
// plug-in the loader refuses): the round could not be held.
Outcome<RunReport> run_round(const RunOptions& options);

// Loads the plug-in in a child and runs its help there; returns what it
// wrote on standard output. Errors: the child could not be made, the loader
// refused the plug-in.
Outcome<std::string> run_help(const std::string& plugin, const IsolationLimits& limits);

}  // namespace vorn::host
