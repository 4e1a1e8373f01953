// One kernel template launched from host code for two element types.
#include <cuda_runtime.h>

#include "check.h"

template <typename T>
__global__ void scale(T* data, T factor, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= factor;
}

template <typename T>
void check_scale(T factor) {
  const int n = 1000;
  T host[n];
  for (int i = 0; i < n; ++i) host[i] = T(i);
  T* device = nullptr;
  CHECK(cudaMalloc(&device, sizeof host));
  CHECK(cudaMemcpy(device, host, sizeof host, cudaMemcpyHostToDevice));
  scale<<<(n + 127) / 128, 128>>>(device, factor, n);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT(host[i] == T(i) * factor);
  CHECK(cudaFree(device));
}

int main() {
  check_scale<int>(3);
  check_scale<double>(0.5);
  std::printf("PASS template_kernel\n");
  return 0;
}
