// A 256-bin histogram with a sub-histogram per warp in shared memory, merged
// into the block's partial histogram (the samples' histogram256), then the
// partial histograms summed by a second kernel.
#include <cuda_runtime.h>

#define BIN_COUNT 256
#define WARP_COUNT 6
#define THREADBLOCK_SIZE (WARP_COUNT * 32)
#define PARTIAL_COUNT 64

extern "C" __global__ void histogram256(unsigned int* partial, const unsigned int* data, unsigned int words) {
  __shared__ unsigned int s_hist[WARP_COUNT * BIN_COUNT];
  unsigned int* warp_hist = s_hist + (threadIdx.x >> 5) * BIN_COUNT;
  for (unsigned int i = 0; i < BIN_COUNT / 32; ++i) s_hist[threadIdx.x + i * THREADBLOCK_SIZE] = 0;
  __syncthreads();
  for (unsigned int pos = blockIdx.x * blockDim.x + threadIdx.x; pos < words; pos += blockDim.x * gridDim.x) {
    const unsigned int word = data[pos];
    for (int byte = 0; byte < 4; ++byte) atomicAdd(warp_hist + ((word >> (8 * byte)) & 0xffu), 1u);
  }
  __syncthreads();
  for (unsigned int bin = threadIdx.x; bin < BIN_COUNT; bin += THREADBLOCK_SIZE) {
    unsigned int sum = 0;
    for (unsigned int i = 0; i < WARP_COUNT; ++i) sum += s_hist[bin + i * BIN_COUNT];
    partial[blockIdx.x * BIN_COUNT + bin] = sum;
  }
}

// One block per bin: the partial counts reduced in shared memory.
extern "C" __global__ void merge_histogram256(unsigned int* histogram, const unsigned int* partial,
                                              unsigned int count) {
  __shared__ unsigned int data[256];
  unsigned int sum = 0;
  for (unsigned int i = threadIdx.x; i < count; i += 256) sum += partial[blockIdx.x + i * BIN_COUNT];
  data[threadIdx.x] = sum;
  for (unsigned int stride = 128; stride > 0; stride >>= 1) {
    __syncthreads();
    if (threadIdx.x < stride) data[threadIdx.x] += data[threadIdx.x + stride];
  }
  if (threadIdx.x == 0) histogram[blockIdx.x] = data[0];
}
