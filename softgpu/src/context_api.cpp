// Primary-context retain and release, the current context per thread.
#include "call_gate.h"
#include "context.h"
#include "entry_points.h"
#include "live_objects.h"

#include <atomic>
#include <vector>

using namespace softgpu;

namespace {
constexpr unsigned kContextFlagMask = 0xFF;
constexpr unsigned kScheduleMask = 0x07;

bool valid_context_flags(unsigned flags) {
  const unsigned schedule = flags & kScheduleMask;
  return (flags & ~kContextFlagMask) == 0 && (schedule == 0 || schedule == 1 || schedule == 2 || schedule == 4);
}

// The contexts pushed under the current one, per thread.
std::vector<Context*>& contexts_below() {
  thread_local std::vector<Context*> below;
  return below;
}

// Makes the context under the current one current again.
void pop_current() {
  auto& below = contexts_below();
  current_context() = below.empty() ? nullptr : below.back();
  if (!below.empty()) below.pop_back();
}

// Stack size, printf FIFO, malloc heap, device runtime depth and pending
// launches, max L2 fetch granularity, persisting L2: accepted and kept.
constexpr std::size_t kLimitCount = 7;
std::atomic<std::size_t>* limits() {
  static std::atomic<std::size_t> values[kLimitCount] = {1024, 1 << 20, 8 << 20, 2, 2048, 32, 0};
  return values;
}

// The retain that gives a context to its user; the first one makes it live.
void retain(Context& context) {
  if (context.retains.fetch_add(1, std::memory_order_acq_rel) == 0) count_created(ObjectKind::contexts);
}

// Gives one retain back; false when none is held.
bool release(Context& context) {
  int retains = context.retains.load(std::memory_order_acquire);
  do {
    if (retains == 0) return false;  // released more often than retained
  } while (!context.retains.compare_exchange_weak(retains, retains - 1, std::memory_order_acq_rel));
  if (retains == 1) {
    // The context goes inactive only after its work has run; like a destroyed
    // context, it takes its sticky error with it.
    context.reset();
    count_destroyed(ObjectKind::contexts);
  }
  return true;
}

// The device has one context, so a created context is that one: creating
// takes one more retain of it, sets its flags and pushes it as the thread's
// current context; destroying gives that retain back and pops it when it is
// current. Streams, modules and memory belong to the one context and stay.
std::atomic<int> created_contexts{0};

CUresult create_context(CUcontext* pctx, unsigned flags, CUdevice dev) {
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!valid_context_flags(flags)) return CUDA_ERROR_INVALID_VALUE;
  Context& context = Context::primary();
  retain(context);
  created_contexts.fetch_add(1, std::memory_order_acq_rel);
  context.flags.store(flags, std::memory_order_relaxed);
  contexts_below().push_back(current_context());
  current_context() = &context;
  *pctx = context.handle();
  return CUDA_SUCCESS;
}
}  // namespace

std::size_t softgpu::stack_size_limit() { return limits()[0].load(std::memory_order_relaxed); }

extern "C" {

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  Context& context = Context::primary();
  retain(context);
  *pctx = context.handle();
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  return release(Context::primary()) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

// The older name, with the same meaning.
CUresult cuDevicePrimaryCtxRelease(CUdevice dev) { return cuDevicePrimaryCtxRelease_v2(dev); }

CUresult cuDevicePrimaryCtxReset_v2(CUdevice dev) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  // The way out of a sticky error. Allocations stay: their owners free them.
  Context::primary().reset();
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  SOFTGPU_ENTER();
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  Context& context = Context::primary();
  *flags = context.flags.load(std::memory_order_relaxed);
  *active = context.active() ? 1 : 0;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!valid_context_flags(flags)) return CUDA_ERROR_INVALID_VALUE;
  Context::primary().flags.store(flags, std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
  SOFTGPU_ENTER();
  return create_context(pctx, flags, dev);
}

// The first interface, with the same meaning.
CUresult cuCtxCreate(CUcontext* pctx, unsigned int flags, CUdevice dev) { return cuCtxCreate_v2(pctx, flags, dev); }

// Execution affinity (a share of the multiprocessors) cannot be given: the
// block pool's threads are the whole device.
CUresult cuCtxCreate_v3(CUcontext* pctx, CUexecAffinityParam* paramsArray, int numParams, unsigned int flags,
                        CUdevice dev) {
  SOFTGPU_ENTER();
  if (numParams < 0 || (numParams > 0 && !paramsArray)) return CUDA_ERROR_INVALID_VALUE;
  if (numParams > 0) return CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY;
  return create_context(pctx, flags, dev);
}

// CUctxCreateParams: execution affinity and sharing with a graphics API (CIG),
// neither of which the software GPU has.
struct CUctxCreateParams {
  const void* exec_affinity_params;
  int exec_affinity_count;
  const void* cig_params;
};

CUresult cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* params, unsigned int flags, CUdevice dev) {
  SOFTGPU_ENTER();
  if (params && params->exec_affinity_count < 0) return CUDA_ERROR_INVALID_VALUE;
  if (params && params->exec_affinity_count > 0) return CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY;
  if (params && params->cig_params) return CUDA_ERROR_NOT_SUPPORTED;
  return create_context(pctx, flags, dev);
}

CUresult cuCtxDestroy_v2(CUcontext ctx) {
  SOFTGPU_ENTER();
  Context* context = Context::from_handle(ctx);
  if (!context) return CUDA_ERROR_INVALID_CONTEXT;
  // Only a created context is destroyed; the primary one goes with its last release.
  int created = created_contexts.load(std::memory_order_acquire);
  do {
    if (created == 0) return CUDA_ERROR_INVALID_CONTEXT;
  } while (!created_contexts.compare_exchange_weak(created, created - 1, std::memory_order_acq_rel));
  if (current_context() == context) pop_current();
  release(*context);
  return CUDA_SUCCESS;
}

CUresult cuCtxDestroy(CUcontext ctx) { return cuCtxDestroy_v2(ctx); }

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

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  SOFTGPU_ENTER();
  Context* context = Context::from_handle(ctx);
  if (!context) return CUDA_ERROR_INVALID_CONTEXT;
  contexts_below().push_back(current_context());
  current_context() = context;
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
  SOFTGPU_ENTER();
  Context* current = current_context();
  if (!current) return CUDA_ERROR_INVALID_CONTEXT;
  if (pctx) *pctx = current->handle();
  pop_current();
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent(CUcontext ctx) { return cuCtxPushCurrent_v2(ctx); }
CUresult cuCtxPopCurrent(CUcontext* pctx) { return cuCtxPopCurrent_v2(pctx); }

CUresult cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
  SOFTGPU_ENTER();
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  Context* context = ctx ? Context::from_handle(ctx) : current_context();
  if (!context) return CUDA_ERROR_INVALID_CONTEXT;
  *version = 3020;  // the context interface of every current driver
  return CUDA_SUCCESS;
}

CUresult cuCtxGetFlags(unsigned int* flags) {
  SOFTGPU_ENTER();
  if (!flags) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_REQUIRE_CONTEXT();
  *flags = current_context()->flags.load(std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult cuCtxGetLimit(std::size_t* pvalue, int limit) {
  SOFTGPU_ENTER();
  if (!pvalue) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_REQUIRE_CONTEXT();
  if (limit < 0 || limit >= int(kLimitCount)) return CUDA_ERROR_UNSUPPORTED_LIMIT;
  *pvalue = limits()[limit].load(std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult cuCtxSetLimit(int limit, std::size_t value) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (limit < 0 || limit >= int(kLimitCount)) return CUDA_ERROR_UNSUPPORTED_LIMIT;
  if (limit == 0 && value > kMaxStackLimit) return CUDA_ERROR_INVALID_VALUE;  // CU_LIMIT_STACK_SIZE
  limits()[limit].store(value, std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult cuCtxGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  // Priorities are accepted; streams of every priority run alike.
  if (leastPriority) *leastPriority = 0;
  if (greatestPriority) *greatestPriority = -5;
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
  if (!valid_context_flags(flags)) return CUDA_ERROR_INVALID_VALUE;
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
