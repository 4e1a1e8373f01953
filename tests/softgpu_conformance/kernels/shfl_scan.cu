// An inclusive scan of each block as the samples' shuffle scan writes it:
// a scan within each warp by __shfl_up_sync, the warps' sums scanned by the
// first warp, and that prefix added back.
#include <cuda_runtime.h>

extern "C" __global__ void shfl_scan(const int* in, int* out, int* block_sums, int width) {
  extern __shared__ int sums[];
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  const int lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
  int value = in[id];
  for (int i = 1; i <= width; i *= 2) {
    const int n = __shfl_up_sync(0xffffffff, value, i, width);
    if (lane >= i) value += n;
  }
  if (threadIdx.x % warpSize == warpSize - 1) sums[warp] = value;
  __syncthreads();
  if (warp == 0 && lane < blockDim.x / warpSize) {
    int warp_sum = sums[lane];
    const unsigned int mask = (1u << (blockDim.x / warpSize)) - 1;
    for (int i = 1; i <= width; i *= 2) {
      const int n = __shfl_up_sync(mask, warp_sum, i, width);
      if (lane >= i) warp_sum += n;
    }
    sums[lane] = warp_sum;
  }
  __syncthreads();
  if (warp > 0) value += sums[warp - 1];
  out[id] = value;
  if (threadIdx.x == blockDim.x - 1) block_sums[blockIdx.x] = value;
}
