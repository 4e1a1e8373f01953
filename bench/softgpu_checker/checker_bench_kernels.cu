// Kernels of the checker's benchmark beside bench_cuda_kernels.cu's.

// y = a x + y over n floats, a grid-stride loop: global memory only (a block runner).
extern "C" __global__ void axpy(float a, const float* __restrict__ x, float* __restrict__ y, unsigned long long n) {
  const unsigned long long stride = (unsigned long long)gridDim.x * blockDim.x;
  for (unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    y[i] = a * x[i] + y[i];
}

// A 256-bin histogram of n bytes: shared-memory atomics, barriers, one
// global atomic per bin and block.
extern "C" __global__ void histogram256(const unsigned char* __restrict__ in, unsigned int* bins,
                                        unsigned long long n) {
  __shared__ unsigned int local[256];
  local[threadIdx.x] = 0;
  __syncthreads();
  const unsigned long long stride = (unsigned long long)gridDim.x * blockDim.x;
  for (unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    atomicAdd(&local[in[i]], 1u);
  __syncthreads();
  atomicAdd(&bins[threadIdx.x], local[threadIdx.x]);
}
