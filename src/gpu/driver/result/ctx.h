#pragma once
// Thin result wrappers: the calling thread's current context.
#include <optional>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::ctx {

inline DriverResult<void> set_current(CUcontext context) { return check(sys::cuCtxSetCurrent(context)); }

// A null current context comes back as "none".
inline DriverResult<std::optional<CUcontext>> get_current() {
  CUcontext context = nullptr;
  VORN_TRY(check(sys::cuCtxGetCurrent(&context)));
  if (context == nullptr) return std::optional<CUcontext>();
  return std::optional<CUcontext>(context);
}

inline DriverResult<void> set_flags(unsigned int flags) { return check(sys::cuCtxSetFlags(flags)); }

inline DriverResult<void> synchronize() { return check(sys::cuCtxSynchronize()); }

}  // namespace vorn::gpu::result::ctx
