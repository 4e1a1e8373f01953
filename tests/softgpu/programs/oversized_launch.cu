// Launches the device cannot take report cudaErrorInvalidConfiguration
// through cudaGetLastError, once, and leave the device usable.
#include <cuda_runtime.h>

#include "check.h"

__global__ void touch(int* out) { out[threadIdx.x] = 1; }

int main() {
  int* device = nullptr;
  CHECK(cudaMalloc(&device, 2048 * sizeof(int)));
  touch<<<1, 2048>>>(device);  // more threads than a block has
  EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration);
  EXPECT(cudaGetLastError() == cudaSuccess);
  touch<<<1, dim3(32, 32, 2)>>>(device);
  EXPECT(cudaPeekAtLastError() == cudaErrorInvalidConfiguration);
  EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration);
  touch<<<1, 32, 1 << 20>>>(device);  // more shared memory than a block may have
  EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration);
  touch<<<1, 32>>>(device);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaFree(device));
  std::printf("PASS oversized_launch %s\n", cudaGetErrorName(cudaErrorInvalidConfiguration));
  return 0;
}
