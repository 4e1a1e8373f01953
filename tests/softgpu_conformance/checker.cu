// Kernels for the checker (vorn-kcc --check), each with the one fault of its
// kind that checker_test.cpp expects reported, and a clean kernel.

// Thread `who` of block `block` writes word `index` of `out`; the others write their own word.
extern "C" __global__ void store_word(int* out, unsigned block, unsigned who, int index) {
  const int own = blockIdx.x * blockDim.x + threadIdx.x;
  out[blockIdx.x == block && threadIdx.x == who ? index : own] = own;
}

// The same after a barrier: the threads run on fibers.
extern "C" __global__ void store_word_after_barrier(int* out, unsigned block, unsigned who, int index) {
  __syncthreads();
  const int own = blockIdx.x * blockDim.x + threadIdx.x;
  out[blockIdx.x == block && threadIdx.x == who ? index : own] = own;
}

// Every thread reads a word of `in` (freed by the test).
extern "C" __global__ void load_word(const int* in, int* out) { out[threadIdx.x] = in[threadIdx.x]; }

// Shared memory of 64 words; thread `who` writes word `index` of it.
extern "C" __global__ void store_shared(int* out, unsigned who, int index) {
  __shared__ int words[64];
  words[threadIdx.x == who ? index : threadIdx.x] = threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = words[63 - threadIdx.x];
}

// A local array of 8 words, read at `index` by thread `who`.
extern "C" __global__ void read_local(const int* in, int* out, unsigned who, int index) {
  int local[8];
  for (int i = 0; i < 8; ++i) local[i] = in[(threadIdx.x + i) % 64];
  out[threadIdx.x] = local[threadIdx.x == who ? index : threadIdx.x % 8];
}

// A barrier only the threads below `limit` reach.
extern "C" __global__ void barrier_some(int* out, unsigned limit) {
  if (threadIdx.x >= limit) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

// Each thread reads its neighbour's word of shared memory; with `synced`
// false there is no barrier between the write and the read.
extern "C" __global__ void neighbour(int* out, bool synced) {
  __shared__ int words[64];
  words[threadIdx.x] = threadIdx.x;
  if (synced) __syncthreads();
  out[threadIdx.x] = words[(threadIdx.x + 1) % blockDim.x];
}

// Clean: a block's sum through shared memory (a tree with barriers, then a
// warp with __syncwarp), a __constant__ table, a local array, dynamic shared
// memory and atomics on shared and global memory.
__constant__ int weights[4] = {1, 2, 3, 4};
extern "C" __global__ void clean_sum(const int* in, int* sums, int* total, int n) {
  extern __shared__ int partial[];
  __shared__ int hits;
  if (threadIdx.x == 0) hits = 0;
  int local[4];
  for (int k = 0; k < 4; ++k) local[k] = weights[k];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  int value = i < n ? in[i] * local[threadIdx.x % 4] : 0;
  partial[threadIdx.x] = value;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s >= 32; s >>= 1) {
    if (threadIdx.x < s) partial[threadIdx.x] = value = value + partial[threadIdx.x + s];
    __syncthreads();
  }
  if (threadIdx.x < 32) {
    for (unsigned s = 16; s > 0; s >>= 1) {
      value += partial[threadIdx.x + s];
      __syncwarp();
      partial[threadIdx.x] = value;
      __syncwarp();
    }
    atomicAdd(&hits, 1);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    sums[blockIdx.x] = partial[0] + 1000 * hits;
    atomicAdd(total, partial[0]);
  }
}

// Clean without barriers (a block runner): a grid-stride copy.
extern "C" __global__ void clean_copy(const int* in, int* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) out[i] = in[i];
}

// Clean: blocks of the device heap, written, read and freed by each thread.
extern "C" __global__ void clean_heap(int* out) {
  int* block = static_cast<int*>(malloc(4 * sizeof(int)));
  for (int k = 0; k < 4; ++k) block[k] = threadIdx.x + k;
  out[threadIdx.x] = block[0] + block[1] + block[2] + block[3];
  free(block);
}
