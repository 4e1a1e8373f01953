// "exact_nearest": for every query, the position of its nearest database
// vector, by brute force. The host's exact baseline (host/baseline) launches it.
//
// Distance: the squared Euclidean distance as the evaluation sums it
// (vorn_squared_distance: single precision, component order, never fused),
// so minimising it per query minimises the evaluated score itself; ties go
// to the lowest position.
//
// nearest[q] must hold ~0 before the launch. Blocks fold their answers in
// with atomicMin on the packed word of vorn_pack_nearest.
//
// Launch: grid (X, Y, 1), block (VORN_EXACT_NEAREST_THREADS, 1, 1). Block
// (x, y) takes the x-th of X equal slices of the queries and the y-th of Y
// equal slices of the database, so any grid covers the instance.
//
// status (one u32, 0 on entry) is set to 1 when vector_dims exceeds
// VORN_EXACT_NEAREST_MAX_DIMS; nothing else is written then.
//
// Two forms of one kernel:
//  - GPU (__CUDA_ARCH__): the block's threads share a tile of queries in
//    shared memory; each thread takes every VORN_EXACT_NEAREST_THREADS-th
//    database vector of the slice and keeps, per query of the tile, its best
//    exact sum; a warp and then a block arg-min give the block's answer.
//  - CPU (the software GPU, which runs a block's threads one after another):
//    thread 0 does the block's work with the product-form scan of
//    product_scan_cpu.h. Scores ‖x‖² − 2q·x of every pair, from a
//    register-blocked multiply-add kernel, bound by their rounding error
//    which vectors can be the nearest; only those get the exact sum, so the
//    answer is the one the exact sums alone would give.
#include "nearest_common.h"
#include "product_scan_cpu.h"

#define VORN_EXACT_NEAREST_THREADS 256u
#define VORN_EXACT_NEAREST_MAX_DIMS 256u
#define VORN_EXACT_NEAREST_GPU_TILE 16u  // queries per shared tile in the GPU form

#if defined(__CUDA_ARCH__)

__device__ __forceinline__ void vorn_exact_nearest_block(unsigned int vector_dims, unsigned int query_begin,
                                                         unsigned int query_end, unsigned int database_begin,
                                                         unsigned int database_end, const float* query_vectors,
                                                         const float* database_vectors,
                                                         unsigned long long* nearest) {
  constexpr unsigned int kTile = VORN_EXACT_NEAREST_GPU_TILE, kWarps = VORN_EXACT_NEAREST_THREADS / 32;
  // Component-major: every lane reads the same word (a broadcast).
  __shared__ float tile[VORN_EXACT_NEAREST_MAX_DIMS][kTile];
  __shared__ unsigned long long warp_best[kWarps][kTile];
  const unsigned int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  for (unsigned int q0 = query_begin; q0 < query_end; q0 += kTile) {
    const unsigned int count = min(query_end - q0, kTile);
    __syncthreads();  // the previous tile's readers are done
    for (unsigned int i = threadIdx.x; i < vector_dims * kTile; i += blockDim.x) {
      const unsigned int t = i / vector_dims, d = i % vector_dims;  // consecutive threads read one query
      tile[d][t] = t < count ? query_vectors[(unsigned long long)(q0 + t) * vector_dims + d] : 0.0f;
    }
    __syncthreads();
    // Each database vector is read once per tile: kTile sums and best words in registers.
    unsigned long long best[kTile];
#pragma unroll
    for (unsigned int t = 0; t < kTile; ++t) best[t] = ~0ull;
    for (unsigned int j = database_begin + threadIdx.x; j < database_end; j += blockDim.x) {
      const float* row = database_vectors + (unsigned long long)j * vector_dims;
      float sum[kTile];
#pragma unroll
      for (unsigned int t = 0; t < kTile; ++t) sum[t] = 0.0f;
      for (unsigned int d = 0; d < vector_dims; ++d) {
        const float component = __ldg(row + d);
#pragma unroll
        for (unsigned int t = 0; t < kTile; ++t) {
          const float diff = __fsub_rn(tile[d][t], component);
          sum[t] = __fadd_rn(sum[t], __fmul_rn(diff, diff));
        }
      }
#pragma unroll
      for (unsigned int t = 0; t < kTile; ++t) best[t] = min(best[t], vorn_pack_nearest(sum[t], j));
    }
    // Arg-min over the block: the warp by shuffles, then the warps through shared memory.
#pragma unroll
    for (unsigned int t = 0; t < kTile; ++t) {
      const unsigned long long warp_min = vorn_warp_min(best[t]);
      if (lane == 0) warp_best[warp][t] = warp_min;
    }
    __syncthreads();
    if (threadIdx.x < count) {
      unsigned long long block_min = ~0ull;
      for (unsigned int w = 0; w < kWarps; ++w) block_min = min(block_min, warp_best[w][threadIdx.x]);
      if (block_min != ~0ull) atomicMin(&nearest[q0 + threadIdx.x], block_min);
    }
  }
}

#else

static void vorn_exact_nearest_block(unsigned int vector_dims, unsigned int query_begin, unsigned int query_end,
                                     unsigned int database_begin, unsigned int database_end,
                                     const float* query_vectors, const float* database_vectors,
                                     unsigned long long* nearest) {
  if (threadIdx.x != 0) return;  // thread 0 does the block's work
  // Large and per block: on the heap, not on a pool thread's stack.
  VornScanGroup* group = new VornScanGroup;
  VornExactState* state = new VornExactState(vector_dims);
  for (unsigned int q0 = query_begin; q0 < query_end; q0 += VORN_SCAN_GROUP) {
    const unsigned int count = query_end - q0 < VORN_SCAN_GROUP ? query_end - q0 : VORN_SCAN_GROUP;
    group->load(query_vectors, q0, count, vector_dims);
    state->begin(query_vectors, q0, count, nearest);
    VORN_SCAN_DISPATCH(exact_scan, *group, *state, database_vectors, database_begin, database_end);
  }
  delete state;
  delete group;
}

#endif

extern "C" __global__ void __launch_bounds__(VORN_EXACT_NEAREST_THREADS)
    exact_nearest(unsigned int vector_dims, unsigned int database_size, unsigned int num_queries,
                  const float* query_vectors, const float* database_vectors, unsigned long long* nearest,
                  unsigned int* status) {
  if (vector_dims > VORN_EXACT_NEAREST_MAX_DIMS) {
    if (blockIdx.x == 0 && blockIdx.y == 0 && threadIdx.x == 0) *status = 1;
    return;
  }
  unsigned int query_begin, query_end, database_begin, database_end;
  vorn_slice_of(num_queries, gridDim.x, blockIdx.x, &query_begin, &query_end);
  vorn_slice_of(database_size, gridDim.y, blockIdx.y, &database_begin, &database_end);
  if (database_begin == database_end || query_begin == query_end) return;
  vorn_exact_nearest_block(vector_dims, query_begin, query_end, database_begin, database_end, query_vectors,
                           database_vectors, nearest);
}
VORN_REGISTER_KERNEL(exact_nearest)
