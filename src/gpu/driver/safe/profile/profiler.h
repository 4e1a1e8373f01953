#pragma once
// The driver's profiler switch, and a guard that switches it off again.
#include <utility>

#include "gpu/driver/result/driver_error.h"

namespace vorn::gpu {

DriverResult<void> profiler_start();
DriverResult<void> profiler_stop();

// Holds the profiler on; its teardown stops it, ignoring the outcome. Move-only.
class Profiler {
 public:
  // Starts the profiler and returns the guard.
  static DriverResult<Profiler> create();

  Profiler(Profiler&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Profiler& operator=(Profiler&&) = delete;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler();

 private:
  Profiler() = default;
  bool active_ = true;  // false once moved from
};

}  // namespace vorn::gpu
