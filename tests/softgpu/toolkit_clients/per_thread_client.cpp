// Compiled with the per-thread default stream: the header maps the calls of
// this file to their _ptds and _ptsz forms, and the null stream is the
// calling thread's own.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM 1
#include <cuda.h>

CUresult per_thread_fill(CUdeviceptr words, unsigned value, size_t count) {
  if (CUresult status = cuMemsetD32Async(words, value, count, nullptr); status != CUDA_SUCCESS) return status;
  return cuStreamSynchronize(nullptr);
}
