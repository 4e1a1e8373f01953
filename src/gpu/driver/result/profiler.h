#pragma once
// Thin result wrappers: the driver's profiler.
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result {

inline DriverResult<void> profiler_start() { return check(sys::cuProfilerStart()); }
inline DriverResult<void> profiler_stop() { return check(sys::cuProfilerStop()); }

}  // namespace vorn::gpu::result
