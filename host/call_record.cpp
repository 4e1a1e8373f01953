#include "host/call_record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace vorn::host {
namespace {

constexpr std::size_t kMaxPhases = 16;
constexpr std::array<std::string_view, 5> kPhaseNames{"context", "module", "generate", "load_plugin", "call"};
// More kernels than a module of the host's kernels and a solver's would hold.
constexpr std::size_t kMaxKernels = 4096;

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

std::optional<std::uint64_t> optional_count(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_unsigned()) throw std::invalid_argument("a count is not an unsigned integer");
  return value.get<std::uint64_t>();
}

std::string text_of(const nlohmann::json& value) {
  if (!value.is_string()) throw std::invalid_argument("a text field is not a string");
  return value.get<std::string>();
}

bool refuse(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

}  // namespace

nlohmann::json phase_event(std::string_view name, double seconds) {
  return {{"event", "phase"}, {"name", name}, {"seconds", seconds}};
}

nlohmann::json loading_event() { return {{"event", "loading"}}; }

nlohmann::json load_failure_event(std::string_view message) { return {{"event", "load_failed"}, {"message", message}}; }

nlohmann::json counters_before_event(const CounterSnapshot& before) {
  return {{"event", "before"}, {"counters", snapshot_to_json(before)}};
}

nlohmann::json solution_event(std::string text) { return {{"event", "solution"}, {"text", std::move(text)}}; }

nlohmann::json returned_event(const std::optional<std::string>& error, const CounterSnapshot& after,
                              std::optional<std::uint64_t> device_memory_peak,
                              std::optional<std::uint64_t> device_fuel_total,
                              std::optional<std::uint64_t> device_fuel_signature,
                              const std::vector<KernelWork>& kernels, std::optional<std::uint64_t> outside_launches) {
  nlohmann::json work = nlohmann::json::array();
  for (const KernelWork& kernel : kernels)
    work.push_back(
        {{"name", kernel.name}, {"launches", kernel.launches}, {"device_fuel", optional_json(kernel.device_fuel)}});
  return {{"event", "returned"},
          {"kernels", std::move(work)},
          {"outside_launches", optional_json(outside_launches)},
          {"error", optional_json(error)},
          {"counters", snapshot_to_json(after)},
          {"device_memory_peak", optional_json(device_memory_peak)},
          {"device_fuel_total", optional_json(device_fuel_total)},
          {"device_fuel_signature", optional_json(device_fuel_signature)}};
}

nlohmann::json thrown_event(std::string_view what) { return {{"event", "threw"}, {"what", what}}; }

nlohmann::json malformed_error_event(std::string_view why) { return {{"event", "malformed_error"}, {"why", why}}; }

nlohmann::json host_failure_event(std::string_view message) {
  return {{"event", "host_failure"}, {"message", message}};
}

bool apply_event(CallRecord& record, const nlohmann::json& event, std::string& reason) {
  if (!event.is_object() || !event.contains("event") || !event["event"].is_string())
    return refuse(reason, "not an event");
  const std::string kind = event["event"].get<std::string>();
  if (record.returned || record.thrown || record.malformed_error || record.load_failure || record.host_failure)
    return refuse(reason, "a " + kind + " event after the call ended");
  try {
    if (kind == "phase") {
      // The host's code emits a handful; more would only grow the record.
      if (record.phases.size() >= kMaxPhases) return refuse(reason, "more phase events than the host emits");
      const nlohmann::json& seconds = event.at("seconds");
      if (!seconds.is_number() || !std::isfinite(seconds.get<double>()) || seconds.get<double>() < 0)
        return refuse(reason, "a phase's seconds are not a time");
      const std::string name = text_of(event.at("name"));
      // The names the host's code emits, each once: any other text (a line
      // feed that would add a line to the report, say) is not the host's.
      if (std::find(kPhaseNames.begin(), kPhaseNames.end(), name) == kPhaseNames.end())
        return refuse(reason, "a phase the host does not have");
      if (std::any_of(record.phases.begin(), record.phases.end(), [&](const Phase& p) { return p.name == name; }))
        return refuse(reason, "the phase '" + name + "' twice");
      record.phases.push_back({name, seconds.get<double>()});
    } else if (kind == "host_failure") {
      // The plug-in's code could have written it: only the set-up stage may fail as the host.
      if (record.loading) return refuse(reason, "a host failure reported after the plug-in was loaded");
      record.host_failure = text_of(event.at("message"));
    } else if (kind == "loading") {
      if (record.loading) return refuse(reason, "the plug-in loaded twice");
      record.loading = true;
    } else if (!record.loading) {
      return refuse(reason, "a " + kind + " event before the plug-in was loaded");
    } else if (kind == "load_failed") {
      if (record.before) return refuse(reason, "a load failure after the call began");
      record.load_failure = text_of(event.at("message"));
    } else if (kind == "before") {
      if (record.before) return refuse(reason, "counters before the call read twice");
      record.before = snapshot_from_json(event.at("counters"));
    } else if (kind == "solution") {
      if (!record.before) return refuse(reason, "a solution saved before the call");
      record.solutions.push_back(text_of(event.at("text")));
    } else if (kind == "malformed_error") {
      if (!record.before) return refuse(reason, "a call that returned before it began");
      record.malformed_error = text_of(event.at("why"));
    } else if (kind == "threw") {
      record.thrown = text_of(event.at("what"));
    } else if (kind == "returned") {
      if (!record.before) return refuse(reason, "a call that returned before it began");
      const nlohmann::json& error = event.at("error");
      std::optional<std::string> text;
      if (!error.is_null()) text = text_of(error);
      CounterSnapshot after = snapshot_from_json(event.at("counters"));
      const auto peak = optional_count(event.at("device_memory_peak"));
      const auto device_fuel = optional_count(event.at("device_fuel_total"));
      // Optional: a returned event without it is still well formed.
      const auto device_signature = optional_count(event.value("device_fuel_signature", nlohmann::json()));
      const nlohmann::json kernels = event.value("kernels", nlohmann::json::array());
      if (!kernels.is_array() || kernels.size() > kMaxKernels)
        return refuse(reason,
                      "a returned event whose kernels are not a list of at most " + std::to_string(kMaxKernels));
      std::vector<KernelWork> work;
      for (const nlohmann::json& kernel : kernels) {
        const auto launches = optional_count(kernel.at("launches"));
        if (!launches) return refuse(reason, "a kernel without its launch count");
        work.push_back({text_of(kernel.at("name")), *launches, optional_count(kernel.at("device_fuel"))});
      }
      const auto outside = optional_count(event.value("outside_launches", nlohmann::json()));
      record.returned = true;
      record.error = std::move(text);
      record.after = after;
      record.device_memory_peak = peak;
      record.device_fuel_total = device_fuel;
      record.device_fuel_signature = device_signature;
      record.kernels = std::move(work);
      record.outside_launches = outside;
    } else {
      return refuse(reason, "an event of unknown kind '" + kind + "'");
    }
    return true;
  } catch (const std::exception&) {
    return refuse(reason, "a " + kind + " event with missing or mistyped fields");
  }
}

}  // namespace vorn::host
