// Kernels of the block-semantics benchmark, written as for a GPU.

// The block's sum of its partial sums: a shared-memory tree down to one
// warp, shuffles within it, one atomic add per block.
__device__ __forceinline__ void add_block_sum(float sum, float* total) {
  __shared__ float partial[256];
  partial[threadIdx.x] = sum;
  __syncthreads();
  for (unsigned int s = blockDim.x / 2; s >= 32; s /= 2) {
    if (threadIdx.x < s) partial[threadIdx.x] += partial[threadIdx.x + s];
    __syncthreads();
  }
  if (threadIdx.x < 32) {
    sum = partial[threadIdx.x];
    for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
    if (threadIdx.x == 0) atomicAdd(total, sum);
  }
}

// Sum of n floats, each thread a grid-stride loop (consecutive threads read
// consecutive floats, all of the grid's threads one stretch of the input).
extern "C" __global__ void __launch_bounds__(256)
    reduce_grid_stride(const float* __restrict__ in, float* total, unsigned long long n) {
  float sum = 0.0f;
  const unsigned long long stride = (unsigned long long)gridDim.x * blockDim.x;
  for (unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    sum += in[i];
  add_block_sum(sum, total);
}

// Sum of n floats, each block its own contiguous slice, its threads striding
// by the block (consecutive threads still read consecutive floats).
extern "C" __global__ void __launch_bounds__(256)
    reduce_block_slices(const float* __restrict__ in, float* total, unsigned long long n) {
  const unsigned long long per_block = (n + gridDim.x - 1) / gridDim.x;
  const unsigned long long begin = blockIdx.x * per_block, end = begin + per_block < n ? begin + per_block : n;
  float sum = 0.0f;
  for (unsigned long long i = begin + threadIdx.x; i < end; i += blockDim.x) sum += in[i];
  add_block_sum(sum, total);
}

// C = A * B, all n x n row-major, n a multiple of 128: 128 x 128 tiles of C
// per block of 256 threads, each thread an 8 x 8 patch held in registers, A
// and B staged through shared memory 32 columns (rows) at a time.
constexpr int kTile = 128, kDepth = 32, kPatch = 8;
extern "C" __global__ void __launch_bounds__(256)
    sgemm(const float* __restrict__ a, const float* __restrict__ b, float* __restrict__ c, int n) {
  __shared__ float as[kDepth][kTile];  // transposed: as[k][row]
  __shared__ float bs[kDepth][kTile];
  const int tx = threadIdx.x % (kTile / kPatch), ty = threadIdx.x / (kTile / kPatch);
  const int row0 = blockIdx.y * kTile, column0 = blockIdx.x * kTile;
  float acc[kPatch][kPatch] = {};
  for (int k0 = 0; k0 < n; k0 += kDepth) {
    // The 256 threads load 128 x 32 of A and 32 x 128 of B, 16 floats of each.
    for (int l = threadIdx.x; l < kTile * kDepth; l += blockDim.x) {
      const int r = l / kDepth, k = l % kDepth;
      as[k][r] = a[(row0 + r) * n + k0 + k];
      const int kb = l / kTile, cb = l % kTile;
      bs[kb][cb] = b[(k0 + kb) * n + column0 + cb];
    }
    __syncthreads();
    for (int k = 0; k < kDepth; ++k) {
      float av[kPatch], bv[kPatch];
      for (int i = 0; i < kPatch; ++i) av[i] = as[k][ty * kPatch + i];
      for (int j = 0; j < kPatch; ++j) bv[j] = bs[k][tx * kPatch + j];
      for (int i = 0; i < kPatch; ++i)
        for (int j = 0; j < kPatch; ++j) acc[i][j] += av[i] * bv[j];
    }
    __syncthreads();
  }
  for (int i = 0; i < kPatch; ++i)
    for (int j = 0; j < kPatch; ++j) c[(row0 + ty * kPatch + i) * n + column0 + tx * kPatch + j] = acc[i][j];
}
