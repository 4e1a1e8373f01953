// The per-thread-default-stream forms of the entry points (_ptds, _ptsz):
// each runs its entry point with the null stream naming the calling thread's
// default stream.
#include "context.h"
#include "extra_driver_api.h"

namespace {
struct PerThreadDefaultStream {
  PerThreadDefaultStream() { softgpu::per_thread_default_stream_call() = true; }
  ~PerThreadDefaultStream() { softgpu::per_thread_default_stream_call() = false; }
};
}  // namespace

extern "C" {
#define SOFTGPU_PER_THREAD_FORM(suffix, name, params, args) \
  CUresult name##_##suffix params {                         \
    PerThreadDefaultStream form;                            \
    return name args;                                       \
  }
#include "per_thread_forms.def"
#undef SOFTGPU_PER_THREAD_FORM
}
