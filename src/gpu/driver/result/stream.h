#pragma once
// Thin result wrappers: driver streams.
#include <cstddef>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::stream {

inline DriverResult<CUstream> create(unsigned int flags) {
  CUstream stream = nullptr;
  VORN_TRY(check(sys::cuStreamCreate(&stream, flags)));
  return stream;
}

inline DriverResult<void> synchronize(CUstream stream) { return check(sys::cuStreamSynchronize(stream)); }

inline DriverResult<void> destroy(CUstream stream) { return check(sys::cuStreamDestroy_v2(stream)); }

inline DriverResult<void> wait_event(CUstream stream, CUevent event, unsigned int flags) {
  return check(sys::cuStreamWaitEvent(stream, event, flags));
}

inline DriverResult<void> begin_capture(CUstream stream, CUstreamCaptureMode mode) {
  return check(sys::cuStreamBeginCapture_v2(stream, mode));
}

inline DriverResult<CUgraph> end_capture(CUstream stream) {
  CUgraph graph = nullptr;
  VORN_TRY(check(sys::cuStreamEndCapture(stream, &graph)));
  return graph;
}

inline DriverResult<CUstreamCaptureStatus> is_capturing(CUstream stream) {
  CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_NONE;
  VORN_TRY(check(sys::cuStreamIsCapturing(stream, &status)));
  return status;
}

}  // namespace vorn::gpu::result::stream
