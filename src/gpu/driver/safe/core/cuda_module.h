#pragma once
// CudaModule: a loaded GPU module. Always held through Shared<CudaModule>.
#include <atomic>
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
  // The handle of the module's "finalize_kernel", looked up on first use and
  // kept while the module is loaded; a failed lookup is tried again next time
  // (defined with the finalize step).
  DriverResult<CUfunction> finalize_kernel();

  const Shared<CudaContext>& context() const { return context_; }
  CUmodule handle() const { return handle_; }

 private:
  Shared<CudaContext> context_;
  CUmodule handle_ = nullptr;
  std::atomic<CUfunction> finalize_kernel_{nullptr};
};
// Host and plug-in share this layout.
static_assert(std::is_standard_layout_v<CudaModule>);

}  // namespace vorn::gpu
