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
