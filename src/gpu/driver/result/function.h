#pragma once
// Thin result wrappers: kernel settings.
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::function {

inline DriverResult<void> set_function_attribute(CUfunction function, CUfunction_attribute attribute, int value) {
  return check(sys::cuFuncSetAttribute(function, attribute, value));
}

inline DriverResult<void> set_function_cache_config(CUfunction function, CUfunc_cache config) {
  return check(sys::cuFuncSetCacheConfig(function, config));
}

}  // namespace vorn::gpu::result::function
