// y = a * x + y in half precision, two elements at a time as __half2 (the
// samples' fp16ScalarProduct style), and a dot product accumulated in float.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

extern "C" __global__ void haxpy(int n, __half a, const __half* x, __half* y) {
  const int start = threadIdx.x + blockDim.x * blockIdx.x, stride = blockDim.x * gridDim.x;
  const __half2 a2 = __half2half2(a);
  const __half2* x2 = reinterpret_cast<const __half2*>(x);
  __half2* y2 = reinterpret_cast<__half2*>(y);
  for (int i = start; i < n / 2; i += stride) y2[i] = __hfma2(a2, x2[i], y2[i]);
  if (start == 0 && (n % 2)) y[n - 1] = __hfma(a, x[n - 1], y[n - 1]);
}

extern "C" __global__ void hdot(int n, const __half2* x, const __half2* y, float* result) {
  float sum = 0;
  for (int i = threadIdx.x + blockDim.x * blockIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const float2 p = __half22float2(__hmul2(x[i], y[i]));
    sum += p.x + p.y;
  }
  for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffff, sum, offset);
  if (threadIdx.x % 32 == 0) atomicAdd(result, sum);
}
