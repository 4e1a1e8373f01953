// Each block sorts its 2 * blockDim.x keys (with values) in shared memory by
// a bitonic network, ascending or descending (the samples' sortingNetworks).
#include <cuda_runtime.h>

__device__ inline void compare_swap(unsigned int& key_a, unsigned int& value_a, unsigned int& key_b,
                                    unsigned int& value_b, unsigned int direction) {
  if ((key_a > key_b) == direction) {
    unsigned int t = key_a;
    key_a = key_b;
    key_b = t;
    t = value_a;
    value_a = value_b;
    value_b = t;
  }
}

extern "C" __global__ void bitonic_sort_shared(unsigned int* keys_out, unsigned int* values_out,
                                               const unsigned int* keys_in, const unsigned int* values_in,
                                               unsigned int length, unsigned int direction) {
  extern __shared__ unsigned int shared[];
  unsigned int* s_key = shared;
  unsigned int* s_val = shared + length;
  keys_in += blockIdx.x * length + threadIdx.x;
  values_in += blockIdx.x * length + threadIdx.x;
  keys_out += blockIdx.x * length + threadIdx.x;
  values_out += blockIdx.x * length + threadIdx.x;
  s_key[threadIdx.x] = keys_in[0];
  s_val[threadIdx.x] = values_in[0];
  s_key[threadIdx.x + length / 2] = keys_in[length / 2];
  s_val[threadIdx.x + length / 2] = values_in[length / 2];
  for (unsigned int size = 2; size < length; size <<= 1) {
    const unsigned int ddd = direction ^ ((threadIdx.x & (size / 2)) != 0);
    for (unsigned int stride = size / 2; stride > 0; stride >>= 1) {
      __syncthreads();
      const unsigned int pos = 2 * threadIdx.x - (threadIdx.x & (stride - 1));
      compare_swap(s_key[pos], s_val[pos], s_key[pos + stride], s_val[pos + stride], ddd);
    }
  }
  for (unsigned int stride = length / 2; stride > 0; stride >>= 1) {
    __syncthreads();
    const unsigned int pos = 2 * threadIdx.x - (threadIdx.x & (stride - 1));
    compare_swap(s_key[pos], s_val[pos], s_key[pos + stride], s_val[pos + stride], direction);
  }
  __syncthreads();
  keys_out[0] = s_key[threadIdx.x];
  values_out[0] = s_val[threadIdx.x];
  keys_out[length / 2] = s_key[threadIdx.x + length / 2];
  values_out[length / 2] = s_val[threadIdx.x + length / 2];
}
