// Kernels of the software GPU's benchmark.
#include "vorn_kernel.h"

extern "C" __global__ void empty_kernel() {}
VORN_REGISTER_KERNEL(empty_kernel)

extern "C" __global__ void fill_floats(float* out, float value, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}
VORN_REGISTER_KERNEL(fill_floats)
