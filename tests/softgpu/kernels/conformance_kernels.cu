// Kernels of the software GPU's conformance suite.
#include "vorn_kernel.h"

__device__ unsigned long long launch_counter;
VORN_REGISTER_GLOBAL(launch_counter)

__device__ unsigned int global_table[4];
VORN_REGISTER_GLOBAL(global_table)

extern "C" __global__ void fill_index(unsigned int* out, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i;
}
VORN_REGISTER_KERNEL(fill_index)

extern "C" __global__ void add_scalar(float* values, float addend, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) values[i] += addend;
}
VORN_REGISTER_KERNEL(add_scalar)

// Each thread writes where it is: x | y << 8 | z << 16 for threads, blocks alike.
extern "C" __global__ void where_am_i(unsigned int* thread_code, unsigned int* block_code, unsigned int* shape_code) {
  const unsigned int block_linear = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned int threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned int thread_linear = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned int slot = block_linear * threads + thread_linear;
  thread_code[slot] = threadIdx.x | threadIdx.y << 8 | threadIdx.z << 16;
  block_code[slot] = blockIdx.x | blockIdx.y << 8 | blockIdx.z << 16;
  if (slot == 0) {
    shape_code[0] = gridDim.x | gridDim.y << 8 | gridDim.z << 16;
    shape_code[1] = blockDim.x | blockDim.y << 8 | blockDim.z << 16;
  }
}
VORN_REGISTER_KERNEL(where_am_i)

extern "C" __global__ void sum_into(const unsigned int* values, unsigned long long* total, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) atomicAdd(total, (unsigned long long)values[i]);
}
VORN_REGISTER_KERNEL(sum_into)

// Parameters of mixed sizes and alignments, echoed back.
extern "C" __global__ void echo_mixed(char c, double d, unsigned long long* out, short s, float f) {
  out[0] = (unsigned long long)(unsigned char)c;
  out[1] = (unsigned long long)(d * 4.0);
  out[2] = (unsigned long long)(unsigned short)s;
  out[3] = (unsigned long long)(f * 2.0f);
}
VORN_REGISTER_KERNEL(echo_mixed)

// Busy for a while, then writes: lets ordering tests see a wrong order.
extern "C" __global__ void slow_store(unsigned int* out, unsigned int value, unsigned int spins) {
  volatile unsigned int sink = 0;
  for (unsigned int i = 0; i < spins; ++i) sink = sink + i;
  out[0] = value;
}
VORN_REGISTER_KERNEL(slow_store)

extern "C" __global__ void copy_word(const unsigned int* from, unsigned int* to) { to[0] = from[0]; }
VORN_REGISTER_KERNEL(copy_word)

extern "C" __global__ void count_launch() { atomicAdd(&launch_counter, 1ull); }
VORN_REGISTER_KERNEL(count_launch)

// Each block works on its own slice of `out`, so blocks never share a word.
extern "C" __global__ void needs_barrier(unsigned int* out) {
  out += blockIdx.x * blockDim.x;
  out[threadIdx.x] = threadIdx.x;
  __syncthreads();
  const unsigned int next = out[(threadIdx.x + 1) % blockDim.x];
  __syncthreads();  // every neighbour read before any thread writes again
  out[threadIdx.x] += next;
}
VORN_REGISTER_KERNEL(needs_barrier)

// Holds its stream until the host sets *gate (page-locked host memory the
// device reads): lets a test hold work back and look at what ran meanwhile.
extern "C" __global__ void wait_for_gate(unsigned int* gate) {
  while (atomicAdd(gate, 0u) == 0) {
  }
}
VORN_REGISTER_KERNEL(wait_for_gate)

extern "C" __global__ void store_word(unsigned int* out, unsigned int value) { out[0] = value; }
VORN_REGISTER_KERNEL(store_word)

extern "C" __global__ void add_one(unsigned int* counter) { atomicAdd(counter, 1u); }
VORN_REGISTER_KERNEL(add_one)

// The integer and fast-math intrinsics on fixed inputs, one result per slot.
extern "C" __global__ void intrinsics(unsigned long long* out, float* float_out) {
  out[0] = __popc(0xF0F0u);
  out[1] = __popcll(0xFFFFFFFFFFull);
  out[2] = __clz(0);
  out[3] = __clz(1);
  out[4] = __clzll(1ll << 40);
  out[5] = __ffs(0);
  out[6] = __ffs(0x80);
  out[7] = __brev(1u);
  out[8] = __umulhi(0x80000000u, 6u);
  out[9] = __umul64hi(1ull << 63, 6ull);
  out[10] = (unsigned long long)(long long)__mulhi(-2147483647 - 1, 2);
  float_out[0] = __saturatef(1.5f);
  float_out[1] = __saturatef(-0.5f);
  float_out[2] = __saturatef(0.25f);
  float_out[3] = __expf(0.0f);
}
VORN_REGISTER_KERNEL(intrinsics)

// Wrapping counters: each thread steps both once.
extern "C" __global__ void wrap_counters(unsigned int* up, unsigned int* down, unsigned int limit) {
  atomicInc(up, limit);
  atomicDec(down, limit);
}
VORN_REGISTER_KERNEL(wrap_counters)
