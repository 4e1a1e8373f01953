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
//    thread 0 writes the block's share of the vectors (larger for the first
//    blocks, see vorn_share_begin), sixteen components at a time in vector
//    registers, a chunk of vectors at a time into a cache-resident buffer
//    whose lines go out with non-temporal stores as soon as they are
//    complete, so the output is written once without being read first.
#include "challenge_random.h"
#include "challenge_random_lanes.h"
#include "kernel_form.h"

// The cluster whose cumulative interval holds u: the number of entries
// 1 .. num_clusters − 1 at or below u, the table rising, found by halving
// without branches (the same steps for every lane of a warp).
__device__ static inline unsigned int vorn_pick_cluster(const float* cdf, unsigned int num_clusters, float u) {
  unsigned int low = 0, length = num_clusters;  // the answer is in [low, low + length)
  while (length > 1) {
    const unsigned int half = length / 2;
    low = cdf[low + half] <= u ? low + half : low;
    length -= half;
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

// N components centre + scale · normal, from and to the places given.
template <unsigned int N>
__device__ static inline void vorn_store_lanes(VornValues<N> normal, const float* __restrict__ center,
                                               const float* __restrict__ scale, float* __restrict__ out) {
  const VornValues<N> value = vorn_load_lanes<N>(center) + vorn_load_lanes<N>(scale) * normal;
  __builtin_memcpy(out, &value, sizeof value);
}

// Lines of a cache-resident chunk on their way to the output with
// non-temporal stores, one line per call of `step`, so the stores drain to
// memory while the next vector is computed instead of in one burst that
// stalls the thread. Floats [done, ready) of `from` are due at `to`.
struct VornLineStream {
  float* to;
  const float* from;
  unsigned long long done, ready;
};

__device__ static inline void vorn_stream_step(VornLineStream& lines) {
  if (lines.done >= lines.ready) return;
  const VornValues<16> value = vorn_load_lanes<16>(lines.from + lines.done);
  __builtin_nontemporal_store(value, reinterpret_cast<VornValues<16>*>(lines.to + lines.done));
  lines.done += 16;
}

__device__ static inline void vorn_stream_flush(VornLineStream& lines) {
  while (lines.done < lines.ready) vorn_stream_step(lines);
}

// The components of one vector into `out`, sixteen at a time (two AVX-512
// registers of draws). Component d uses draw d + 1 of the key,
// mix64(key + (d + 2)·γ), so lane l of the step at d starts from
// key + (d + l + 2)·γ and every step adds 16·γ (modulo 2^64).
//  - `spill`: `out` has room for the components up to the next multiple of
//    16 (a chunk's staging buffer, where the room past the vector belongs to
//    the next vector, written after it); the last step is then a whole one.
//  - otherwise the last components go eight and then one at a time.
__device__ static void vorn_write_vector(unsigned long long key, unsigned int cluster, unsigned int vector_dims,
                                         const float* centers, const float* scales, float* __restrict__ out, bool spill,
                                         VornLineStream& lines) {
  const float* __restrict__ center = centers + (unsigned long long)cluster * vector_dims;
  const float* __restrict__ scale = scales + (unsigned long long)cluster * vector_dims;
  const VornDraws<16> lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const VornDraws<16> start = key + (lane + 2) * VORN_GOLDEN_GAMMA;
  const unsigned int steps = vector_dims / 16;
  // A step's two multiplies take longer than the rest of its work, so the
  // loop keeps three steps in flight: the first multiply of step k + 2, the
  // second of step k + 1 and the rest of step k. The steps past the last
  // are computed and never used.
  VornDraws<16> ahead = start;                       // inputs of step k + 2
  VornDraws<16> once = vorn_mix64_first<16>(ahead);  // step k + 1 after its first multiply
  ahead += 16 * VORN_GOLDEN_GAMMA;
  VornDraws<16> twice = vorn_mix64_second<16>(once);  // step k after both
  once = vorn_mix64_first<16>(ahead);
  ahead += 16 * VORN_GOLDEN_GAMMA;
  for (unsigned int k = 0; k < steps; ++k) {
    const VornDraws<16> next_once = vorn_mix64_first<16>(ahead);
    const VornDraws<16> next_twice = vorn_mix64_second<16>(once);
    ahead += 16 * VORN_GOLDEN_GAMMA;
    const unsigned int d = 16 * k;
    vorn_store_lanes<16>(vorn_normal_lanes<16>(vorn_mix64_last<16>(twice)), center + d, scale + d, out + d);
    vorn_stream_step(lines);
    once = next_once;
    twice = next_twice;
  }
  unsigned int d = 16 * steps;
  if (d == vector_dims) return;
  const VornDraws<16> inputs = start + (unsigned long long)steps * (16 * VORN_GOLDEN_GAMMA);
  if (spill) {
    // The extra lanes take zeros for their centre and scale: the rows end
    // with the vector, and what those lanes make is overwritten.
    alignas(64) float tail_center[16] = {}, tail_scale[16] = {};
    for (unsigned int l = 0; d + l < vector_dims; ++l) tail_center[l] = center[d + l], tail_scale[l] = scale[d + l];
    vorn_store_lanes<16>(vorn_normal_lanes<16>(vorn_mix64_lanes<16>(inputs)), tail_center, tail_scale, out + d);
    return;
  }
  if (d + 8 <= vector_dims) {
    const VornDraws<8> eight = __builtin_shufflevector(inputs, inputs, 0, 1, 2, 3, 4, 5, 6, 7);
    vorn_store_lanes<8>(vorn_normal_lanes<8>(vorn_mix64_lanes<8>(eight)), center + d, scale + d, out + d);
    d += 8;
  }
  for (; d < vector_dims; ++d) out[d] = vorn_component(key, center, scale, d);
}

// Vectors [first, end) of one buffer, a chunk at a time: the chunk's keys
// and cluster draws side by side first, then its vectors one after another.
static void vorn_write_vectors(const unsigned char* seed, unsigned long long tag, unsigned int first, unsigned int end,
                               unsigned int vector_dims, unsigned int num_clusters, const float* cdf,
                               const float* centers, const float* scales, float* out_base) {
  const unsigned long long stream_key = vorn_stream_key(seed, tag);
  const unsigned long long chunk_floats = (unsigned long long)VORN_GENERATE_CHUNK * vector_dims;
  // Sixteen floats of room past the chunk for the last vector's whole last step.
  alignas(64) float chunk[VORN_GENERATE_MAX_CHUNK_FLOATS + 16];
  // The lines of the chunk before are still due while the first vector of
  // the next one is computed: that vector's place in the chunk is not theirs.
  VornLineStream lines{nullptr, chunk, 0, 0};
  const VornDraws<16> lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (unsigned int i = first; i < end; i += VORN_GENERATE_CHUNK) {
    const unsigned int count = end - i < VORN_GENERATE_CHUNK ? end - i : VORN_GENERATE_CHUNK;
    float* out = out_base + (unsigned long long)i * vector_dims;
    // Streaming pays for whole, aligned chunks; others are written in place.
    const bool stream = count == VORN_GENERATE_CHUNK && vector_dims <= VORN_GENERATE_MAX_DIMS &&
                        chunk_floats % 16 == 0 && reinterpret_cast<unsigned long long>(out) % 64 == 0;

    // vorn_thread_key, vorn_draw(key, 0) and vorn_uniform for the chunk's sixteen vectors.
    // Kept in memory, not in registers, which the vectors' steps need.
    alignas(64) unsigned long long keys[VORN_GENERATE_CHUNK];
    alignas(64) unsigned int clusters[VORN_GENERATE_CHUNK];
    {
      const VornDraws<16> key_lanes =
          vorn_mix64_lanes<16>(stream_key ^ vorn_mix64_lanes<16>(i + lane + VORN_GOLDEN_GAMMA));
      const VornDraws<16> draws = vorn_mix64_lanes<16>(key_lanes + VORN_GOLDEN_GAMMA);
      alignas(64) float uniforms[VORN_GENERATE_CHUNK];
      const VornValues<16> uniform_lanes =
          __builtin_convertvector(__builtin_convertvector(draws >> 40, VornInts<16>), VornValues<16>) * 0x1p-24f;
      __builtin_memcpy(keys, &key_lanes, sizeof keys);
      __builtin_memcpy(uniforms, &uniform_lanes, sizeof uniforms);
      for (unsigned int k = 0; k < count; ++k) clusters[k] = vorn_pick_cluster(cdf, num_clusters, uniforms[k]);
    }

    for (unsigned int k = 0; k < count; ++k) {
      float* to = stream ? chunk : out;
      vorn_write_vector(keys[k], clusters[k], vector_dims, centers, scales, to + (unsigned long long)k * vector_dims,
                        stream, lines);
      vorn_stream_flush(lines);  // what the steps left over, a line or so
      if (stream) {
        if (k == 0) lines = VornLineStream{out, chunk, 0, 0};
        lines.ready = (unsigned long long)(k + 1) * vector_dims / 16 * 16;  // the lines now complete
      }
    }
  }
  vorn_stream_flush(lines);
  __threadfence();  // a full fence: the streamed lines are visible before the block ends
}

VORN_CPU_FORM_END

// Where block b's share of `total` vectors begins, of a grid of `blocks`. The
// software GPU hands blocks to its threads in order as they become free, so
// the shares shrink from about twice the mean to nearly nothing: the threads
// that take the last blocks then finish close together, whatever their
// number (block j weighs blocks − j + 5). Shares begin on a multiple of 16
// vectors, whole chunks of lines.
__device__ static inline unsigned long long vorn_share_begin(unsigned long long b, unsigned long long blocks,
                                                             unsigned long long total) {
  if (b >= blocks) return total;
  const unsigned long long slack = 5;
  const unsigned long long before = b * (blocks + slack) - b * (b - 1) / 2;  // weights of blocks 0 .. b − 1
  const unsigned long long all = blocks * (blocks + slack) - blocks * (blocks - 1) / 2;
  // In double precision: the weights are exact there, the product cannot
  // overflow, and the rounding keeps the shares in order, which is all that counts.
  return (unsigned long long)((double)total * (double)before / (double)all) / 16 * 16;
}

extern "C" __global__ void generate_vectors(const unsigned char* seed, unsigned int database_size,
                                            unsigned int num_queries, unsigned int vector_dims,
                                            unsigned int num_clusters, const float* cluster_cdf, const float* centers,
                                            const float* scales, float* database_vectors, float* query_vectors) {
  if (threadIdx.x != 0) return;  // thread 0 writes the block's share
  // The database vectors and then the query vectors as one row, that the
  // grid shares out; as on the GPU, only vectors of the grid's threads.
  const unsigned long long threads = (unsigned long long)gridDim.x * blockDim.x;
  const unsigned long long database = database_size < threads ? database_size : threads;
  const unsigned long long queries = num_queries < threads ? num_queries : threads;
  const unsigned long long begin = vorn_share_begin(blockIdx.x, gridDim.x, database + queries);
  const unsigned long long end = vorn_share_begin(blockIdx.x + 1ull, gridDim.x, database + queries);
  if (begin < database)
    vorn_write_vectors(seed, VORN_TAG_DATABASE, (unsigned int)begin, (unsigned int)(end < database ? end : database),
                       vector_dims, num_clusters, cluster_cdf, centers, scales, database_vectors);
  if (end > database)
    vorn_write_vectors(seed, VORN_TAG_QUERY, (unsigned int)(begin > database ? begin - database : 0),
                       (unsigned int)(end - database), vector_dims, num_clusters, cluster_cdf, centers, scales,
                       query_vectors);
}

#endif
