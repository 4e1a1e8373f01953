// A block reverses its slice through dynamic shared memory sized at launch.
#include <cuda_runtime.h>

#include "check.h"

__global__ void reverse(int* data) {
  extern __shared__ int slice[];
  const int t = threadIdx.x, n = blockDim.x;
  slice[t] = data[blockIdx.x * n + t];
  __syncthreads();
  data[blockIdx.x * n + t] = slice[n - 1 - t];
}

int main() {
  const int block = 200, blocks = 3, n = block * blocks;
  int host[n];
  for (int i = 0; i < n; ++i) host[i] = i;
  int* device = nullptr;
  CHECK(cudaMalloc(&device, sizeof host));
  CHECK(cudaMemcpy(device, host, sizeof host, cudaMemcpyHostToDevice));
  reverse<<<blocks, block, block * sizeof(int)>>>(device);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < block; ++t) EXPECT(host[b * block + t] == b * block + block - 1 - t);
  CHECK(cudaFree(device));
  std::printf("PASS dynamic_shared\n");
  return 0;
}
