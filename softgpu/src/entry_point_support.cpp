#include "entry_point_support.h"

#include <cstdio>

#include "call_gate.h"
#include "context.h"

namespace softgpu {

CUresult not_supported(const char* function, std::atomic<bool>& reported) {
  if (CUresult injected = enter_call(function); injected) return injected;
  if (!reported.exchange(true, std::memory_order_relaxed))
    std::fprintf(stderr, "softgpu: %s is not implemented; it answers CUDA_ERROR_NOT_SUPPORTED\n", function);
  return CUDA_ERROR_NOT_SUPPORTED;
}

PerThreadDefaultStreamCall::PerThreadDefaultStreamCall() { per_thread_default_stream_call() = true; }
PerThreadDefaultStreamCall::~PerThreadDefaultStreamCall() { per_thread_default_stream_call() = false; }

}  // namespace softgpu
