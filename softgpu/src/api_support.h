#pragma once
// Small helpers shared by the entry points.
#include "context.h"
#include "cuda_abi/driver_types.h"
#include "entry_points.h"  // every entry point declared once more: a signature drifting from the table fails here
#include "memory_registry.h"

namespace softgpu {

// The stream a handle names in the current context.
inline CUresult resolve_stream(CUstream handle, Stream*& out) {
  CUresult status = CUDA_SUCCESS;
  out = current_context()->resolve_stream(handle, status);
  return status;
}

// A device range of `bytes` at `address`, inside one live allocation.
inline bool valid_device_range(CUdeviceptr address, std::size_t bytes) {
  return MemoryRegistry::instance().contains(uintptr_t(address), bytes);
}

// Synchronous work that cannot be recorded into a capture.
inline CUresult refuse_during_capture(Stream& stream) {
  Context& context = *current_context();
  if (!context.is_capturing(stream)) return CUDA_SUCCESS;
  context.invalidate_capture(stream);
  return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
}

}  // namespace softgpu

#define SOFTGPU_TRY(expression)                                                        \
  do {                                                                                 \
    if (CUresult softgpu_status = (expression); softgpu_status) return softgpu_status; \
  } while (0)

// Declares `name`, the stream `handle` names in the current context, or
// returns the status that refuses the handle.
#define SOFTGPU_RESOLVE_STREAM(handle, name) \
  ::softgpu::Stream* name = nullptr;         \
  SOFTGPU_TRY(::softgpu::resolve_stream(handle, name))
