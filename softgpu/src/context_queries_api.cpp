// The calls that name their context (CUDA 13): the device, synchronisation
// and id of a given context, or of the current one when it is null.
#include "api_support.h"
#include "call_gate.h"

using namespace softgpu;

namespace {

// The one context is the only one a handle can name.
CUresult check_context(CUcontext ctx) {
  SOFTGPU_REQUIRE_CONTEXT();
  return !ctx || ctx == current_context()->handle() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

}  // namespace

extern "C" {

CUresult cuCtxGetDevice_v2(CUdevice* device, CUcontext ctx) {
  SOFTGPU_ENTER();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_context(ctx));
  *device = 0;
  return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize_v2(CUcontext ctx) {
  SOFTGPU_ENTER();
  SOFTGPU_TRY(check_context(ctx));
  Context& context = *current_context();
  if (context.any_capture_active()) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
  return context.synchronize();
}

CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId) {
  SOFTGPU_ENTER();
  if (!ctxId) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_context(ctx));
  *ctxId = 1;  // the primary context, the only one there is
  return CUDA_SUCCESS;
}

}  // extern "C"
