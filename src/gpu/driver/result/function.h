#pragma once
// Thin result wrappers: kernel settings and the launch.
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::function {

inline DriverResult<void> set_function_attribute(CUfunction function, CUfunction_attribute attribute, int value) {
  return check(sys::cuFuncSetAttribute(function, attribute, value));
}

inline DriverResult<void> set_function_cache_config(CUfunction function, CUfunc_cache config) {
  return check(sys::cuFuncSetCacheConfig(function, config));
}

inline DriverResult<void> launch_kernel(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                        unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                        unsigned int block_z, unsigned int shared_bytes, CUstream stream, void** params,
                                        void** extra) {
  return check(sys::cuLaunchKernel(function, grid_x, grid_y, grid_z, block_x, block_y, block_z, shared_bytes, stream,
                                   params, extra));
}

}  // namespace vorn::gpu::result::function
