#include "host/call_record.h"

namespace vorn::host {
namespace {

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

template <class T>
std::optional<T> optional_from(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

}  // namespace

nlohmann::json phase_event(std::string_view name, double seconds) {
  return {{"event", "phase"}, {"name", name}, {"seconds", seconds}};
}

nlohmann::json counters_before_event(const CounterSnapshot& before) {
  return {{"event", "before"}, {"counters", snapshot_to_json(before)}};
}

nlohmann::json solution_event(std::string text) { return {{"event", "solution"}, {"text", std::move(text)}}; }

nlohmann::json returned_event(const std::optional<std::string>& error, const CounterSnapshot& after,
                              std::optional<std::uint64_t> device_memory_peak,
                              std::optional<std::uint64_t> device_fuel_total) {
  return {{"event", "returned"},
          {"error", optional_json(error)},
          {"counters", snapshot_to_json(after)},
          {"device_memory_peak", optional_json(device_memory_peak)},
          {"device_fuel_total", optional_json(device_fuel_total)}};
}

nlohmann::json host_failure_event(std::string_view message) {
  return {{"event", "host_failure"}, {"message", message}};
}

bool apply_event(CallRecord& record, const nlohmann::json& event) {
  try {
    const std::string kind = event.at("event").get<std::string>();
    if (kind == "phase") {
      record.phases.push_back({event.at("name").get<std::string>(), event.at("seconds").get<double>()});
    } else if (kind == "before") {
      record.before = snapshot_from_json(event.at("counters"));
    } else if (kind == "solution") {
      record.solutions.push_back(event.at("text").get<std::string>());
    } else if (kind == "returned") {
      record.returned = true;
      record.error = optional_from<std::string>(event.at("error"));
      record.after = snapshot_from_json(event.at("counters"));
      record.device_memory_peak = optional_from<std::uint64_t>(event.at("device_memory_peak"));
      record.device_fuel_total = optional_from<std::uint64_t>(event.at("device_fuel_total"));
    } else if (kind == "host_failure") {
      record.host_failure = event.at("message").get<std::string>();
    } else {
      return false;
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace vorn::host
