#include "gpu/driver/safe/core/cuda_event.h"

#include "gpu/driver/result/event.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::gpu {

CudaEvent& CudaEvent::operator=(CudaEvent&& other) noexcept {
  if (this != &other) {
    destroy();
    context = std::move(other.context);
    handle = std::exchange(other.handle, nullptr);
  }
  return *this;
}

CudaEvent::~CudaEvent() { destroy(); }

void CudaEvent::destroy() {
  if (!context) return;  // moved from
  context->record_err(context->bind_to_thread());
  context->record_err(result::event::destroy(std::exchange(handle, nullptr)));
  context.reset();
}

DriverResult<void> CudaEvent::record(const CudaStream& stream) const {
  if (!context->same_context(*stream.context)) return fail(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  VORN_TRY(context->bind_to_thread());
  return result::event::record(handle, stream.handle);
}

DriverResult<void> CudaEvent::synchronize() const {
  VORN_TRY(context->bind_to_thread());
  return result::event::synchronize(handle);
}

DriverResult<float> CudaEvent::elapsed_ms(const CudaEvent& end) const {
  if (!context->same_context(*end.context)) return fail(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  VORN_TRY(context->bind_to_thread());
  VORN_TRY(synchronize());
  VORN_TRY(end.synchronize());
  return result::event::elapsed(handle, end.handle);
}

bool CudaEvent::is_complete() const { return result::event::query(handle).ok(); }

}  // namespace vorn::gpu
