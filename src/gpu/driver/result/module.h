#pragma once
// Thin result wrappers: modules and their kernels.
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::module {

// `path` is NUL-terminated.
inline DriverResult<CUmodule> load(const char* path) {
  CUmodule module = nullptr;
  VORN_TRY(check(sys::cuModuleLoad(&module, path)));
  return module;
}

inline DriverResult<CUmodule> load_data(const void* image) {
  CUmodule module = nullptr;
  VORN_TRY(check(sys::cuModuleLoadData(&module, image)));
  return module;
}

// `name` is NUL-terminated.
inline DriverResult<CUfunction> get_function(CUmodule module, const char* name) {
  CUfunction function = nullptr;
  VORN_TRY(check(sys::cuModuleGetFunction(&function, module, name)));
  return function;
}

inline DriverResult<void> unload(CUmodule module) { return check(sys::cuModuleUnload(module)); }

}  // namespace vorn::gpu::result::module
