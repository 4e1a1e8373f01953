#include "gpu/driver/safe/profile/profiler.h"

#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu {

DriverResult<void> profiler_start() { return check(sys::cuProfilerStart()); }

DriverResult<void> profiler_stop() { return check(sys::cuProfilerStop()); }

DriverResult<Profiler> Profiler::create() {
  VORN_TRY(profiler_start());
  return Profiler();
}

Profiler::~Profiler() {
  if (active_) (void)sys::cuProfilerStop();
}

}  // namespace vorn::gpu
