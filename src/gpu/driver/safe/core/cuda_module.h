#pragma once
// CudaModule: a loaded GPU module. Always held through Shared<CudaModule>.
#include <string_view>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_function.h"
#include "gpu/driver/safe/core/ptx.h"

namespace vorn::gpu {

class CudaModule {
 public:
  CudaModule(Shared<CudaContext> context, CUmodule handle) : context(std::move(context)), handle(handle) {}
  // Teardown: binds, unloads the driver module; failures go to the context.
  ~CudaModule();
  CudaModule(const CudaModule&) = delete;
  CudaModule& operator=(const CudaModule&) = delete;

  // Looks up a kernel by name (a name with a NUL byte is a fatal failure).
  // Binds nothing and leaves a pending context error in place.
  DriverResult<CudaFunction> load_function(std::string_view name);

  Shared<CudaContext> context;
  CUmodule handle = nullptr;
};

}  // namespace vorn::gpu
