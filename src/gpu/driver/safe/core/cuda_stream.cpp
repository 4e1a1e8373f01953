#include "gpu/driver/safe/core/cuda_stream.h"

#include "gpu/driver/result/stream.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::gpu {

CudaStream::~CudaStream() {
  context_->record_err(context_->bind_to_thread());
  if (handle_ != nullptr) {
    context_->stream_count_.fetch_sub(1, std::memory_order_relaxed);
    context_->record_err(result::stream::destroy(handle_));
  }
}

DriverResult<void> CudaStream::synchronize() {
  VORN_TRY(context_->bind_to_thread());
  return result::stream::synchronize(handle_);
}

DriverResult<void> CudaStream::wait(const CudaEvent& event) {
  if (!context_->same_context(*event.context())) return fail(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  VORN_TRY(context_->bind_to_thread());
  return result::stream::wait_event(handle_, event.handle(), 0);
}

DriverResult<CudaEvent> CudaStream::record_event(std::optional<unsigned int> flags) {
  VORN_TRY_ASSIGN(CudaEvent event, context_->new_event(flags));
  VORN_TRY(event.record(*this));
  return event;
}

DriverResult<void> CudaStream::join(CudaStream& other) {
  VORN_TRY_ASSIGN(CudaEvent marker, other.record_event());
  return wait(marker);
}

DriverResult<Shared<CudaStream>> CudaStream::fork() {
  VORN_TRY(context_->bind_to_thread());
  context_->stream_count_.fetch_add(1, std::memory_order_relaxed);
  auto created = result::stream::create(CU_STREAM_NON_BLOCKING);
  if (!created.ok()) {
    context_->stream_count_.fetch_sub(1, std::memory_order_relaxed);
    return fail(std::move(created).error());
  }
  auto forked = Shared<CudaStream>::make(context_, created.value(), false);
  // On failure the new stream's teardown destroys it and leaves the count.
  VORN_TRY(forked->join(*this));
  return forked;
}

LaunchArgs CudaStream::launch_builder(const CudaFunction& function) { return LaunchArgs(*this, function); }

}  // namespace vorn::gpu
