#pragma once
// CudaEvent: an exclusively owned driver event tied to its context.
#include <utility>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::gpu {

class CudaEvent {
 public:
  CudaEvent(Shared<CudaContext> context, CUevent handle) : context(std::move(context)), handle(handle) {}
  CudaEvent(CudaEvent&& other) noexcept
      : context(std::move(other.context)), handle(std::exchange(other.handle, nullptr)) {}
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

  Shared<CudaContext> context;
  CUevent handle = nullptr;

 private:
  void destroy();
};

}  // namespace vorn::gpu
