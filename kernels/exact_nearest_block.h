#pragma once
// The exact search of one block, in the two forms of one source: for the
// queries [query_begin, query_end) and the database vectors
// [database_begin, database_end), the smallest answer word (vorn_pack_nearest
// of the evaluation's own sum and the position) folded into nearest[q] with
// atomicMin. Blocks of whole warps, at most VORN_EXACT_NEAREST_THREADS
// threads (the GPU form's shared arrays); every thread of the block calls it
// with the same arguments. With `prune_across_blocks` the CPU form also skips
// exact sums by the answers other blocks have already published: fewer sums,
// but a block's work (and its device fuel) then depends on the order blocks
// run in; without it every block's work is its own.
//
//  - GPU (VORN_GPU_FORM, kernel_form.h): the block's threads share a tile of queries in
//    shared memory; each thread takes every blockDim.x-th database vector of
//    the slice and keeps, per query of the tile, its best exact sum in
//    registers; a warp arg-min (shuffles) and a block arg-min (shared
//    memory) give the block's answer, ties to the lowest position.
//  - CPU (the software GPU, which runs a block's threads one after another):
//    thread 0 does the block's work with the product-form scan of
//    product_scan_cpu.h: scores ‖x‖² − 2q·x of every pair from a
//    register-blocked multiply-add kernel bound, by their rounding error,
//    which vectors can be the nearest; only those get the exact sum, so the
//    answer is the one the exact sums alone would give.
#include "kernel_form.h"
#include "nearest_common.h"
#include "product_scan_cpu.h"

#define VORN_EXACT_NEAREST_THREADS 256u
#define VORN_EXACT_NEAREST_MAX_DIMS 256u
#define VORN_EXACT_NEAREST_GPU_TILE 16u  // queries per shared tile in the GPU form

#if defined(VORN_GPU_FORM)

__device__ __forceinline__ void vorn_exact_nearest_block(unsigned int vector_dims, unsigned int query_begin,
                                                         unsigned int query_end, unsigned int database_begin,
                                                         unsigned int database_end, const float* query_vectors,
                                                         const float* database_vectors, unsigned long long* nearest,
                                                         bool /*prune_across_blocks: the GPU form never reads them*/) {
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
      for (unsigned int w = 0; w < blockDim.x / 32; ++w) block_min = min(block_min, warp_best[w][threadIdx.x]);
      if (block_min != ~0ull) atomicMin(&nearest[q0 + threadIdx.x], block_min);
    }
  }
}

#else

// Inlined into each kernel, so that a kernel whose device fuel runs out stops
// inside the scan (a device function's thread would go on to its return).
__device__ __forceinline__ void vorn_exact_nearest_block(unsigned int vector_dims, unsigned int query_begin,
                                                         unsigned int query_end, unsigned int database_begin,
                                                         unsigned int database_end, const float* query_vectors,
                                                         const float* database_vectors, unsigned long long* nearest,
                                                         bool prune_across_blocks) {
  if (threadIdx.x != 0) return;  // thread 0 does the block's work
  // Large and per block: on the heap, not on a pool thread's stack.
  VornScanGroup* group = new VornScanGroup;
  VornExactState* state = new VornExactState(vector_dims, prune_across_blocks);
  for (unsigned int q0 = query_begin; q0 < query_end; q0 += VORN_SCAN_GROUP) {
    const unsigned int count = query_end - q0 < VORN_SCAN_GROUP ? query_end - q0 : VORN_SCAN_GROUP;
    group->load(query_vectors, q0, count, vector_dims);
    state->begin(query_vectors, q0, count, nearest);
    vorn_scan::exact_scan(*group, *state, database_vectors, database_begin, database_end);
    state->finish();
  }
  delete state;
  delete group;
}

#endif

// The block's share of a grid over `num_queries` queries and the first
// `database_size` database vectors: the x-th of gridDim.x equal slices of the
// queries, the y-th of gridDim.y equal slices of the vectors.
__device__ __forceinline__ void vorn_exact_nearest_grid(unsigned int vector_dims, unsigned int database_size,
                                                        unsigned int num_queries, const float* query_vectors,
                                                        const float* database_vectors, unsigned long long* nearest,
                                                        bool prune_across_blocks) {
  unsigned int query_begin, query_end, database_begin, database_end;
  vorn_slice_of(num_queries, gridDim.x, blockIdx.x, &query_begin, &query_end);
  vorn_slice_of(database_size, gridDim.y, blockIdx.y, &database_begin, &database_end);
  if (database_begin == database_end || query_begin == query_end) return;
  vorn_exact_nearest_block(vector_dims, query_begin, query_end, database_begin, database_end, query_vectors,
                           database_vectors, nearest, prune_across_blocks);
}
