#pragma once
// CudaEvent: an exclusively owned driver event tied to its context.
#include <type_traits>
#include <utility>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::gpu {

class CudaEvent {
 public:
  CudaEvent(Shared<CudaContext> context, CUevent handle) : context_(std::move(context)), handle_(handle) {}
  CudaEvent(CudaEvent&& other) noexcept
      : context_(std::move(other.context_)), handle_(std::exchange(other.handle_, nullptr)) {}
  CudaEvent& operator=(CudaEvent&& other) noexcept;
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;
  // Teardown: binds, destroys the driver event; failures go to the context.
  ~CudaEvent();

  // Marks the current end of `stream`'s queue; contexts must match (else 201).
  DriverResult<void> record(const CudaStream& stream) const;
  DriverResult<void> synchronize() const;
  // Milliseconds from this event to `end`; both must have timing enabled.
  DriverResult<float> elapsed_ms(const CudaEvent& end) const;
  // Asks the driver directly: no binding, no pending-error report.
  bool is_complete() const;

  // Gives up the driver event without destroying it.
  CUevent into_raw() &&;

  const Shared<CudaContext>& context() const { return context_; }
  CUevent handle() const { return handle_; }

 private:
  void destroy();

  Shared<CudaContext> context_;
  CUevent handle_ = nullptr;
};
// Host and plug-in share this layout.
static_assert(std::is_standard_layout_v<CudaEvent>);

}  // namespace vorn::gpu
