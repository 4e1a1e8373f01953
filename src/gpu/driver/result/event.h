#pragma once
// Thin result wrappers: driver events.
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::event {

inline DriverResult<CUevent> create(unsigned int flags) {
  CUevent event = nullptr;
  VORN_TRY(check(sys::cuEventCreate(&event, flags)));
  return event;
}

inline DriverResult<void> record(CUevent event, CUstream stream) { return check(sys::cuEventRecord(event, stream)); }

// Milliseconds between two recorded events.
inline DriverResult<float> elapsed(CUevent start, CUevent end) {
  float milliseconds = 0.0f;
  VORN_TRY(check(sys::cuEventElapsedTime(&milliseconds, start, end)));
  return milliseconds;
}

inline DriverResult<void> query(CUevent event) { return check(sys::cuEventQuery(event)); }

inline DriverResult<void> synchronize(CUevent event) { return check(sys::cuEventSynchronize(event)); }

inline DriverResult<void> destroy(CUevent event) { return check(sys::cuEventDestroy_v2(event)); }

}  // namespace vorn::gpu::result::event
