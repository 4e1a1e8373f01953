// One-construct probes of the device's semantics, each checked against the
// device's documented answer by probes_test.cpp.

// Divisions and remainders that trap on a CPU: by zero, and the most
// negative value over -1, in every width and signedness.
extern "C" __global__ void integer_division(const int* a, const int* b, int* out, const long long* la,
                                            const long long* lb, long long* lout) {
  const int i = threadIdx.x;
  out[4 * i] = a[i] / b[i];
  out[4 * i + 1] = a[i] % b[i];
  out[4 * i + 2] = (int)((unsigned)a[i] / (unsigned)b[i]);
  out[4 * i + 3] = (int)((unsigned)a[i] % (unsigned)b[i]);
  lout[4 * i] = la[i] / lb[i];
  lout[4 * i + 1] = la[i] % lb[i];
  lout[4 * i + 2] = (long long)((unsigned long long)la[i] / (unsigned long long)lb[i]);
  lout[4 * i + 3] = (long long)((unsigned long long)la[i] % (unsigned long long)lb[i]);
}

// A kernel compiled for at most 256 threads a block.
extern "C" __global__ void __launch_bounds__(256) bounded(int* out) { out[threadIdx.x] = threadIdx.x; }

// Sleeps of `each` nanoseconds, `count` times, in every thread.
extern "C" __global__ void sleeps(unsigned each, int count) {
  for (int i = 0; i < count; ++i) __nanosleep(each);
}

// Calls through device function pointers: a table of operations, one per thread.
typedef int (*Operation)(int, int);
__device__ int add(int a, int b) { return a + b; }
__device__ int multiply(int a, int b) { return a * b; }
__device__ int subtract(int a, int b) { return a - b; }
__device__ Operation operations[3] = {add, multiply, subtract};
extern "C" __global__ void indirect_calls(const int* a, const int* b, int* out) {
  const int i = threadIdx.x;
  Operation op = operations[i % 3];
  out[i] = op(a[i], b[i]);
}

// Faults: one word written `offset` words past `base`, by thread (5,0,0) of
// block (3,0,0) only, or by every thread.
extern "C" __global__ void store_far_past(int* base, unsigned long long offset) {
  if (blockIdx.x == 3 && threadIdx.x == 5) base[offset] = 1;
}
extern "C" __global__ void store_everywhere(int* base, unsigned long long offset) { base[offset + threadIdx.x] = 1; }
// The same on fibers (a barrier first).
extern "C" __global__ void store_far_past_after_barrier(int* base, unsigned long long offset) {
  __syncthreads();
  if (blockIdx.x == 3 && threadIdx.x == 5) base[offset] = 1;
}

// 300 KiB of a thread's stack, in a kernel whose threads wait at a barrier.
extern "C" __global__ void large_stack(int* out, int bytes) {
  volatile char local[300 * 1024];
  for (int i = 0; i < bytes; i += 1024) local[i] = (char)(i >> 10);
  __syncthreads();
  out[threadIdx.x] = local[bytes - 1024];
}

// A grid barrier in an ordinary launch: its blocks do not all run at once.
#include <cooperative_groups.h>
extern "C" __global__ void grid_sync_unlaunched(int* out) {
  cooperative_groups::this_grid().sync();
  out[threadIdx.x] = 1;
}
