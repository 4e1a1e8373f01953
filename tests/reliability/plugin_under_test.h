#pragma once
// The plug-in library loaded with dlopen, as a host loads it: its entry point
// and its exported counters.
#include <cstdint>
#include <string>
#include <string_view>

#include "entry_point/plugin_abi.h"

namespace vorn::reliability {

struct PluginCounters {
  std::int64_t fuel_remaining;
  std::uint64_t runtime_signature;
  std::int64_t curr_memory_usage;
  std::uint64_t total_memory_usage;
  std::int64_t max_memory_usage;
};

class PluginUnderTest {
 public:
  // Loads the plug-in once per process and gives it a fuel budget that no
  // test here can use up.
  static PluginUnderTest& get();

  // Calls entry_point with `text` in storage of the host's heap (absent when
  // `text` is null) and the given references; returns the error message
  // ("" for success) and releases the error object.
  std::string call(const char* text, std::size_t length, ControlBlock<gpu::CudaModule>* module = nullptr,
                   ControlBlock<gpu::CudaStream>* stream = nullptr) const;
  std::string call(std::string_view text) const { return call(text.data(), text.size()); }

  PluginCounters counters() const;
  // The peak of the plug-in's heap use is measured from here on.
  void restart_peak() const { *max_memory_usage_ = *curr_memory_usage_; }

 private:
  PluginUnderTest();
  EntryPointFn entry_point_ = nullptr;
  std::int64_t* fuel_remaining_ = nullptr;
  std::uint64_t* runtime_signature_ = nullptr;
  std::int64_t* curr_memory_usage_ = nullptr;
  std::uint64_t* total_memory_usage_ = nullptr;
  std::int64_t* max_memory_usage_ = nullptr;
};

inline constexpr std::string_view kRetired = "This algorithm is no longer compatible.";
inline constexpr std::string_view kPanic = "Panic occurred calling solve_challenge";

}  // namespace vorn::reliability
