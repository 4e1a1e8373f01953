#pragma once
// The CPU form of the search kernels: a product-form scan (‖x‖² − 2q·x by a
// register-blocked multiply-add kernel), in one version for the CPU the
// module is compiled for (the software GPU's compiler targets its own CPU;
// its 16-lane vectors become that CPU's widest registers). The GPU form
// lives beside each kernel (kernel_form.h).
#include "kernel_form.h"
#if !defined(VORN_GPU_FORM)
#include <float.h>
#include <math.h>

#include "nearest_common.h"

VORN_CPU_FORM_BEGIN

#define VORN_SCAN_TILE 16u    // queries per tile: the vector lanes of one accumulator
#define VORN_SCAN_PANEL 6u    // database vectors per panel: the accumulators of one tile
#define VORN_SCAN_GROUP 256u  // queries per group: the tiles that pass one chunk of database vectors
#define VORN_SCAN_MAX_DIMS 256u
#define VORN_SCAN_CANDIDATES 4096u

// A group of up to VORN_SCAN_GROUP queries, transposed into tiles of
// VORN_SCAN_TILE queries, component-major; the unused columns of a last,
// partial tile are zero.
struct VornScanGroup {
  unsigned int dims = 0, count = 0, tiles = 0;
  alignas(64) float values[VORN_SCAN_GROUP * VORN_SCAN_MAX_DIMS];
  const float* tile(unsigned int t) const { return values + t * VORN_SCAN_TILE * dims; }

  void load(const float* queries, unsigned int first, unsigned int n, unsigned int vector_dims) {
    dims = vector_dims, count = n, tiles = (n + VORN_SCAN_TILE - 1) / VORN_SCAN_TILE;
    for (unsigned int t = 0; t < tiles * VORN_SCAN_TILE; ++t) {
      float* column = values + (t / VORN_SCAN_TILE) * VORN_SCAN_TILE * dims + t % VORN_SCAN_TILE;
      const float* query = t < n ? queries + (unsigned long long)(first + t) * dims : nullptr;
      for (unsigned int d = 0; d < dims; ++d) column[d * VORN_SCAN_TILE] = query != nullptr ? query[d] : 0.0f;
    }
  }
};

// ‖x‖² in double precision, eight partial sums (its error is negligible next
// to the bounds below, and the sums vectorise).
inline double vorn_norm_double(const float* x, unsigned int dims) {
  double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  unsigned int d = 0;
  for (; d + 8 <= dims; d += 8)
    for (unsigned int i = 0; i < 8; ++i) part[i] += double(x[d + i]) * double(x[d + i]);
  for (; d < dims; ++d) part[0] += double(x[d]) * double(x[d]);
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// How far the scores and the evaluation's sum can be from the real squared
// distance D = ‖q‖² + s, s = ‖x‖² − 2q·x, for n components (u = 2^-24):
//  - the evaluation's sum e of n non-negative terms: |e − D| <= γ·D, γ = (n+2)u / (1 − (n+2)u);
//  - the score s̃ (q·x by n multiply-adds or products and sums, ‖x‖² rounded
//    once, one fused step for ‖x‖² − 2·acc): |s̃ − s| <= (γ + 3u)(‖q‖ + ‖x‖)²
//    <= 2(γ + 3u)(‖q‖² + ‖x‖²), with Cauchy-Schwarz for Σ|q_d x_d|.
// bound(v) = κ‖v‖² + 10^-36 with κ = 2·2(γ + 8u): twice what is needed, the
// rest covering the rounding of the few single-precision operations that
// combine scores and bounds; 10^-36 covers underflow. So
//   D ∈ [‖q‖² + s̃ − bound(q) − bound(x), ‖q‖² + s̃ + bound(q) + bound(x)],
// and x can be the nearest only if D_low(x)(1 − γ) <= e of a vector seen.
// The same holds for the squared distance D_p over a prefix of the
// components, scored as ‖q_p‖² + s̃_p with s̃_p = ‖x_p‖² − 2q_p·x_p: its
// error is within the same bounds (fewer terms, smaller norms), and D >= D_p,
// so x can be the nearest only if ‖q_p‖² + s̃_p − bound(q) − bound(x) passes
// the same test.
struct VornExactBounds {
  double gamma = 0, kappa = 0;
  float spread = 0, inverse_low = 0;  // (1 + γ)/(1 − γ) and 1/(1 − γ), in single precision
  explicit VornExactBounds(unsigned int dims) {
    const double u = 0x1p-24, nu = (dims + 2.0) * u;
    gamma = nu / (1.0 - nu);
    kappa = 4.0 * (gamma + 8.0 * u);
    spread = float((1.0 + gamma) / (1.0 - gamma) * (1.0 + 4.0 * u));
    inverse_low = float(1.0 / (1.0 - gamma) * (1.0 + 4.0 * u));
  }
  double of(double norm) const { return kappa * norm + 1e-36; }
};

// Per group: the queries' norms and bounds, the smallest upper score
// (s̃ + bound(x)) and exact sum seen, the thresholds the scan keeps
// candidates under, and the candidates waiting for their exact sums.
struct VornExactState {
  struct Candidate {
    unsigned int query, position;
    float score, bound;
  };
  VornExactBounds bounds;
  const float* queries = nullptr;
  unsigned long long* nearest = nullptr;
  unsigned int first = 0, count = 0, dims = 0, waiting = 0;
  // Prune by the answers other blocks have published too (fewer exact sums,
  // but the work then depends on the blocks' order); otherwise the block's
  // work is its own and its answers are published once, at the end.
  bool across_blocks = true;
  alignas(64) float query_norm[VORN_SCAN_GROUP], query_bound[VORN_SCAN_GROUP];
  alignas(64) float upper[VORN_SCAN_GROUP], threshold[VORN_SCAN_GROUP], best_exact[VORN_SCAN_GROUP];
  // ‖q_p‖² over the first `prefix` components, and the threshold of the
  // prefix's scores (the same bound on D, less the rest of ‖q‖²). A third of
  // the components: on the challenge's clusters, the prefix of a vector of
  // another cluster is then already farther than the nearest, and a shorter
  // one lets many more through (measured: a fifth took 1.8 times as long).
  unsigned int prefix = 0;
  alignas(64) float query_norm_prefix[VORN_SCAN_GROUP], threshold_prefix[VORN_SCAN_GROUP];
  double query_norm_exact[VORN_SCAN_GROUP], query_bound_exact[VORN_SCAN_GROUP];
  unsigned long long best[VORN_SCAN_GROUP];
  Candidate candidates[VORN_SCAN_CANDIDATES];

  VornExactState(unsigned int vector_dims, bool prune_across_blocks)
      : bounds(vector_dims), dims(vector_dims), across_blocks(prune_across_blocks), prefix(vector_dims / 3) {}

  // Starts a group of n queries from `first`; lanes past n get thresholds no score passes.
  void begin(const float* query_vectors, unsigned int first_query, unsigned int n, unsigned long long* answers) {
    queries = query_vectors, nearest = answers, first = first_query, count = n, waiting = 0;
    for (unsigned int q = 0; q < VORN_SCAN_GROUP; ++q) {
      const float* query = q < n ? queries + (unsigned long long)(first + q) * dims : nullptr;
      const double norm = query != nullptr ? vorn_norm_double(query, dims) : 0.0;
      query_norm_prefix[q] = query != nullptr ? float(vorn_norm_double(query, prefix)) : 0.0f;
      threshold_prefix[q] = INFINITY;
      query_norm_exact[q] = norm, query_bound_exact[q] = bounds.of(norm);
      query_norm[q] = float(norm), query_bound[q] = float(query_bound_exact[q]);
      upper[q] = INFINITY, threshold[q] = INFINITY, best[q] = ~0ull;
      best_exact[q] = q < n ? INFINITY : -1e30f;
    }
    share_answers();
  }

  void push(unsigned int query, unsigned int position, float score, float bound) {
    candidates[waiting++] = Candidate{query, position, score, bound};
  }
  // Room for one more panel against one tile.
  bool nearly_full() const { return waiting > VORN_SCAN_CANDIDATES - VORN_SCAN_PANEL * VORN_SCAN_TILE; }

  // The exact sums of the candidates that still can be the nearest, tested
  // in double precision against the best answers known, this block's and
  // those other blocks have published.
  void flush(const float* database) {
    for (unsigned int i = 0; i < waiting; ++i) {
      const Candidate& c = candidates[i];
      const unsigned int q = c.query;
      if (q >= count) continue;
      const double low = (query_norm_exact[q] + c.score - query_bound_exact[q] - c.bound) * (1.0 - bounds.gamma);
      const double by_upper =
          (query_norm_exact[q] + upper[q] + query_bound_exact[q]) * (1.0 + bounds.gamma) * (1.0 + 1e-6);
      if (low > by_upper || low > best_exact[q]) continue;
      const float exact = vorn_squared_distance(queries + (unsigned long long)(first + q) * dims,
                                                database + (unsigned long long)c.position * dims, dims);
      const unsigned long long packed = vorn_pack_nearest(exact, c.position);
      if (packed < best[q]) best[q] = packed;
      if (exact < best_exact[q]) best_exact[q] = exact;
    }
    waiting = 0;
    share_answers();
  }

  // Publishes this block's answers and takes the better ones of other blocks.
  void share_answers() {
    if (across_blocks) exchange_answers();
  }
  // The block's answers once its scan of the group is done; what other
  // blocks found is not read, so no branch here depends on it.
  void finish() {
    if (across_blocks) return;
    for (unsigned int q = 0; q < count; ++q) atomicMin(&nearest[first + q], best[q]);
  }
  void exchange_answers() {
    for (unsigned int q = 0; q < count; ++q) {
      const unsigned long long before = atomicMin(&nearest[first + q], best[q]);
      const unsigned long long known = before < best[q] ? before : best[q];
      if (known != ~0ull) {
        const float exact = __uint_as_float((unsigned int)(known >> 32));
        if (exact < best_exact[q]) best_exact[q] = exact;
      }
    }
  }
};

// One shape for every CPU, since the module's device code is compiled before
// its CPU is chosen (and its charges must not depend on the CPU): 6 database
// vectors against a tile of 16 queries, 6 accumulators of 16 lanes. With
// AVX2 they are 12 of the 16 registers (two for the tile's column, one for
// a broadcast); with AVX-512, 6 of 32.
namespace vorn_scan {
constexpr unsigned int kLanes = VORN_SCAN_TILE, kRows = VORN_SCAN_PANEL;
// Database vectors per chunk: 96 KB at the challenge's 250 components, which
// stay in the second-level cache beside the group's 256 KB of tiles while
// every tile passes them.
constexpr unsigned int kChunk = 16 * kRows;
#include "product_scan_cpu.inc"
}  // namespace vorn_scan
VORN_CPU_FORM_END
#endif  // !VORN_GPU_FORM
