#include "gpu/driver/safe/profile/profiler.h"

#include "gpu/driver/result/profiler.h"

namespace vorn::gpu {

DriverResult<void> profiler_start() { return result::profiler_start(); }

DriverResult<void> profiler_stop() { return result::profiler_stop(); }

DriverResult<Profiler> Profiler::create() {
  VORN_TRY(profiler_start());
  return Profiler();
}

Profiler::~Profiler() {
  if (active_) (void)result::profiler_stop();
}

}  // namespace vorn::gpu
