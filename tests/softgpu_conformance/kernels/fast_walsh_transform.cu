// The fast Walsh-Hadamard transform of a batch of 2^log2N vectors, one block
// each, in shared memory: radix-4 butterflies, then a radix-2 one when log2N
// is odd (the samples' fastWalshTransform, in-block form).
#include <cuda_runtime.h>

extern "C" __global__ void fwt_batch(float* d_Output, const float* d_Input, int log2N) {
  const int N = 1 << log2N, base = blockIdx.x << log2N;
  extern __shared__ float s_data[];
  const float* d_Src = d_Input + base;
  float* d_Dst = d_Output + base;
  for (int pos = threadIdx.x; pos < N; pos += blockDim.x) s_data[pos] = d_Src[pos];
  int stride = N;
  for (; stride >= 4; stride >>= 2) {
    const int lo = threadIdx.x & (stride / 4 - 1), i0 = ((threadIdx.x - lo) << 2) + lo;
    for (int pos = i0; pos < N; pos += blockDim.x * 4) {
      __syncthreads();
      const int i1 = pos + stride / 4, i2 = i1 + stride / 4, i3 = i2 + stride / 4;
      const float D0 = s_data[pos], D1 = s_data[i1], D2 = s_data[i2], D3 = s_data[i3];
      float T = D0;
      const float A0 = D0 + D2, A2 = T - D2;
      T = D1;
      const float A1 = D1 + D3, A3 = T - D3;
      s_data[pos] = A0 + A1;
      s_data[i1] = A0 - A1;
      s_data[i2] = A2 + A3;
      s_data[i3] = A2 - A3;
    }
  }
  if (log2N & 1) {
    __syncthreads();
    for (int pos = threadIdx.x; pos < N / 2; pos += blockDim.x) {
      const int i0 = pos << 1, i1 = i0 + 1;
      const float D0 = s_data[i0], D1 = s_data[i1];
      s_data[i0] = D0 + D1;
      s_data[i1] = D0 - D1;
    }
  }
  __syncthreads();
  for (int pos = threadIdx.x; pos < N; pos += blockDim.x) d_Dst[pos] = s_data[pos];
}
