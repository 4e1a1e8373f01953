#pragma once
// CudaModule: a loaded GPU module. Always held through Shared<CudaModule>.
#include <string_view>
#include <type_traits>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_function.h"
#include "gpu/driver/safe/core/ptx.h"

namespace vorn::gpu {

class CudaModule {
 public:
  CudaModule(Shared<CudaContext> context, CUmodule handle) : context_(std::move(context)), handle_(handle) {}
  // Teardown: binds, unloads the driver module; failures go to the context.
  ~CudaModule();
  CudaModule(const CudaModule&) = delete;
  CudaModule& operator=(const CudaModule&) = delete;

  // Looks up a kernel by name (a name with a NUL byte is a fatal failure).
  // Binds nothing and leaves a pending context error in place.
  DriverResult<CudaFunction> load_function(std::string_view name);

  const Shared<CudaContext>& context() const { return context_; }
  CUmodule handle() const { return handle_; }

 private:
  Shared<CudaContext> context_;
  CUmodule handle_ = nullptr;
};
// Host and plug-in share this layout.
static_assert(std::is_standard_layout_v<CudaModule>);

}  // namespace vorn::gpu
