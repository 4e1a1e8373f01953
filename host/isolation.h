#pragma once
// Runs a call in a child process forked before any GPU work, so that a call
// that ends its process (fuel exhaustion, a device-memory overrun, a crash)
// ends only the child. The child leads its own process group and keeps only
// its event channel (descriptor 3, framed records: event_frames.h) and its
// standard output and error, which go to channels the parent reads within
// bounds. The parent stops the round, killing the whole group, when the
// timeout passes, when the event stream breaks the protocol or carries too
// many solutions, and when the host itself is interrupted. The host is the
// reaper of the round's orphans, so when the child ends it ends every
// process the round left behind, whatever its session or group; where it
// can, it runs the round in a cgroup of its own and ends that whole.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error_object.h"
#include "host/call_record.h"
#include "host/child_process.h"
#include "host/privileges.h"

namespace vorn::host {

struct IsolationLimits {
  double timeout_seconds = 0;           // 0: none
  std::uint64_t max_output = 1u << 20;  // bytes of standard output and error kept, together
  std::uint64_t max_solutions = 10000;
  std::uint64_t max_solution_bytes = 256u << 20;  // of all solution texts together
  bool sandbox = false;                           // the child in new namespaces (sandbox.h)
  // Who the child runs as once the host's set-up is done (privileges.h);
  // absent: the host's own user.
  std::optional<RunAs> run_as = std::nullopt;
  // Processes and threads the round may have at once (the pids.max of its
  // cgroup, round_cgroup.h); absent: no limit.
  std::optional<std::uint64_t> max_processes = std::nullopt;
};

// Why the parent ended the round before the child ended by itself.
enum class RoundStop { none, timed_out, protocol_violation, too_many_solutions, interrupted };

// When the parent saw the call's steps, in seconds from the fork by its own
// clock: the plug-in's loading began, its call began (the counters before it
// arrived), the call ended (it returned or threw), the child ended.
struct StepTimes {
  std::optional<double> loading;
  std::optional<double> call_began;
  std::optional<double> call_ended;
  double ended = 0;
};

struct ChildEnd {
  WaitStatus wait;
  StepTimes times;
  RoundStop stop = RoundStop::none;
  std::optional<std::string> violation;  // what broke the protocol
  int interrupt_signal = 0;
  std::string output;                // standard output, up to the bound
  std::string error_output;          // standard error, up to the bound
  std::uint64_t output_dropped = 0;  // bytes beyond the bound, counted and dropped
  std::string output_tail;           // the last bytes of standard output, kept whatever the bound
};

// `body` runs in the child with a sink that sends each event to the parent;
// the parent folds the validated events into `record` as they arrive, and
// shows `on_record` the record after each one. Errors: the channels or the
// fork could not be made, a process limit was asked for where no cgroup can
// hold it.
Outcome<ChildEnd> run_isolated(const std::function<void(const EventSink&)>& body, CallRecord& record,
                               const IsolationLimits& limits,
                               const std::function<void(const CallRecord&)>& on_record = {});

// The value of the last "Runtime signature: N" line of `output`, if any.
std::optional<std::uint64_t> signature_in_output(std::string_view output);

}  // namespace vorn::host
