// Block barriers in the shapes a kernel lowering must keep: threads that end
// before a barrier, the voting barriers, barriers on different paths, values
// and a local array kept across barriers in a loop, a barrier in a callee
// that is not inlined. Checked by barriers_test.cpp on both roads.

// Threads from `live` on return at once; the others pass a value on, twice.
extern "C" __global__ void early_exit(int* out, unsigned live) {
  __shared__ int ring[1024];
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (t >= live) return;
  int value = int(t * 3 + blockIdx.x);
  for (int step = 0; step < 2; ++step) {
    ring[t] = value;
    __syncthreads();
    value += ring[(t + 1) % live];
    __syncthreads();
  }
  out[blockIdx.x * 1024 + t] = value;
}

// Each round's count, all and any, as each thread sees them.
extern "C" __global__ void votes(int* out, int rounds) {
  const int t = threadIdx.x, n = blockDim.x;
  for (int r = 0; r < rounds; ++r) {
    const int count = __syncthreads_count(t % (r + 2) == 0);
    const int all = __syncthreads_and(t < n - r);
    const int any = __syncthreads_or(t == r);
    out[(r * n + t) * 3] = count;
    out[(r * n + t) * 3 + 1] = all;
    out[(r * n + t) * 3 + 2] = any;
  }
}

// Odd and even threads wait at different barriers, which let them go together.
extern "C" __global__ void barriers_on_two_paths(int* out) {
  __shared__ int words[1024];
  const int t = threadIdx.x;
  int seen;
  if (t % 2) {
    words[t] = 100 + t;
    __syncthreads();
    seen = words[t ^ 1];
  } else {
    words[t] = 200 + t;
    __syncthreads();
    seen = words[t ^ 1] * 2;
  }
  out[t] = seen;
}

// An accumulator and a local array indexed by the data, kept by each thread
// across the barriers of a loop; a 3-D block.
extern "C" __global__ void kept_across(const int* in, int* out, int steps) {
  __shared__ int shared[512];
  const int n = blockDim.x * blockDim.y * blockDim.z;
  const int t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  int counts[8] = {};
  int acc = in[t];
  for (int s = 0; s < steps; ++s) {
    shared[t] = acc;
    __syncthreads();
    acc = acc + shared[(t + s + 1) % n] % 1000;
    counts[(acc + s) & 7] += 1;
    __syncthreads();
  }
  int weighted = 0;
  for (int i = 0; i < 8; ++i) weighted += counts[i] * (i + 1);
  out[2 * t] = acc;
  out[2 * t + 1] = weighted;
}

// A barrier inside a function that is not inlined: the kernel stays on fibers.
__device__ __noinline__ int exchange(int* words, int t, int value) {
  words[t] = value;
  __syncthreads();
  return words[(t + 1) % blockDim.x];
}
extern "C" __global__ void barrier_in_callee(int* out) {
  __shared__ int words[1024];
  out[threadIdx.x] = exchange(words, threadIdx.x, threadIdx.x * 7);
}

// The block's sum: a shared-memory tree down to one warp, then its shuffles.
extern "C" __global__ void block_sum_with_shuffles(const int* in, int* out) {
  __shared__ int partial[1024];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s >= 32; s /= 2) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t < 32) {
    int sum = partial[t];
    for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
    if (t == 0) out[blockIdx.x] = sum;
  }
}

// Each half of a warp votes and shuffles on its own, after a barrier.
extern "C" __global__ void half_warps(int* out) {
  __shared__ int words[1024];
  const unsigned lane = threadIdx.x % 32;
  const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  words[threadIdx.x] = int(threadIdx.x * 3);
  __syncthreads();
  const int v = words[(threadIdx.x + 32) % blockDim.x];
  const unsigned ballot = __ballot_sync(half, v % 2);
  out[threadIdx.x * 2] = __shfl_xor_sync(half, v, 1);
  out[threadIdx.x * 2 + 1] = int(ballot);
}
