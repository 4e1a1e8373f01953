#include "host/run_pipeline.h"

#include <algorithm>
#include <cstdio>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/instance_shape.h"
#include "challenges/vector_search/solution.h"
#include "common/exit_status.h"
#include "common/fatal.h"
#include "host/arguments.h"
#include "host/baseline/baseline.h"
#include "host/budgeted_image.h"
#include "host/child_process.h"
#include "host/gpu_session.h"
#include "host/memory_hint.h"
#include "host/solution_fault.h"
#include "host/stopwatch.h"

namespace vorn::host {
namespace {

std::string signal_text(int signal) { return "signal " + std::to_string(signal); }

// Before the plug-in was loaded only the host's own code ran in the child:
// however that stage ended, the host failed.
Error set_up_failure(const CallRecord& call, const ChildEnd& end, const RunOptions& options) {
  // The most specific cause comes first: the message the child sent, then the parent's reason for
  // stopping it, then the bare wait status. A child stopped at the timeout is thus reported as
  // such and not by the signal or status it ended with.
  if (call.host_failure)
    return Error(with_memory_hint(*call.host_failure, options.call.track, options.call.gpu.device));
  if (end.stop == RoundStop::timed_out)
    return Error("the host's set-up of the round did not finish within the timeout");
  if (end.stop == RoundStop::protocol_violation)
    return Error("the host's set-up of the round broke the event protocol: " + end.violation.value_or("?"));
  if (end.wait.exited && end.wait.status == kDeviceMemoryBudgetStatus)
    return Error("the instance alone does not fit in the device memory budget of " +
                 std::to_string(options.call.gpu.memory_budget) + " bytes");
  if (!end.wait.exited) return Error("the host's set-up of the round ended by " + signal_text(end.wait.signal));
  return Error("the host's set-up of the round ended with status " + std::to_string(end.wait.status));
}

void classify_isolated(RunReport& report, const ChildEnd& end) {
  const CallRecord& call = report.call;
  if (!end.wait.exited) report.signal = end.wait.signal;
  else report.exit_status = end.wait.status;
  switch (end.stop) {
    case RoundStop::timed_out: report.outcome = RoundOutcome::timed_out; return;
    case RoundStop::too_many_solutions:
      report.outcome = RoundOutcome::too_many_solutions;
      report.outcome_detail = end.violation;
      return;
    case RoundStop::protocol_violation:
      report.outcome = RoundOutcome::protocol_violation;
      report.outcome_detail = end.violation;
      return;
    case RoundStop::interrupted:
    case RoundStop::none: break;
  }
  if (!end.wait.exited) {
    report.outcome = RoundOutcome::crashed;
    return;
  }
  if (end.wait.status == kOutOfFuelStatus) {
    report.outcome = RoundOutcome::out_of_fuel;
    report.exhaustion_signature = signature_in_output(end.output_tail);
    // The plug-in's initialisers drew on the round's budget (budgeted_image.h).
    if (!call.before) report.outcome_detail = "while loading the plug-in";
  } else if (end.wait.status == kDeviceMemoryBudgetStatus) {
    report.outcome = RoundOutcome::device_memory_budget_exceeded;
  } else if (end.wait.status != 0) {
    report.outcome = RoundOutcome::exited;
  } else if (end.violation) {
    // A record cut off by the end of a stream whose writer exited normally.
    report.outcome = RoundOutcome::protocol_violation;
    report.outcome_detail = end.violation;
  } else if (call.malformed_error) {
    report.outcome = RoundOutcome::protocol_violation;
    report.outcome_detail = call.malformed_error;
  } else if (call.returned) {
    report.outcome = call.error ? RoundOutcome::error : RoundOutcome::success;
  } else if (call.thrown) {
    report.outcome = RoundOutcome::threw;
    report.outcome_detail = call.thrown;
  } else {
    report.outcome = RoundOutcome::exited;  // status 0 without coming back from the call
  }
}

// A call that returned counters no metered code can leave: they were written,
// so none of its figures, and no score, stand.
void classify_tampering(RunReport& report) {
  const CallRecord& call = report.call;
  if (!call_returned(report.outcome) || !call.before || !call.after) return;
  if (auto impossible = impossible_change(*call.before, *call.after)) {
    report.outcome = RoundOutcome::tampered;
    report.outcome_detail = std::move(impossible);
  }
}

// The call's times are the parent's own: from the counters read right before
// the call, as received, to its return or throw as received, or else to the
// child's end. Whatever the child said they were is replaced.
void use_parent_times(CallRecord& call, const StepTimes& times) {
  const auto set = [&](std::string_view name, double seconds) {
    for (Phase& phase : call.phases)
      if (phase.name == name) {
        phase.seconds = seconds;
        return;
      }
    call.phases.push_back({std::string(name), seconds});
  };
  if (times.loading && times.call_began) set("load_plugin", *times.call_began - *times.loading);
  if (times.call_began) set("call", std::max(0.0, times.call_ended.value_or(times.ended) - *times.call_began));
}

// The figures a returned call reports are the plug-in's word: one that
// contradicts what the host knows makes the round a protocol violation. The
// device memory peak covers the instance the host generated (its database
// and queries at least) and, with a budget, which the GPU enforces by ending
// the process, stays within it.
void check_reported_figures(RunReport& report, const CallOptions& call) {
  if (!call_returned(report.outcome)) return;
  const std::uint64_t instance_bytes = std::uint64_t(sizeof(float)) * vector_search::kVectorDims *
                                       (vector_search::kDatabaseVectorsPerQuery + 1) * call.track.num_queries;
  const std::optional<std::uint64_t>& peak = report.call.device_memory_peak;
  std::optional<std::string> contradiction;
  if (!peak) contradiction = "the call returned without a device memory peak";
  else if (*peak < instance_bytes)
    contradiction = "the device memory peak reported (" + std::to_string(*peak) +
                    " bytes) is below the instance's own (" + std::to_string(instance_bytes) + " bytes)";
  else if (call.gpu.memory_budget != 0 && *peak > call.gpu.memory_budget)
    contradiction = "the device memory peak reported (" + std::to_string(*peak) +
                    " bytes) is above the device memory budget (" + std::to_string(call.gpu.memory_budget) + " bytes)";
  if (!contradiction) return;
  report.outcome = RoundOutcome::protocol_violation;
  report.outcome_detail = std::move(contradiction);
}

// A call that returned after its kernels overdrew the device-side budget:
// their launches failed with the GPU layer's out-of-fuel error.
void classify_device_fuel(RunReport& report, const GpuOptions& gpu) {
  const CallRecord& call = report.call;
  if (call_returned(report.outcome) && gpu.device_fuel_budget && call.device_fuel_total &&
      *call.device_fuel_total > *gpu.device_fuel_budget)
    report.outcome = RoundOutcome::out_of_fuel;
}

void classify_in_process(RunReport& report) {
  if (report.call.malformed_error) {
    report.outcome = RoundOutcome::protocol_violation;
    report.outcome_detail = report.call.malformed_error;
  } else if (report.call.thrown) {
    report.outcome = RoundOutcome::threw;
    report.outcome_detail = report.call.thrown;
  } else {
    report.outcome = report.call.error ? RoundOutcome::error : RoundOutcome::success;
  }
}

// The phase of the call that its events say is running: each event ends
// one of the child's steps (call_record.h).
std::string call_phase(const CallRecord& call) {
  const auto done = [&](std::string_view name) {
    return std::any_of(call.phases.begin(), call.phases.end(), [&](const Phase& phase) { return phase.name == name; });
  };
  if (call.before) return "calling the plug-in";
  if (call.loading || done("generate")) return "loading the plug-in";
  if (done("module")) return "generating the instance";
  if (done("context")) return "loading the GPU module";
  return "setting up the GPU";
}

// Tells on_phase each phase once, as the call's record moves on.
class PhaseTeller {
 public:
  explicit PhaseTeller(const RunOptions& options) : on_phase_(options.on_phase) {}
  void tell(std::string phase) {
    if (!on_phase_ || phase == last_) return;
    last_ = phase;
    on_phase_(std::move(phase));
  }
  void follow(const CallRecord& call) { tell(call_phase(call)); }

 private:
  const std::function<void(std::string)>& on_phase_;
  std::string last_;
};

// A tampered round has no score: its solutions are listed, not scored.
std::size_t scored_solutions(const RunReport& report) {
  return report.outcome == RoundOutcome::tampered ? 0 : report.call.solutions.size();
}

// Scores in the host's own process, on an instance generated again from the
// same seed and track (generation is deterministic).
Outcome<void> evaluate_round(RunReport& report, const RunOptions& options, PhaseTeller& phases) {
  if (scored_solutions(report) == 0 && !options.baseline) return {};
  phases.tell("scoring the solutions");
  Stopwatch setup_clock;
  GpuOptions gpu = options.call.gpu;
  gpu.memory_budget = 0;  // the budget binds the plug-in, not the scoring
  gpu.device_fuel_budget.reset();
  VORN_TRY_ASSIGN(GpuSession session, open_context(gpu));
  VORN_TRY(load_host_module(session, gpu));
  auto generated =
      vector_search::generate_instance(options.call.seed, options.call.track, session.module, session.stream);
  if (!generated.ok())
    return fail(Error(with_memory_hint("cannot generate the instance: " + std::string(generated.error().message()),
                                       options.call.track, options.call.gpu.device)));
  const vector_search::Challenge challenge = std::move(generated).value();
  report.phases.push_back({"evaluation_setup", setup_clock.seconds()});

  Stopwatch evaluate_clock;
  for (std::size_t i = 0; i < scored_solutions(report); ++i) {
    SolutionScore score;
    auto solution = vector_search::parse_solution(report.call.solutions[i]);
    if (trim_ascii_whitespace(report.call.solutions[i]).empty()) {
      score.error = "the solution text is empty";  // as evaluate says it
    } else if (!solution.ok()) {
      score.error = std::string(solution.error().message());
    } else if (auto fault = solution_fault(challenge, *solution)) {
      score.error = std::move(fault);
    } else {
      auto distance = vector_search::evaluate_average_distance(challenge, *solution, session.module, session.stream);
      if (!distance.ok())
        return fail(Error("cannot score solution " + std::to_string(report.scores.size() + 1) + ": " +
                          std::string(distance.error().message())));
      score.average_distance = *distance;
    }
    report.scores.push_back(std::move(score));
  }
  if (scored_solutions(report) > 0) report.phases.push_back({"evaluate", evaluate_clock.seconds()});

  if (options.baseline) {
    phases.tell("computing the exact baseline");
    Stopwatch baseline_clock;
    auto exact = compute_exact_baseline(challenge, session.module, session.stream);
    if (!exact.ok()) return fail(Error("cannot compute the exact baseline: " + std::string(exact.error().message())));
    auto distance = vector_search::evaluate_average_distance(challenge, *exact, session.module, session.stream);
    if (!distance.ok())
      return fail(Error("cannot score the exact baseline: " + std::string(distance.error().message())));
    report.baseline_distance = *distance;
    report.phases.push_back({"baseline", baseline_clock.seconds()});
  }
  return {};
}

}  // namespace

bool plugin_is_unpoliced(const std::string& plugin) {
  // Read by the host from the file, not asked of the plug-in's loaded code.
  auto symbols = read_plugin_file_symbols(plugin);
  return symbols.ok() && symbols->unpoliced;
}

// Only the last entry counts, even if it is an error: a distance of 0.5 followed by a faulty
// solution gives no score, not 0.5.
std::optional<float> round_score(const RunReport& report) {
  if (report.scores.empty()) return std::nullopt;
  return report.scores.back().average_distance;
}

std::optional<std::int64_t> round_fuel_used(const RunReport& report) {
  if (!report.call.before || !report.call.after) return std::nullopt;
  return fuel_used(*report.call.before, *report.call.after);
}

std::uint64_t round_phase_count(const RunOptions& options) {
  // Set-up, module, instance, loading, call; then scoring and the baseline.
  return 5 + (options.evaluate ? 1 : 0) + (options.baseline ? 1 : 0);
}

Outcome<RunReport> run_round(const RunOptions& options) {
  RunReport report;
  report.fuel_budget = options.call.fuel;
  report.module = options.call.module;
  report.unpoliced = plugin_is_unpoliced(options.call.plugin);
  PhaseTeller phases(options);
  phases.follow(report.call);
  if (options.in_process) {
    std::string ignored;
    perform_call(options.call, [&](const nlohmann::json& event) {
      apply_event(report.call, event, ignored);
      phases.follow(report.call);
    });
    if (report.call.host_failure)
      return fail(Error(with_memory_hint(*report.call.host_failure, options.call.track, options.call.gpu.device)));
    if (report.call.load_failure) return fail(Error(*report.call.load_failure));
    classify_in_process(report);
    classify_tampering(report);
    classify_device_fuel(report, options.call.gpu);
  } else {
    install_interrupt_handlers();
    CallOptions call = options.call;
    call.confine_files = options.limits.sandbox;
    call.isolated = true;
    call.run_as = options.limits.run_as;
    auto ended = run_isolated([&](const EventSink& emit) { perform_call(call, emit); }, report.call, options.limits,
                              [&](const CallRecord& record) { phases.follow(record); });
    // No child is left: a signal may end the host at once again.
    restore_default_interrupts();
    VORN_TRY_ASSIGN(const ChildEnd end, std::move(ended));
    if (end.stop == RoundStop::interrupted || interrupt_signal()) {
      report.interrupted_by = end.stop == RoundStop::interrupted ? end.interrupt_signal : *interrupt_signal();
      return report;
    }
    if (!report.call.loading) {
      // Only the host's code wrote it: the full report of a fatal failure is there.
      phases.tell("");
      std::fputs(end.error_output.c_str(), stderr);
      return fail(set_up_failure(report.call, end, options));
    }
    if (report.call.load_failure) return fail(Error(*report.call.load_failure));
    report.plugin_output = end.output;
    report.plugin_error_output = end.error_output;
    report.plugin_output_dropped = end.output_dropped;
    report.timeout_seconds = options.limits.timeout_seconds;
    use_parent_times(report.call, end.times);
    classify_isolated(report, end);
    check_reported_figures(report, options.call);
    classify_tampering(report);
    classify_device_fuel(report, options.call.gpu);
  }
  report.phases = report.call.phases;
  if (options.evaluate) {
    try {
      if (auto scored = evaluate_round(report, options, phases); !scored.ok())
        report.host_failure = std::string(scored.error().message());
    } catch (const FatalFailure& failure) {
      report.host_failure = failure.message();
    }
  }
  return report;
}

Outcome<std::string> run_help(const std::string& plugin, const IsolationLimits& limits) {
  CallRecord record;
  install_interrupt_handlers();
  auto ended =
      run_isolated([&](const EventSink& emit) { perform_help(plugin, true, limits.run_as, emit); }, record, limits);
  restore_default_interrupts();
  VORN_TRY_ASSIGN(const ChildEnd end, std::move(ended));
  if (end.stop == RoundStop::interrupted)
    return fail(Error("interrupted by signal " + std::to_string(end.interrupt_signal)));
  if (record.host_failure) return fail(Error(*record.host_failure));
  if (record.load_failure) return fail(Error(*record.load_failure));
  return end.output;
}

}  // namespace vorn::host
