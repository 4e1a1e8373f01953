// __constant__ and __device__ variables set and read through the symbol calls.
#include <cuda_runtime.h>

#include "check.h"

__constant__ float coefficients[4];
__device__ int calls;

__global__ void polynomial(const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float v = 0;
  for (int k = 3; k >= 0; --k) v = v * x[i] + coefficients[k];
  y[i] = v;
  atomicAdd(&calls, 1);
}

int main() {
  const float c[4] = {1, 2, 3, 4};  // 1 + 2x + 3x^2 + 4x^3
  CHECK(cudaMemcpyToSymbol(coefficients, c, sizeof c));
  const int zero = 0;
  CHECK(cudaMemcpyToSymbol(calls, &zero, sizeof zero));
  const int n = 64;
  float x[n], y[n];
  for (int i = 0; i < n; ++i) x[i] = float(i % 5);
  float *dx = nullptr, *dy = nullptr;
  CHECK(cudaMalloc(&dx, sizeof x));
  CHECK(cudaMalloc(&dy, sizeof y));
  CHECK(cudaMemcpy(dx, x, sizeof x, cudaMemcpyHostToDevice));
  polynomial<<<2, 32>>>(dx, dy, n);
  CHECK(cudaMemcpy(y, dy, sizeof y, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT(y[i] == 1 + 2 * x[i] + 3 * x[i] * x[i] + 4 * x[i] * x[i] * x[i]);
  int counted = 0;
  CHECK(cudaMemcpyFromSymbol(&counted, calls, sizeof counted));
  EXPECT(counted == n);
  float back[4] = {};
  CHECK(cudaMemcpyFromSymbol(back, coefficients, sizeof back));
  EXPECT(back[3] == 4);
  EXPECT(cudaMemcpyToSymbol(coefficients, c, sizeof c + 4) == cudaErrorInvalidValue);
  CHECK(cudaFree(dx));
  CHECK(cudaFree(dy));
  std::printf("PASS constant_symbol\n");
  return 0;
}
