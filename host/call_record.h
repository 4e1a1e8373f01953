#pragma once
// What one call of a plug-in produced, built from the events that the call
// emits as it goes. In a child process each event travels to the parent as
// one record (event_frames.h), so whatever was emitted before the child
// ended (counters before the call, solutions saved so far) survives an exit
// in the middle.
//
// The call has two stages. The host's own set-up (context, module, instance)
// comes first and may report a host failure. The "loading" event opens the
// plug-in's stage: from there on the process runs the plug-in's code, so
// every event is the plug-in's word and a host failure is no longer believed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/counters.h"

namespace vorn::host {

struct Phase {
  std::string name;
  double seconds = 0;
};

// One kernel of the round's module that the call launched (software GPU).
struct KernelWork {
  std::string name;
  std::uint64_t launches = 0;
  std::optional<std::uint64_t> device_fuel;  // its metered threads' charges; null for an unmetered module
};

struct CallRecord {
  std::vector<Phase> phases;
  bool loading = false;                     // the plug-in's stage began
  std::optional<std::string> load_failure;  // the loader refused the plug-in
  std::optional<CounterSnapshot> before;
  std::vector<std::string> solutions;          // text forms, in the order saved
  bool returned = false;                       // entry_point came back
  std::optional<std::string> error;            // its error text, when it returned one
  std::optional<std::string> thrown;           // what entry_point threw instead of returning
  std::optional<std::string> malformed_error;  // it returned an error object that is none: why
  std::optional<CounterSnapshot> after;
  std::optional<std::uint64_t> device_memory_peak;
  std::optional<std::uint64_t> device_fuel_total;      // the plug-in's kernels and GPU-layer charges
  std::optional<std::uint64_t> device_fuel_signature;  // the XOR of its metered kernels' block constants
  std::vector<KernelWork> kernels;                     // by kernel, where the driver counts launches
  // Launches from modules other than the round's: not metered on the device.
  std::optional<std::uint64_t> outside_launches;
  std::optional<std::string> host_failure;  // the host's own set-up failed
};

using EventSink = std::function<void(const nlohmann::json&)>;

nlohmann::json phase_event(std::string_view name, double seconds);
nlohmann::json loading_event();
nlohmann::json load_failure_event(std::string_view message);
nlohmann::json counters_before_event(const CounterSnapshot& before);
nlohmann::json solution_event(std::string text);
nlohmann::json returned_event(const std::optional<std::string>& error, const CounterSnapshot& after,
                              std::optional<std::uint64_t> device_memory_peak,
                              std::optional<std::uint64_t> device_fuel_total,
                              std::optional<std::uint64_t> device_fuel_signature,
                              const std::vector<KernelWork>& kernels = {},
                              std::optional<std::uint64_t> outside_launches = std::nullopt);
nlohmann::json thrown_event(std::string_view what);
nlohmann::json malformed_error_event(std::string_view why);
nlohmann::json host_failure_event(std::string_view message);

// Folds one event into the record. An event of unknown kind, with missing
// or mistyped fields, or out of order (a host failure in the plug-in's stage,
// anything after the call ended) is refused with the reason.
bool apply_event(CallRecord& record, const nlohmann::json& event, std::string& reason);

}  // namespace vorn::host
