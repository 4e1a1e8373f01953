// Kernels of the shapes the metering meets: a grid-stride loop, a device
// function left uninlined, one called through a pointer, shared memory and a
// barrier, an early return, a loop inside an uninlined device function, and
// the finalize kernel.
#include "device.h"

__device__ unsigned long long device_fuel_total = 0;
__device__ unsigned long long device_fuel_budget = ~0ull;

__device__ __noinline__ float squared(float x) { return x * x; }
__device__ float halved(float x) { return x * 0.5f; }
__device__ float (*scaling)(float) = halved;

extern "C" __global__ void sum_of_squares(const float* in, float* out, unsigned n) {
  float sum = 0;
  for (unsigned i = block_x() * block_dim_x() + thread_x(); i < n; i += block_dim_x()) sum += squared(in[i]);
  out[block_x() * block_dim_x() + thread_x()] = scaling(sum);
}

extern "C" __global__ void block_total(const unsigned* in, unsigned* out) {
  __shared__ unsigned partial[256];
  unsigned t = thread_x();
  if (t >= 256) return;
  partial[t] = in[block_x() * 256 + t];
  sync_threads();
  if (t == 0) {
    unsigned total = 0;
    for (unsigned i = 0; i < 256; ++i) total += partial[i];
    out[block_x()] = total;
  }
}

__device__ __noinline__ unsigned count_until(const volatile unsigned* word, unsigned stop) {
  unsigned turns = 0;
  while (*word != stop) ++turns;
  return turns;
}

extern "C" __global__ void waiting(unsigned* words) {
  unsigned* word = words + block_x() * block_dim_x() + thread_x();
  *word = count_until(word, 7);
}

extern "C" __global__ void finalize_kernel(unsigned long long* fuel, unsigned long long* scratch,
                                           unsigned long long* verdict) {
  const unsigned long long total = atomicAdd(&device_fuel_total, *fuel) + *fuel;
  *scratch = total;
  if (total > device_fuel_budget) *verdict = 1;
}
