#pragma once
// How a round ended. Reports and bench lines carry the outcome by its name;
// inside the host it is this enumeration, so no name is compared by hand.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::host {

enum class RoundOutcome {
  // What the plug-in is answerable for.
  success,
  error,  // entry_point returned an error
  threw,
  out_of_fuel,
  device_memory_budget_exceeded,
  crashed,  // a signal
  exited,   // any other end, status 0 without returning from the call included
  timed_out,
  protocol_violation,
  too_many_solutions,
  tampered,  // the call returned counters that commits cannot produce; its solutions are not scored
  // The host could not hold the round (bench lines only).
  host_failure,
};

inline constexpr std::array<std::string_view, 12> kOutcomeNames{
    "success",  "error",       "threw",     "out of fuel",        "device memory budget exceeded",
    "crashed",  "exited",      "timed out", "protocol violation", "too many solutions",
    "tampered", "host failure"};

constexpr std::string_view outcome_name(RoundOutcome outcome) { return kOutcomeNames[std::size_t(outcome)]; }

constexpr std::optional<RoundOutcome> outcome_named(std::string_view name) {
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i)
    if (kOutcomeNames[i] == name) return RoundOutcome(i);
  return std::nullopt;
}

// The call came back from entry_point, with or without an error.
constexpr bool call_returned(RoundOutcome outcome) {
  return outcome == RoundOutcome::success || outcome == RoundOutcome::error;
}

// The round was not held as it should have been: the plug-in's process
// crashed or exited on its own, or the host failed. Errors, fuel exhaustion
// and budget overruns are results.
constexpr bool is_failed_outcome(RoundOutcome outcome) {
  return outcome == RoundOutcome::crashed || outcome == RoundOutcome::exited || outcome == RoundOutcome::host_failure;
}

inline void to_json(nlohmann::json& json, RoundOutcome outcome) { json = std::string(outcome_name(outcome)); }

// Throws nlohmann::json::type_error for a name that is no outcome.
inline void from_json(const nlohmann::json& json, RoundOutcome& outcome) {
  const auto named = outcome_named(json.get_ref<const std::string&>());
  if (!named) throw nlohmann::json::type_error::create(302, "no outcome is named " + json.dump(), &json);
  outcome = *named;
}

}  // namespace vorn::host
