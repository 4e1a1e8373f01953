#include "gpu/driver/safe/core/cuda_event.h"

#include "gpu/driver/result/event.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::gpu {

CudaEvent& CudaEvent::operator=(CudaEvent&& other) noexcept {
  if (this != &other) {
    destroy();
    context_ = std::move(other.context_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CudaEvent::~CudaEvent() { destroy(); }

void CudaEvent::destroy() {
  if (!context_) return;  // moved from
  context_->record_err(context_->bind_to_thread());
  context_->record_err(result::event::destroy(std::exchange(handle_, nullptr)));
  context_.reset();
}

CUevent CudaEvent::into_raw() && {
  context_.reset();
  return std::exchange(handle_, nullptr);
}

DriverResult<void> CudaEvent::record(const CudaStream& stream) const {
  if (!context_->same_context(*stream.context())) return fail(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  VORN_TRY(context_->bind_to_thread());
  return result::event::record(handle_, stream.handle());
}

DriverResult<void> CudaEvent::synchronize() const {
  VORN_TRY(context_->bind_to_thread());
  return result::event::synchronize(handle_);
}

DriverResult<float> CudaEvent::elapsed_ms(const CudaEvent& end) const {
  if (!context_->same_context(*end.context_)) return fail(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  VORN_TRY(context_->bind_to_thread());
  VORN_TRY(synchronize());
  VORN_TRY(end.synchronize());
  return result::event::elapsed(handle_, end.handle_);
}

bool CudaEvent::is_complete() const { return result::event::query(handle_).ok(); }

}  // namespace vorn::gpu
