// "generate_vectors": database and query vectors drawn from the cluster model
// of generate_clusters.cu.
//
// Vector i (one GPU thread per database vector in the launch shape) is
// database vector i and, when i < num_queries, query vector i as well; both
// are drawn the same way from independent streams:
//   1. u = U[0, 1); the cluster is the c with cluster_cdf[c] <= u < cluster_cdf[c + 1]
//      (cluster_cdf has num_clusters + 1 entries, 0 first and 1 last);
//   2. component d = centre[c][d] + scale[c][d] · N(0, 1), the product and
//      the sum each rounded to single precision (never fused).
// Vector i occupies elements i·dims .. i·dims + dims − 1 of its buffer.
// Component d of vector i depends on nothing but (seed, tag, i, d), so every
// way of spreading the work below writes the same bytes.
//
// Launch: grid ((database_size + 1023) / 1024, 1, 1), block (1024, 1, 1).
//  - GPU form (VORN_GPU_FORM, kernel_form.h): the 32 lanes of a warp write
//    the warp's 32 vectors one after another, lane l the components l,
//    l + 32, ...: each store of the warp fills 128 consecutive bytes. Lane k
//    draws vector k's key and cluster, which the warp shares by shuffles.
//  - CPU form (the software GPU runs a block's threads one after another):
//    thread 0 writes the block's vectors, sixteen components at a time in
//    vector registers, a chunk of vectors at a time into a cache-resident
//    buffer, then streams the chunk out with non-temporal stores, so the
//    output is written once without being read first.
#include "challenge_random.h"
#include "kernel_form.h"

// The cluster whose cumulative interval holds u (binary search, last cluster for u at the top).
__device__ static inline unsigned int vorn_pick_cluster(const float* cdf, unsigned int num_clusters, float u) {
  unsigned int low = 0, high = num_clusters;  // invariant: cdf[low] <= u, answer below high
  while (high - low > 1) {
    const unsigned int mid = low + (high - low) / 2;
    if (cdf[mid] <= u) low = mid;
    else high = mid;
  }
  return low;
}

// Component d of a vector of cluster c whose key is `key`.
__device__ __forceinline__ float vorn_component(unsigned long long key, const float* center, const float* scale,
                                                unsigned int d) {
  return vorn_add(center[d], vorn_mul(scale[d], vorn_normal(vorn_draw(key, d + 1))));
}

#if defined(VORN_GPU_FORM)

__device__ __forceinline__ void vorn_write_vectors_of_warp(const unsigned char* seed, unsigned long long tag,
                                                           unsigned int count, unsigned int vector_dims,
                                                           unsigned int num_clusters, const float* cdf,
                                                           const float* centers, const float* scales, float* out_base) {
  const unsigned int lane = threadIdx.x % 32;
  const unsigned int first = (blockIdx.x * blockDim.x + threadIdx.x) - lane;
  const unsigned int mine = first + lane;
  unsigned long long key = 0;
  unsigned int cluster = 0;
  if (mine < count) {
    key = vorn_thread_key(seed, tag, mine);
    cluster = vorn_pick_cluster(cdf, num_clusters, vorn_uniform(vorn_draw(key, 0)));
  }
  for (unsigned int k = 0; k < 32; ++k) {
    const unsigned long long vector_key = __shfl_sync(0xffffffffu, key, k);
    const unsigned int vector_cluster = __shfl_sync(0xffffffffu, cluster, k);
    if (first + k >= count) break;  // the same for every lane
    const float* center = centers + (unsigned long long)vector_cluster * vector_dims;
    const float* scale = scales + (unsigned long long)vector_cluster * vector_dims;
    float* out = out_base + (unsigned long long)(first + k) * vector_dims;
    for (unsigned int d = lane; d < vector_dims; d += 32) out[d] = vorn_component(vector_key, center, scale, d);
  }
}

extern "C" __global__ void __launch_bounds__(1024)
    generate_vectors(const unsigned char* seed, unsigned int database_size, unsigned int num_queries,
                     unsigned int vector_dims, unsigned int num_clusters, const float* cluster_cdf,
                     const float* centers, const float* scales, float* database_vectors, float* query_vectors) {
  vorn_write_vectors_of_warp(seed, VORN_TAG_DATABASE, database_size, vector_dims, num_clusters, cluster_cdf, centers,
                             scales, database_vectors);
  vorn_write_vectors_of_warp(seed, VORN_TAG_QUERY, num_queries, vector_dims, num_clusters, cluster_cdf, centers, scales,
                             query_vectors);
}

#else
VORN_CPU_FORM_BEGIN

// Vectors per chunk: 16 vectors of 250 components are 16,000 bytes, whole
// cache lines, so every chunk of a block starts on a line.
#define VORN_GENERATE_CHUNK 16u
#define VORN_GENERATE_MAX_DIMS 1024u
#define VORN_GENERATE_MAX_CHUNK_FLOATS (VORN_GENERATE_CHUNK * VORN_GENERATE_MAX_DIMS)

// Components side by side, N at a time: the draws in 64-bit lanes, the
// values in 32-bit lanes. Every lane does what vorn_component does for one
// component, the same integer and IEEE operations in the same order, so the
// bytes are those of the one-component form on any instruction set.
template <unsigned int N>
using VornDraws = unsigned long long __attribute__((ext_vector_type(N)));
template <unsigned int N>
using VornSums = unsigned int __attribute__((ext_vector_type(N)));
template <unsigned int N>
using VornInts = int __attribute__((ext_vector_type(N)));
template <unsigned int N>
using VornValues = float __attribute__((ext_vector_type(N)));

template <unsigned int N>
__device__ static inline VornDraws<N> vorn_mix64_lanes(VornDraws<N> z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// vorn_normal on N draws. The quarters are summed in pairs in the 32-bit
// halves of each draw (low half first, as in memory), then the two halves;
// the sums stay below 2^18, so the conversion through signed lanes is exact,
// as the unsigned one is.
template <unsigned int N>
__device__ static inline VornValues<N> vorn_normal_lanes(VornDraws<N> bits) {
  const VornSums<2 * N> halves = (VornSums<2 * N>)bits;
  const VornDraws<N> pairs = (VornDraws<N>)((halves & 0xFFFFu) + (halves >> 16));
  const VornSums<N> sum = __builtin_convertvector(pairs + (pairs >> 32), VornSums<N>);
  const VornValues<N> value = __builtin_convertvector(__builtin_convertvector(sum, VornInts<N>), VornValues<N>);
  return (value - VORN_NORMAL_OFFSET) * VORN_NORMAL_SCALE;
}

template <unsigned int N>
__device__ static inline VornValues<N> vorn_load_lanes(const float* from) {
  VornValues<N> value;
  __builtin_memcpy(&value, from, sizeof value);
  return value;
}

// Components [d, d + N) of a vector, lane l from the draw mix64(inputs[l]).
template <unsigned int N>
__device__ static inline void vorn_write_lanes(VornDraws<N> inputs, const float* __restrict__ center,
                                               const float* __restrict__ scale, unsigned int d,
                                               float* __restrict__ out) {
  const VornValues<N> normal = vorn_normal_lanes<N>(vorn_mix64_lanes<N>(inputs));
  const VornValues<N> value = vorn_load_lanes<N>(center + d) + vorn_load_lanes<N>(scale + d) * normal;
  __builtin_memcpy(out + d, &value, sizeof value);
}

// The components of one vector into `out`: sixteen at a time (two AVX-512
// registers of draws), then eight, then one by one. Component d uses draw
// d + 1 of the key, mix64(key + (d + 2)·γ), so lane l of the step at d
// starts from key + (d + l + 2)·γ and every step adds 16·γ (modulo 2^64).
__device__ static void vorn_write_vector(unsigned long long key, unsigned int cluster, unsigned int vector_dims,
                                         const float* centers, const float* scales, float* __restrict__ out) {
  const float* __restrict__ center = centers + (unsigned long long)cluster * vector_dims;
  const float* __restrict__ scale = scales + (unsigned long long)cluster * vector_dims;
  const VornDraws<16> lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  VornDraws<16> inputs = key + (lane + 2) * VORN_GOLDEN_GAMMA;
  unsigned int d = 0;
  for (; d + 16 <= vector_dims; d += 16, inputs += 16 * VORN_GOLDEN_GAMMA)
    vorn_write_lanes<16>(inputs, center, scale, d, out);
  if (d + 8 <= vector_dims) {
    vorn_write_lanes<8>(__builtin_shufflevector(inputs, inputs, 0, 1, 2, 3, 4, 5, 6, 7), center, scale, d, out);
    d += 8;
  }
  for (; d < vector_dims; ++d) out[d] = vorn_component(key, center, scale, d);
}

// Copies `floats` values to `to` (64-byte aligned, a whole number of lines)
// with non-temporal stores: the lines go to memory without being read.
static void vorn_stream_out(float* to, const float* from, unsigned long long floats) {
  for (unsigned long long i = 0; i < floats; i += 16) {
    const VornValues<16> value = vorn_load_lanes<16>(from + i);
    __builtin_nontemporal_store(value, reinterpret_cast<VornValues<16>*>(to + i));
  }
}

// Vectors [first, end) of one buffer.
static void vorn_write_vectors(const unsigned char* seed, unsigned long long tag, unsigned int first, unsigned int end,
                               unsigned int vector_dims, unsigned int num_clusters, const float* cdf,
                               const float* centers, const float* scales, float* out_base) {
  const unsigned long long chunk_floats = (unsigned long long)VORN_GENERATE_CHUNK * vector_dims;
  alignas(64) float chunk[VORN_GENERATE_MAX_CHUNK_FLOATS];
  for (unsigned int i = first; i < end; i += VORN_GENERATE_CHUNK) {
    const unsigned int count = end - i < VORN_GENERATE_CHUNK ? end - i : VORN_GENERATE_CHUNK;
    float* out = out_base + (unsigned long long)i * vector_dims;
    // Streaming pays for whole, aligned chunks; others are written in place.
    const bool stream = count == VORN_GENERATE_CHUNK && vector_dims <= VORN_GENERATE_MAX_DIMS &&
                        chunk_floats % 16 == 0 && reinterpret_cast<unsigned long long>(out) % 64 == 0;
    for (unsigned int k = 0; k < count; ++k) {
      const unsigned long long key = vorn_thread_key(seed, tag, i + k);
      const unsigned int cluster = vorn_pick_cluster(cdf, num_clusters, vorn_uniform(vorn_draw(key, 0)));
      float* to = stream ? chunk : out;
      vorn_write_vector(key, cluster, vector_dims, centers, scales, to + (unsigned long long)k * vector_dims);
    }
    if (stream) vorn_stream_out(out, chunk, chunk_floats);
  }
  __threadfence();  // a full fence: the streamed lines are visible before the block ends
}

VORN_CPU_FORM_END

extern "C" __global__ void generate_vectors(const unsigned char* seed, unsigned int database_size,
                                            unsigned int num_queries, unsigned int vector_dims,
                                            unsigned int num_clusters, const float* cluster_cdf, const float* centers,
                                            const float* scales, float* database_vectors, float* query_vectors) {
  if (threadIdx.x != 0) return;  // thread 0 writes the block's vectors
  const unsigned long long first = (unsigned long long)blockIdx.x * blockDim.x;
  const unsigned long long last = first + blockDim.x;
  const unsigned int database_end = (unsigned int)(last < database_size ? last : database_size);
  const unsigned int query_end = (unsigned int)(last < num_queries ? last : num_queries);
  if (first < database_end)
    vorn_write_vectors(seed, VORN_TAG_DATABASE, (unsigned int)first, database_end, vector_dims, num_clusters,
                       cluster_cdf, centers, scales, database_vectors);
  if (first < query_end)
    vorn_write_vectors(seed, VORN_TAG_QUERY, (unsigned int)first, query_end, vector_dims, num_clusters, cluster_cdf,
                       centers, scales, query_vectors);
}

#endif
VORN_REGISTER_KERNEL(generate_vectors)
