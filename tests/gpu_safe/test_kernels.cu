// Small kernels for the GPU layer's tests; this module has no
// "finalize_kernel", so metered launches of it skip the finalize step.
#include "vorn_kernel.h"

extern "C" __global__ void empty_kernel() {}
VORN_REGISTER_KERNEL(empty_kernel)

extern "C" __global__ void fill_u32(unsigned int* out, unsigned int value, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}
VORN_REGISTER_KERNEL(fill_u32)

extern "C" __global__ void add_u32(const unsigned int* in, unsigned int* out, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] + 1;
}
VORN_REGISTER_KERNEL(add_u32)
