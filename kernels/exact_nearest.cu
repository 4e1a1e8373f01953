// "exact_nearest": for every query, the position of its nearest database
// vector, by brute force. The host's exact baseline (host/baseline) launches it.
//
// Distance: the squared Euclidean distance accumulated in single precision in
// component order, without fused multiply-adds: in the CPU module, bit for
// bit the sum that "evaluate_total_distance" takes the square root of.
// Minimising it per query therefore minimises the evaluated score itself.
// A cheaper fused pass over every vector first bounds which ones can be the
// nearest; only those get the exact sum (see vorn_scan_slice).
//
// nearest[q] must hold ~0 before the launch. Each block folds its candidates
// in with atomicMin on the packed word (distance bits << 32) | position: the
// bits of a non-negative float order like the float, so the minimum is the
// smallest distance, ties going to the lowest position. Positions fit in the
// low 32 bits because database_size is 32-bit.
//
// Launch: grid (X, Y, 1), block (1, 1, 1). Block (x, y) takes the x-th of X
// equal slices of the queries and the y-th of Y equal slices of the database,
// so any grid covers the instance. The software GPU runs the blocks on all
// cores and a block's threads one after another, so a block is one thread
// that works through its slice tile by tile: QUERY_TILE queries, transposed
// into a local tile (component-major) that stays in the first-level cache,
// against each database vector of its slice, QUERY_TILE sums at a time in
// vector registers.
//
// status (one u32, 0 on entry) is set to 1 when vector_dims exceeds
// MAX_DIMS, the capacity of the tile; nothing else is written then.
#include <float.h>

#include "vorn_kernel.h"

#define VORN_EXACT_NEAREST_QUERY_TILE 32u
#define VORN_EXACT_NEAREST_MAX_DIMS 256u

#define VORN_EXACT_NEAREST_CHUNK 256u

// Database vectors `rows` (kRows of them, each vector_dims long) against the
// tile: sums[r][t] = Σ_d (tile[d][t] − row_r[d])². Several rows share each
// load of a tile column and give the vector units independent sums to overlap.
//
// Exact (kFused false): each term rounded as the evaluation rounds it
// (difference, product, then sum, in component order).
// Fused (kFused true, where the unit has a fused multiply-add): product and
// sum in one rounding, half the adder work.
// Both are sums of the same non-negative terms, each within a relative
// γ = (n+2)u/(1−(n+2)u) of their real sum (u = 2^-24, n = vector_dims), which
// bounds how far they can differ.
template <bool kFused, unsigned int kRows>
__device__ __forceinline__ void vorn_tile_distances(const float* __restrict__ tile, const float* __restrict__ rows,
                                                    unsigned int vector_dims,
                                                    float (*__restrict__ sums)[VORN_EXACT_NEAREST_QUERY_TILE]) {
#if !defined(__CUDACC__)
#pragma clang fp contract(off)
#endif
  for (unsigned int r = 0; r < kRows; ++r)
    for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) sums[r][t] = 0.0f;
  for (unsigned int d = 0; d < vector_dims; ++d) {
    const float* __restrict__ column = tile + d * VORN_EXACT_NEAREST_QUERY_TILE;
    for (unsigned int r = 0; r < kRows; ++r) {
      const float component = rows[(unsigned long long)r * vector_dims + d];
      for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) {
        const float diff = column[t] - component;
        if constexpr (kFused) {
          sums[r][t] = fmaf(diff, diff, sums[r][t]);
        } else {
          const float square = diff * diff;
          sums[r][t] += square;
        }
      }
    }
  }
}

// Folds exact sums of kRows database vectors, the first at position `first`, into `best`.
template <unsigned int kRows>
__device__ __forceinline__ void vorn_keep_nearest(const float (*__restrict__ sums)[VORN_EXACT_NEAREST_QUERY_TILE],
                                                  unsigned int first, unsigned long long* __restrict__ best) {
  for (unsigned int r = 0; r < kRows; ++r)
    for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) {
      const unsigned long long packed = ((unsigned long long)__float_as_uint(sums[r][t]) << 32) | (first + r);
      best[t] = packed < best[t] ? packed : best[t];
    }
}

// The best packed candidate of database vectors [first, end) for each query
// of the tile, a chunk at a time in two passes:
//  1. fused sums f of every vector of the chunk, and their minimum m per query;
//  2. exact sums e, folded into `best`, of the vectors where some query has
//     f <= m·(1 + 8γ) + FLT_MIN (or f is not a number).
// A vector skipped for query t has e > f(1−γ)/(1+γ) > m(1+γ)/(1−γ) >= the
// exact sum of the vector that gave m: it is strictly farther than a vector
// that was checked, so neither the nearest vector nor one tied with it is
// ever skipped. FLT_MIN covers the absolute error of subnormal terms.
template <bool kFused>
__device__ __forceinline__ void vorn_scan_slice(const float* __restrict__ tile, const float* __restrict__ database,
                                                unsigned int vector_dims, unsigned int first, unsigned int end,
                                                unsigned long long* __restrict__ best) {
  constexpr unsigned int kRows = 2;
  const float n_u = float(vector_dims + 2) * 0x1p-24f;
  const float slack = 1.0f + 8.0f * (n_u / (1.0f - n_u));
  float fused[VORN_EXACT_NEAREST_CHUNK][VORN_EXACT_NEAREST_QUERY_TILE];
  float exact[1][VORN_EXACT_NEAREST_QUERY_TILE];
  for (unsigned int chunk = first; chunk < end; chunk += VORN_EXACT_NEAREST_CHUNK) {
    const unsigned int count = end - chunk < VORN_EXACT_NEAREST_CHUNK ? end - chunk : VORN_EXACT_NEAREST_CHUNK;
    const float* rows = database + (unsigned long long)chunk * vector_dims;
    unsigned int j = 0;
    for (; count - j >= kRows; j += kRows)
      vorn_tile_distances<kFused, kRows>(tile, rows + (unsigned long long)j * vector_dims, vector_dims, fused + j);
    for (; j < count; ++j)
      vorn_tile_distances<kFused, 1>(tile, rows + (unsigned long long)j * vector_dims, vector_dims, fused + j);

    float threshold[VORN_EXACT_NEAREST_QUERY_TILE];
    for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) threshold[t] = INFINITY;
    for (j = 0; j < count; ++j)
      for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t)
        threshold[t] = fused[j][t] < threshold[t] ? fused[j][t] : threshold[t];
    for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t)
      threshold[t] = threshold[t] * slack + FLT_MIN;

    for (j = 0; j < count; ++j) {
      bool candidate = false;
      for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) candidate |= !(fused[j][t] > threshold[t]);
      if (!candidate) continue;
      vorn_tile_distances<false, 1>(tile, rows + (unsigned long long)j * vector_dims, vector_dims, exact);
      vorn_keep_nearest<1>(exact, chunk + j, best);
    }
  }
}

#if defined(VORN_SINGLE_VERSION_KERNELS)
// One plain version without fused multiply-adds, to compare the others with.
#define VORN_SCAN_SLICE(...) vorn_scan_slice<false>(__VA_ARGS__)
#elif !defined(__CUDACC__) && defined(__x86_64__)
// The module is built for the baseline x86-64; the scan is also compiled for
// the wider vector units and picked at run time. Only the fused pass uses
// their fused multiply-add; the exact sums never do, so all variants agree
// bit for bit.
__attribute__((target("avx512f"))) static void vorn_scan_slice_avx512(const float* tile, const float* database,
                                                                       unsigned int vector_dims, unsigned int first,
                                                                       unsigned int end, unsigned long long* best) {
  vorn_scan_slice<true>(tile, database, vector_dims, first, end, best);
}
__attribute__((target("avx2,fma"))) static void vorn_scan_slice_avx2(const float* tile, const float* database,
                                                                 unsigned int vector_dims, unsigned int first,
                                                                 unsigned int end, unsigned long long* best) {
  vorn_scan_slice<true>(tile, database, vector_dims, first, end, best);
}
static void vorn_scan_slice_generic(const float* tile, const float* database, unsigned int vector_dims,
                                    unsigned int first, unsigned int end, unsigned long long* best) {
  vorn_scan_slice<false>(tile, database, vector_dims, first, end, best);
}
using VornScanSlice = void (*)(const float*, const float*, unsigned int, unsigned int, unsigned int,
                               unsigned long long*);
static VornScanSlice vorn_pick_scan_slice() {
  if (__builtin_cpu_supports("avx512f")) return vorn_scan_slice_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return vorn_scan_slice_avx2;
  return vorn_scan_slice_generic;
}
#define VORN_SCAN_SLICE(...) vorn_pick_scan_slice()(__VA_ARGS__)
#else
#define VORN_SCAN_SLICE(...) vorn_scan_slice<true>(__VA_ARGS__)
#endif

// [begin, end) of the part-th of `parts` equal slices of n items.
__device__ __forceinline__ void vorn_slice_of(unsigned int n, unsigned int parts, unsigned int part,
                                              unsigned int* begin, unsigned int* end) {
  const unsigned long long per_part = ((unsigned long long)n + parts - 1) / parts;
  const unsigned long long first = per_part * part;
  const unsigned long long last = first + per_part;
  *begin = (unsigned int)(first < n ? first : n);
  *end = (unsigned int)(last < n ? last : n);
}

extern "C" __global__ void exact_nearest(unsigned int vector_dims, unsigned int database_size,
                                         unsigned int num_queries, const float* query_vectors,
                                         const float* database_vectors, unsigned long long* nearest,
                                         unsigned int* status) {
  if (threadIdx.x != 0 || threadIdx.y != 0 || threadIdx.z != 0) return;
  if (vector_dims > VORN_EXACT_NEAREST_MAX_DIMS) {
    if (blockIdx.x == 0 && blockIdx.y == 0) *status = 1;
    return;
  }
  unsigned int query_begin, query_end, database_begin, database_end;
  vorn_slice_of(num_queries, gridDim.x, blockIdx.x, &query_begin, &query_end);
  vorn_slice_of(database_size, gridDim.y, blockIdx.y, &database_begin, &database_end);
  if (database_begin == database_end) return;

  alignas(64) float tile[VORN_EXACT_NEAREST_MAX_DIMS * VORN_EXACT_NEAREST_QUERY_TILE];
  for (unsigned int q0 = query_begin; q0 < query_end; q0 += VORN_EXACT_NEAREST_QUERY_TILE) {
    const unsigned int remaining = query_end - q0;
    const unsigned int count = remaining < VORN_EXACT_NEAREST_QUERY_TILE ? remaining : VORN_EXACT_NEAREST_QUERY_TILE;
    // Transpose; the unused columns of a last, partial tile are zero and their results dropped.
    for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) {
      const float* query = t < count ? query_vectors + (unsigned long long)(q0 + t) * vector_dims : nullptr;
      for (unsigned int d = 0; d < vector_dims; ++d)
        tile[d * VORN_EXACT_NEAREST_QUERY_TILE + t] = query != nullptr ? query[d] : 0.0f;
    }
    unsigned long long best[VORN_EXACT_NEAREST_QUERY_TILE];
    for (unsigned int t = 0; t < VORN_EXACT_NEAREST_QUERY_TILE; ++t) best[t] = ~0ull;
    VORN_SCAN_SLICE(tile, database_vectors, vector_dims, database_begin, database_end, best);
    for (unsigned int t = 0; t < count; ++t) atomicMin(&nearest[q0 + t], best[t]);
  }
}
VORN_REGISTER_KERNEL(exact_nearest)
