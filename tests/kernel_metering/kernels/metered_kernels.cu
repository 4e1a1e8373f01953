// Kernels whose device fuel the tests predict from their own launches.

// Every thread turns a loop `turns` times (never unrolled, so each turn
// enters the same blocks): fuel grows by the same amount with every turn.
extern "C" __global__ void turns(unsigned* out, unsigned count) {
  unsigned value = threadIdx.x;
#pragma unroll 1
  for (unsigned i = 0; i < count; ++i) value = value * 2654435761u + i;
  out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}

__device__ __noinline__ unsigned mix(unsigned value, unsigned round) {
  for (unsigned i = 0; i <= round; ++i) value ^= value >> 7 ^ value << 9;
  return value;
}

// Threads take different paths (their loop count, a branch, an early return)
// and call an uninlined device function.
extern "C" __global__ void divergent(unsigned* out, unsigned n) {
  const unsigned index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index >= n) return;
  unsigned value = index;
  for (unsigned i = 0; i < index % 7; ++i) value = mix(value, i);
  if (value & 1) value += 3;
  out[index] = value;
}

// Every thread spins until its word holds `stop_value`, which nothing writes:
// only the device budget ends it.
extern "C" __global__ void spin(unsigned* out, unsigned stop_value) {
  volatile unsigned* word = out + blockIdx.x * blockDim.x + threadIdx.x;
  unsigned turns = 0;
  while (*word != stop_value) ++turns;
  *word = turns;
}

// The same spin inside a device function that is not inlined: the budget
// stops the thread inside it, and the kernel returns right after the call.
__device__ __noinline__ unsigned spin_until(volatile unsigned* word, unsigned stop_value) {
  unsigned turns = 0;
  while (*word != stop_value) ++turns;
  return turns;
}

extern "C" __global__ void spin_in_function(unsigned* out, unsigned stop_value) {
  volatile unsigned* word = out + blockIdx.x * blockDim.x + threadIdx.x;
  *word = spin_until(word, stop_value);
}
