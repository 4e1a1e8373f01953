#include "host/run_report.h"

#include <cinttypes>
#include <cstdio>
#include <iomanip>

namespace vorn::host {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

std::string outcome_detail(const RunReport& report) {
  std::string text(outcome_name(report.outcome));
  if (report.call.error) text += ": " + *report.call.error;
  if (report.outcome_detail) text += ": " + *report.outcome_detail;
  if (report.signal) text += " (signal " + std::to_string(*report.signal) + ")";
  if (report.outcome == RoundOutcome::exited && report.exit_status)
    text += " with status " + std::to_string(*report.exit_status);
  if (report.exhaustion_signature) text += " (runtime signature " + std::to_string(*report.exhaustion_signature) + ")";
  return text;
}

nlohmann::json kernels_json(const CallRecord& call) {
  nlohmann::json kernels = nlohmann::json::array();
  for (const KernelWork& kernel : call.kernels)
    kernels.push_back(
        {{"name", kernel.name}, {"launches", kernel.launches}, {"device_fuel", or_null(kernel.device_fuel)}});
  return kernels;
}

// Device fuel and launches by kernel ("finalize_kernel": the GPU layer's
// charges it hands over; "-": launches that ran with others of the module).
void write_kernel_work(std::ostream& out, const CallRecord& call) {
  if (!call.kernels.empty()) {
    out << "\nkernel                          launches     device fuel\n";
    for (const KernelWork& kernel : call.kernels) {
      char line[160];
      std::snprintf(line, sizeof line, "%-30s%10" PRIu64 "%16s\n", kernel.name.c_str(), kernel.launches,
                    kernel.device_fuel ? std::to_string(*kernel.device_fuel).c_str() : "-");
      out << line;
    }
  }
  if (call.outside_launches)
    out << *call.outside_launches << " launches outside the round's module"
        << (*call.outside_launches > 0 ? ": not metered" : "") << "\n";
}

std::string number_text(const nlohmann::json& value) { return value.is_null() ? "-" : value.dump(); }

std::string distance_text(float distance) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(distance));
  return buffer;
}

}  // namespace

nlohmann::json report_to_json(const RoundHeader& header, const RunReport& report) {
  const CallRecord& call = report.call;
  nlohmann::json counters = nlohmann::json::object();
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    nlohmann::json entry = {{"before", nullptr}, {"after", nullptr}, {"difference", nullptr}};
    if (call.before) entry["before"] = counter_value(i, (*call.before)[i]);
    if (call.after) entry["after"] = counter_value(i, (*call.after)[i]);
    if (call.before && call.after) entry["difference"] = counter_change(i, (*call.before)[i], (*call.after)[i]);
    counters[std::string(kCounters[i].name)] = entry;
  }
  nlohmann::json solutions = nlohmann::json::array();
  // Every solution saved, scored or not (a round without scoring, or one
  // whose scoring the host could not finish).
  for (std::size_t i = 0; i < call.solutions.size(); ++i) {
    const SolutionScore score = i < report.scores.size() ? report.scores[i] : SolutionScore{};
    solutions.push_back({{"average_distance", or_null(score.average_distance)},
                         {"error", or_null(score.error)},
                         {"text", call.solutions[i]}});
  }
  nlohmann::json phases = nlohmann::json::object();
  for (const Phase& phase : report.phases) phases[phase.name] = phase.seconds;
  return {{"plugin", header.plugin},
          {"unpoliced", report.unpoliced},
          {"device", header.device},
          {"ordinal", header.ordinal},
          {"seed", header.seed_hex},
          {"track", header.track},
          {"module", report.module.empty() ? nlohmann::json() : nlohmann::json(report.module)},
          {"outcome", report.outcome},
          {"outcome_detail", or_null(report.outcome_detail)},
          {"host_failure", or_null(report.host_failure)},
          {"error", or_null(call.error)},
          {"exit_status", or_null(report.exit_status)},
          {"signal", or_null(report.signal)},
          {"exhaustion_signature", or_null(report.exhaustion_signature)},
          {"fuel_budget", report.fuel_budget},
          {"timeout_seconds", or_null(report.timeout_seconds)},
          {"fuel_used", or_null(round_fuel_used(report))},
          {"counters", counters},
          {"device_memory_peak", or_null(call.device_memory_peak)},
          {"device_fuel_total", or_null(call.device_fuel_total)},
          {"device_fuel_signature", or_null(call.device_fuel_signature)},
          {"kernels", kernels_json(call)},
          {"outside_launches", or_null(call.outside_launches)},
          {"solutions_saved", call.solutions.size()},
          {"solutions", solutions},
          {"score", or_null(round_score(report))},
          {"baseline", or_null(report.baseline_distance)},
          {"phases", phases},
          {"plugin_output", report.plugin_output},
          {"plugin_error_output", report.plugin_error_output},
          {"plugin_output_dropped", report.plugin_output_dropped}};
}

void write_report_text(std::ostream& out, const RoundHeader& header, const RunReport& report) {
  const CallRecord& call = report.call;
  out << "plug-in   " << header.plugin << "\n";
  if (report.unpoliced) out << "policy    " << kUnpolicedText << "\n";
  out << "device    " << header.device << " " << header.ordinal << "\n"
      << "seed      " << header.seed_hex << "\n"
      << "track     " << header.track << "\n"
      << "module    " << (report.module.empty() ? std::string("the host's") : report.module) << "\n"
      << "outcome   " << outcome_detail(report) << "\n";
  if (report.host_failure) out << "host failure while scoring: " << *report.host_failure << "\n";
  out << "fuel budget " << report.fuel_budget << "\n";
  if (report.timeout_seconds) out << "timeout   " << *report.timeout_seconds << " s\n";
  if (auto used = round_fuel_used(report)) out << "fuel used " << *used << "\n";
  out << "\ncounter                       before                after                 difference\n";
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    const nlohmann::json before = call.before ? counter_value(i, (*call.before)[i]) : nlohmann::json();
    const nlohmann::json after = call.after ? counter_value(i, (*call.after)[i]) : nlohmann::json();
    const nlohmann::json change =
        call.before && call.after ? counter_change(i, (*call.before)[i], (*call.after)[i]) : nlohmann::json();
    out << std::left << std::setw(30) << kCounters[i].name << std::setw(22) << number_text(before) << std::setw(22)
        << number_text(after) << number_text(change) << "\n";
  }
  out << std::right;
  out << "\ndevice memory peak  "
      << (call.device_memory_peak ? std::to_string(*call.device_memory_peak) + " bytes" : "-")
      << "\ndevice fuel total   " << (call.device_fuel_total ? std::to_string(*call.device_fuel_total) : "-")
      << "\ndevice signature    " << (call.device_fuel_signature ? std::to_string(*call.device_fuel_signature) : "-")
      << "\n";
  write_kernel_work(out, call);

  out << "\nsolutions saved     " << call.solutions.size() << "\n";
  for (std::size_t i = 0; i < call.solutions.size(); ++i) {
    out << "  #" << i + 1 << "  ";
    if (i >= report.scores.size()) out << "not scored\n";
    else if (report.scores[i].average_distance)
      out << "average distance " << distance_text(*report.scores[i].average_distance) << "\n";
    else out << "invalid: " << report.scores[i].error.value_or("?") << "\n";
  }
  if (auto score = round_score(report)) out << "score               " << distance_text(*score) << "\n";
  if (report.baseline_distance) out << "baseline            " << distance_text(*report.baseline_distance) << "\n";

  out << "\nphase               seconds\n";
  for (const Phase& phase : report.phases) {
    char line[96];
    std::snprintf(line, sizeof line, "%-20s%.6f\n", phase.name.c_str(), phase.seconds);
    out << line;
  }
  if (!report.plugin_output.empty()) out << "\nplug-in output:\n" << report.plugin_output;
  if (report.plugin_output_dropped > 0)
    out << "\nplug-in output beyond the bound: " << report.plugin_output_dropped << " bytes dropped\n";
}

}  // namespace vorn::host
