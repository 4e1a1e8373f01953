#pragma once
// The nine counters a plug-in exports: the metering counters and the GPU
// layer's own. Read from the plug-in's image through dlsym, never linked.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::host {

// How a counter's change between two readings is expressed.
enum class CounterChange {
  amount,     // after - before, as a signed number
  signature,  // before XOR after: the bits mixed in between
};

struct CounterInfo {
  std::string_view name;
  bool is_signed;
  CounterChange change;
};

inline constexpr std::array<CounterInfo, 9> kCounters{{
    {"__fuel_remaining", true, CounterChange::amount},
    {"__runtime_signature", false, CounterChange::signature},
    {"__curr_memory_usage", true, CounterChange::amount},
    {"__total_memory_usage", false, CounterChange::amount},
    {"__max_memory_usage", true, CounterChange::amount},
    {"__korvex_fuel_used", true, CounterChange::amount},
    {"__korvex_runtime_signature", false, CounterChange::signature},
    {"__korvex_host_memory_used", false, CounterChange::amount},
    {"__korvex_device_memory_used", false, CounterChange::amount},
}};
inline constexpr std::size_t kFuelRemaining = 0;
inline constexpr std::size_t kRuntimeSignature = 1;
inline constexpr std::size_t kTotalMemory = 3;
inline constexpr std::size_t kPeakMemory = 4;

// The raw 64-bit words, in kCounters order.
using CounterSnapshot = std::array<std::uint64_t, kCounters.size()>;

// The change of counter `i`: a signed amount, or the XOR of the signatures.
nlohmann::json counter_value(std::size_t i, std::uint64_t word);
nlohmann::json counter_change(std::size_t i, std::uint64_t before, std::uint64_t after);
// Fuel drawn from the budget between two readings.
std::int64_t fuel_used(const CounterSnapshot& before, const CounterSnapshot& after);
// What in the two readings no sequence of commits and accounting calls can
// produce, naming the counter: a budget that rose, a total allocation that
// fell, a peak that fell. Nothing when the readings are possible.
std::optional<std::string> impossible_change(const CounterSnapshot& before, const CounterSnapshot& after);

nlohmann::json snapshot_to_json(const CounterSnapshot& snapshot);
CounterSnapshot snapshot_from_json(const nlohmann::json& value);

}  // namespace vorn::host
