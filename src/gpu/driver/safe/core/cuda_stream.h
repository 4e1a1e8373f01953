#pragma once
// CudaStream: an ordered queue of GPU work; metered when fuel_check is set.
// Always held through Shared<CudaStream>. Owns its driver stream only when
// handle is not null (null is the context's legacy default stream).
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::gpu {

class CudaStream {
 public:
  ~CudaStream();

  Shared<CudaContext> context;
  CUstream handle = nullptr;
  bool fuel_check = false;
};

}  // namespace vorn::gpu
