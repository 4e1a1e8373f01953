#pragma once
// What the generated entry-point code (entry_points.cpp) needs: the answer of
// a function not implemented, the per-thread-default-stream switch and the
// rows cuGetProcAddress searches.
#include <atomic>
#include <cstddef>

#include "cuda_abi/driver_types.h"

namespace softgpu {

// Records the call as every entry point does, says on standard error that
// `function` is not implemented (once: `reported` is the function's own
// flag), and answers CUDA_ERROR_NOT_SUPPORTED.
CUresult not_supported(const char* function, std::atomic<bool>& reported);

// While alive, the null stream handle names the calling thread's default stream.
struct PerThreadDefaultStreamCall {
  PerThreadDefaultStreamCall();
  ~PerThreadDefaultStreamCall();
  PerThreadDefaultStreamCall(const PerThreadDefaultStreamCall&) = delete;
  PerThreadDefaultStreamCall& operator=(const PerThreadDefaultStreamCall&) = delete;
};

// One exported version of a driver function, by the name callers ask for.
struct EntryPoint {
  const char* base;
  int since;  // the toolkit version that introduced this version
  const char* symbol;
  void* function;
  void* per_thread;  // its per-thread-default-stream form, or null
};

// Sorted by base name, then by version ascending.
extern const EntryPoint kEntryPoints[];
extern const std::size_t kEntryPointCount;

}  // namespace softgpu
