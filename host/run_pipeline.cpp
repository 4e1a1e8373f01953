#include "host/run_pipeline.h"

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/solution.h"
#include "common/fatal.h"
#include "host/gpu_session.h"
#include "host/isolation.h"
#include "host/stopwatch.h"
#ifdef VORN_HOST_HAS_BASELINE
#include "host/baseline/baseline.h"
#endif

namespace vorn::host {
namespace {

void classify(RunReport& report, const std::optional<ChildEnd>& end) {
  if (report.call.returned) {
    report.outcome = report.call.error ? "error" : "success";
    return;
  }
  if (!end) return;  // an in-process call that did not return never gets here
  if (!end->exited) {
    report.outcome = "crashed";
    report.signal = end->signal;
    return;
  }
  report.exit_status = end->status;
  if (end->status == kOutOfFuelStatus) {
    report.outcome = "out of fuel";
    report.exhaustion_signature = signature_in_output(end->output);
  } else if (end->status == kDeviceMemoryBudgetStatus) {
    report.outcome = "device memory budget exceeded";
  } else {
    report.outcome = "exited";
  }
}

// Scores in the host's own process, on an instance generated again from the
// same seed and track (generation is deterministic).
Outcome<void> evaluate_round(RunReport& report, const RunOptions& options) {
  if (report.call.solutions.empty() && !options.baseline) return {};
  Stopwatch setup_clock;
  GpuOptions gpu = options.call.gpu;
  gpu.memory_budget = 0;  // the budget binds the plug-in, not the scoring
  gpu.device_fuel_budget.reset();
  VORN_TRY_ASSIGN(GpuSession session, open_context(gpu));
  VORN_TRY(load_host_module(session, gpu));
  auto generated = vector_search::generate_instance(options.call.seed, options.call.track, session.module, session.stream);
  if (!generated.ok()) return fail(Error("cannot generate the instance: " + std::string(generated.error().message())));
  const vector_search::Challenge challenge = std::move(generated).value();
  report.phases.push_back({"evaluation_setup", setup_clock.seconds()});

  Stopwatch evaluate_clock;
  for (const std::string& text : report.call.solutions) {
    SolutionScore score;
    auto solution = vector_search::parse_solution(text);
    if (!solution.ok()) {
      score.error = std::string(solution.error().message());
    } else {
      auto distance = vector_search::evaluate_average_distance(challenge, *solution, session.module, session.stream);
      if (distance.ok()) score.average_distance = *distance;
      else score.error = std::string(distance.error().message());
    }
    report.scores.push_back(std::move(score));
  }
  if (!report.call.solutions.empty()) report.phases.push_back({"evaluate", evaluate_clock.seconds()});

  if (options.baseline) {
#ifdef VORN_HOST_HAS_BASELINE
    Stopwatch baseline_clock;
    auto exact = compute_exact_baseline(challenge, session.module, session.stream);
    if (!exact.ok()) return fail(Error("cannot compute the exact baseline: " + std::string(exact.error().message())));
    auto distance = vector_search::evaluate_average_distance(challenge, *exact, session.module, session.stream);
    if (!distance.ok())
      return fail(Error("cannot score the exact baseline: " + std::string(distance.error().message())));
    report.baseline_distance = *distance;
    report.phases.push_back({"baseline", baseline_clock.seconds()});
#else
    return fail(Error("this build has no exact baseline"));
#endif
  }
  return {};
}

}  // namespace

std::optional<float> round_score(const RunReport& report) {
  if (report.scores.empty()) return std::nullopt;
  return report.scores.back().average_distance;
}

Outcome<RunReport> run_round(const PluginLibrary& plugin, const RunOptions& options) {
  RunReport report;
  std::optional<ChildEnd> end;
  if (options.in_process) {
    perform_call(plugin, options.call, [&](const nlohmann::json& event) { apply_event(report.call, event); });
  } else {
    VORN_TRY_ASSIGN(end, run_isolated([&](const EventSink& emit) { perform_call(plugin, options.call, emit); },
                                      report.call));
    report.plugin_output = end->output;
  }
  if (report.call.host_failure) return fail(Error(*report.call.host_failure));
  report.phases = report.call.phases;
  classify(report, end);
  // Before the counters were read the plug-in had not been called: the
  // host's own instance is what did not fit.
  if (report.outcome == "device memory budget exceeded" && !report.call.before)
    return fail(Error("the instance alone does not fit in the device memory budget of " +
                      std::to_string(options.call.gpu.memory_budget) + " bytes"));
  if (options.evaluate) {
    try {
      VORN_TRY(evaluate_round(report, options));
    } catch (const FatalFailure& failure) {
      return fail(Error(failure.message()));
    }
  }
  return report;
}

}  // namespace vorn::host
