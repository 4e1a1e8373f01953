#pragma once
// CudaModule: a loaded GPU module. Always held through Shared<CudaModule>.
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::gpu {

class CudaModule {
 public:
  ~CudaModule();

  Shared<CudaContext> context;
  CUmodule handle = nullptr;
};

}  // namespace vorn::gpu
