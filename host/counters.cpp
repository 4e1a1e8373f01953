#include "host/counters.h"

#include <stdexcept>

namespace vorn::host {

nlohmann::json counter_value(std::size_t i, std::uint64_t word) {
  if (kCounters[i].is_signed) return static_cast<std::int64_t>(word);
  return word;
}

nlohmann::json counter_change(std::size_t i, std::uint64_t before, std::uint64_t after) {
  if (kCounters[i].change == CounterChange::signature) return before ^ after;
  // Wrapping subtraction read as signed: exact for every change that fits.
  return static_cast<std::int64_t>(after - before);
}

std::int64_t fuel_used(const CounterSnapshot& before, const CounterSnapshot& after) {
  return static_cast<std::int64_t>(before[kFuelRemaining] - after[kFuelRemaining]);
}

std::optional<std::string> impossible_change(const CounterSnapshot& before, const CounterSnapshot& after) {
  const auto changed = [&](std::size_t i, const char* how) {
    return std::string(kCounters[i].name) + " " + how + " during the call, from " + counter_value(i, before[i]).dump() +
           " to " + counter_value(i, after[i]).dump();
  };
  // Commits only subtract from the budget.
  if (fuel_used(before, after) < 0) return changed(kFuelRemaining, "rose");
  // Every allocation adds to the total; nothing takes from it.
  if (after[kTotalMemory] < before[kTotalMemory]) return changed(kTotalMemory, "fell");
  // The peak is only ever raised. (It may lie below the current usage: it is
  // the usage an allocation saw before its own increase.)
  if (static_cast<std::int64_t>(after[kPeakMemory]) < static_cast<std::int64_t>(before[kPeakMemory]))
    return changed(kPeakMemory, "fell");
  return std::nullopt;
}

nlohmann::json snapshot_to_json(const CounterSnapshot& snapshot) {
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < kCounters.size(); ++i)
    object[std::string(kCounters[i].name)] = counter_value(i, snapshot[i]);
  return object;
}

CounterSnapshot snapshot_from_json(const nlohmann::json& value) {
  CounterSnapshot snapshot{};
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    const nlohmann::json& word = value.at(std::string(kCounters[i].name));
    if (!word.is_number_integer())
      throw std::invalid_argument("counter " + std::string(kCounters[i].name) + " is not an integer");
    snapshot[i] =
        word.is_number_unsigned() ? word.get<std::uint64_t>() : static_cast<std::uint64_t>(word.get<std::int64_t>());
  }
  return snapshot;
}

}  // namespace vorn::host
