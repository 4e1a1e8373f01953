// Primary-context retain and release, the current context per thread.
#include "call_gate.h"
#include "context.h"
#include "gpu/driver/sys/driver_api.h"
#include "live_objects.h"

using namespace softgpu;

namespace {
constexpr unsigned context_flag_mask = 0xFF;
constexpr unsigned schedule_mask = 0x07;
}  // namespace

extern "C" {

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  Context& context = Context::primary();
  if (context.retains.fetch_add(1, std::memory_order_acq_rel) == 0) count_created(ObjectKind::contexts);
  *pctx = context.handle();
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  Context& context = Context::primary();
  int retains = context.retains.load(std::memory_order_acquire);
  do {
    if (retains == 0) return CUDA_ERROR_INVALID_CONTEXT;  // released more often than retained
  } while (!context.retains.compare_exchange_weak(retains, retains - 1, std::memory_order_acq_rel));
  if (retains == 1) {
    // The context goes inactive only after its work has run; like a destroyed
    // context, it takes its unreported errors with it.
    (void)context.synchronize();
    count_destroyed(ObjectKind::contexts);
  }
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
  SOFTGPU_ENTER();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  Context* current = current_context();
  *pctx = current ? current->handle() : nullptr;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  SOFTGPU_ENTER();
  if (!ctx) {
    current_context() = nullptr;
    return CUDA_SUCCESS;
  }
  Context* context = Context::from_handle(ctx);
  if (!context) return CUDA_ERROR_INVALID_CONTEXT;
  current_context() = context;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  SOFTGPU_ENTER();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_REQUIRE_CONTEXT();
  *device = 0;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetFlags(unsigned int flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  const unsigned schedule = flags & schedule_mask;
  if ((flags & ~context_flag_mask) != 0 || (schedule != 0 && schedule != 1 && schedule != 2 && schedule != 4))
    return CUDA_ERROR_INVALID_VALUE;
  current_context()->flags.store(flags, std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize() {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Context& context = *current_context();
  if (context.any_capture_active()) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
  return context.synchronize();
}

}  // extern "C"
