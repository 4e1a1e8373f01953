// Ordinary CUDA kernels, written as for a GPU (no project header), for the
// conformance suite of vorn-kcc and the software GPU's block semantics.
#include <assert.h>
#include <stdio.h>

constexpr int kBlockSize = 256;

// Tree reduction in shared memory: one sum per block.
extern "C" __global__ void __launch_bounds__(256) block_sum(const float* in, float* block_sums, int n) {
  __shared__ float partial[kBlockSize];
  float sum = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) sum += in[i];
  partial[threadIdx.x] = sum;
  __syncthreads();
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) block_sums[blockIdx.x] = partial[0];
}

// Inclusive scan of one block's slice (Hillis-Steele, double-buffered).
extern "C" __global__ void block_scan(const int* in, int* out) {
  __shared__ int buffer[2][kBlockSize];
  const int t = threadIdx.x, base = blockIdx.x * blockDim.x;
  int current = 0;
  buffer[current][t] = in[base + t];
  __syncthreads();
  for (int offset = 1; offset < blockDim.x; offset *= 2) {
    const int next = 1 - current;
    buffer[next][t] = buffer[current][t] + (t >= offset ? buffer[current][t - offset] : 0);
    current = next;
    __syncthreads();
  }
  out[base + t] = buffer[current][t];
}

// C = A * B for n x n matrices (n a multiple of the tile), 16 x 16 shared tiles.
constexpr int kTile = 16;
extern "C" __global__ void tiled_matmul(const float* a, const float* b, float* c, int n) {
  __shared__ float as[kTile][kTile];
  __shared__ float bs[kTile][kTile];
  const int row = blockIdx.y * kTile + threadIdx.y, column = blockIdx.x * kTile + threadIdx.x;
  float sum = 0;
  for (int k0 = 0; k0 < n; k0 += kTile) {
    as[threadIdx.y][threadIdx.x] = a[row * n + k0 + threadIdx.x];
    bs[threadIdx.y][threadIdx.x] = b[(k0 + threadIdx.y) * n + column];
    __syncthreads();
    for (int k = 0; k < kTile; ++k) sum += as[threadIdx.y][k] * bs[k][threadIdx.x];
    __syncthreads();
  }
  c[row * n + column] = sum;
}

// Counts of byte values: shared counters, then one global add per bin and block.
extern "C" __global__ void histogram(const unsigned char* in, unsigned int* bins, int n) {
  __shared__ unsigned int local[256];
  local[threadIdx.x] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) atomicAdd(&local[in[i]], 1u);
  __syncthreads();
  if (local[threadIdx.x]) atomicAdd(&bins[threadIdx.x], local[threadIdx.x]);
}

// out = in^T for a rows x columns matrix, through a padded 32 x 33 tile.
extern "C" __global__ void transpose(const float* in, float* out, int rows, int columns) {
  __shared__ float t[32][33];
  int x = blockIdx.x * 32 + threadIdx.x, y = blockIdx.y * 32 + threadIdx.y;
  for (int j = 0; j < 32; j += blockDim.y)
    if (x < columns && y + j < rows) t[threadIdx.y + j][threadIdx.x] = in[(y + j) * columns + x];
  __syncthreads();
  x = blockIdx.y * 32 + threadIdx.x;
  y = blockIdx.x * 32 + threadIdx.y;
  for (int j = 0; j < 32; j += blockDim.y)
    if (x < rows && y + j < columns) out[(y + j) * rows + x] = t[threadIdx.x][threadIdx.y + j];
}

// Index of the smallest value per block: a warp arg-min with shuffles, then
// the warps' winners through shared memory. Ties go to the lower index.
__device__ void argmin_step(float& value, int& index, float other_value, int other_index) {
  if (other_value < value || (other_value == value && other_index < index)) {
    value = other_value;
    index = other_index;
  }
}
extern "C" __global__ void warp_argmin(const float* in, int* block_best, int n) {
  __shared__ float warp_value[32];
  __shared__ int warp_index[32];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  float value = i < n ? in[i] : __int_as_float(0x7f800000);
  int index = i < n ? i : n;
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    argmin_step(value, index, __shfl_down_sync(0xffffffffu, value, offset),
                __shfl_down_sync(0xffffffffu, index, offset));
  const int lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
  if (lane == 0) {
    warp_value[warp] = value;
    warp_index[warp] = index;
  }
  __syncthreads();
  if (warp == 0) {
    const int warps = (blockDim.x + warpSize - 1) / warpSize;
    value = lane < warps ? warp_value[lane] : __int_as_float(0x7f800000);
    index = lane < warps ? warp_index[lane] : n;
    for (int offset = warpSize / 2; offset > 0; offset /= 2)
      argmin_step(value, index, __shfl_xor_sync(0xffffffffu, value, offset),
                  __shfl_xor_sync(0xffffffffu, index, offset));
    if (lane == 0) block_best[blockIdx.x] = index;
  }
}

// Reverses each block's slice through dynamic shared memory sized by the launch.
extern "C" __global__ void reverse_dynamic(const double* in, double* out) {
  extern __shared__ double slice[];
  const int base = blockIdx.x * blockDim.x;
  slice[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = slice[blockDim.x - 1 - threadIdx.x];
}

// A template kernel, found under its mangled names.
template <typename T>
__global__ void axpy(T a, const T* x, T* y, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
template __global__ void axpy<float>(float, const float*, float*, int);
template __global__ void axpy<int>(int, const int*, int*, int);

// Jacobi smoothing of one block's slice, `steps` rounds with barriers in the loop.
extern "C" __global__ void smooth(float* values, int steps) {
  __shared__ float cells[2][kBlockSize + 2];
  const int t = threadIdx.x + 1, base = blockIdx.x * blockDim.x;
  cells[0][t] = values[base + threadIdx.x];
  if (threadIdx.x == 0) cells[0][0] = cells[1][0] = 0;
  if (threadIdx.x == blockDim.x - 1) cells[0][t + 1] = cells[1][t + 1] = 0;
  __syncthreads();
  int from = 0;
  for (int step = 0; step < steps; ++step) {
    cells[1 - from][t] = (cells[from][t - 1] + cells[from][t] + cells[from][t + 1]) / 3.0f;
    from = 1 - from;
    __syncthreads();
  }
  values[base + threadIdx.x] = cells[from][t];
}

// The warp votes, matches and reductions of each lane, eight words per thread.
extern "C" __global__ void warp_votes(const int* in, unsigned int* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int v = in[i];
  unsigned int* o = out + 8 * i;
  o[0] = __ballot_sync(0xffffffffu, v > 0);
  o[1] = __all_sync(0xffffffffu, v > -100);
  o[2] = __any_sync(0xffffffffu, v > 50);
  o[3] = __match_any_sync(0xffffffffu, v % 4);
  o[4] = __reduce_add_sync(0xffffffffu, (unsigned)v);
  o[5] = (unsigned)__reduce_min_sync(0xffffffffu, v);
  o[6] = __shfl_up_sync(0xffffffffu, (unsigned)v, 3, 16);
  o[7] = __syncthreads_count(v > 0) + 1000u * __syncthreads_or(v == 7) + 100000u * __syncthreads_and(v > -100);
}

// Device intrinsics on fixed inputs, one result per slot.
extern "C" __global__ void intrinsics(unsigned long long* out, float* f) {
  out[0] = __umul24(0x1000001u, 3u);
  out[1] = __sad(3, 10, 5u);
  out[2] = (unsigned long long)(long long)__float2int_rn(2.5f);
  out[3] = (unsigned long long)(long long)__float2int_rn(-3.5f);
  out[4] = min(7u, -1);  // the unsigned overload: -1 is the largest
  out[5] = __float_as_uint(1.0f);
  out[6] = __popc(0xF0F0u) + 100 * __ffs(0x80) + 10000 * __clz(1);
  out[7] = __brev(1u);
  out[8] = (unsigned long long)clock64() > 0;
  float s = 0, c = 0;
  sincosf(0.5f, &s, &c);
  f[0] = __fmaf_rn(1.0f, 2.0f, 3.0f);
  f[1] = __fadd_rz(1.0f, 1e-8f);  // toward zero: stays 1
  f[2] = __fadd_ru(1.0f, 1e-8f);  // up: the next float above 1
  f[3] = __fdividef(1.0f, 4.0f);
  f[4] = rsqrtf(4.0f);
  f[5] = s * s + c * c;
  f[6] = __uint_as_float(0x40490fdbu);
  f[7] = __fmaf_rd(1.0f, 1.0f, 1e-8f);  // down: 1
  const float4 v = make_float4(1, 2, 3, 4);
  const int2 w = make_int2(5, 6);
  f[8] = v.x + v.y + v.z + v.w + w.x + w.y;
}

// Shared and global atomics of every kind, from every thread of one block.
__device__ unsigned long long global_total;
__constant__ int constant_offsets[4];
extern "C" __global__ void atomics(int* out, float* fout, unsigned long long* lout) {
  __shared__ int s_add, s_min, s_max, s_and, s_or, s_xor, s_exch, s_cas;
  __shared__ unsigned int s_inc;
  __shared__ float s_fadd;
  const int t = threadIdx.x;
  if (t == 0) {
    s_add = 0;
    s_min = 1 << 30;
    s_max = -(1 << 30);
    s_and = -1;
    s_or = 0;
    s_xor = 0;
    s_exch = -1;
    s_cas = 0;
    s_inc = 0;
    s_fadd = 0;
  }
  __syncthreads();
  atomicAdd_block(&s_add, t + constant_offsets[t % 4]);
  atomicSub(&s_add, 1);
  atomicMin(&s_min, t - 50);
  atomicMax(&s_max, t * 3);
  atomicAnd(&s_and, ~(1 << (t % 31)));
  atomicOr(&s_or, 1 << (t % 31));
  atomicXor(&s_xor, t);
  atomicExch(&s_exch, 7);
  while (atomicCAS(&s_cas, t, t + 1) != t) {  // each thread in turn: needs the others to go on
    __nanosleep(10);
  }
  atomicInc(&s_inc, 9u);
  atomicAdd(&s_fadd, 0.5f);
  atomicAdd_system(&global_total, (unsigned long long)t);
  __syncthreads();
  if (t == 0) {
    out[0] = s_add;
    out[1] = s_min;
    out[2] = s_max;
    out[3] = s_and;
    out[4] = s_or;
    out[5] = s_xor;
    out[6] = s_exch;
    out[7] = s_cas;
    out[8] = (int)s_inc;
    fout[0] = s_fadd;
    lout[0] = global_total;
  }
}

// Prints one line per block from thread 0.
extern "C" __global__ void say_hello(int tag) {
  if (threadIdx.x == 0) printf("hello %d from block %u: %.2f %s %llx\n", tag, blockIdx.x, 1.5, "ok", 0xabcull);
}

// A kernel with 48 KiB of static shared memory, all of the device's default.
extern "C" __global__ void large_shared(unsigned int* out) {
  __shared__ unsigned int words[48 * 1024 / 4];
  for (int i = threadIdx.x; i < 48 * 1024 / 4; i += blockDim.x) words[i] = i;
  __syncthreads();
  unsigned int sum = 0;
  for (int i = 0; i < 48 * 1024 / 4; ++i) sum += words[i];
  if (threadIdx.x == 0) out[0] = sum;
}

// Faults, each ending its launch with the driver's code for it.
extern "C" __global__ void store_through(int* pointer) {
  if (threadIdx.x == 3) *pointer = 1;
}
extern "C" __global__ void assert_positive(int value) { assert(value > 0); }
extern "C" __global__ void trap_now() { __trap(); }
// Thread 0 waits at a block barrier, the rest of its warp for it at a warp barrier.
extern "C" __global__ void stuck_barrier() {
  if (threadIdx.x == 0) __syncthreads();
  else __syncwarp();
}
