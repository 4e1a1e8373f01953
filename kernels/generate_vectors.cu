// "generate_vectors": database and query vectors drawn from the cluster model
// of generate_clusters.cu.
//
// Thread i (one per database vector) writes database vector i and, when
// i < num_queries, query vector i as well; both are drawn the same way from
// independent streams:
//   1. u = U[0, 1); the cluster is the c with cluster_cdf[c] <= u < cluster_cdf[c + 1]
//      (cluster_cdf has num_clusters + 1 entries, 0 first and 1 last);
//   2. component d = centre[c][d] + scale[c][d] · N(0, 1).
// Vector i occupies elements i·dims .. i·dims + dims − 1 of its buffer.
#include "challenge_random.h"

// The cluster whose cumulative interval holds u (binary search, last cluster for u at the top).
__device__ static inline unsigned int vorn_pick_cluster(const float* cdf, unsigned int num_clusters, float u) {
  unsigned int low = 0, high = num_clusters;  // invariant: cdf[low] <= u, answer below high
  while (high - low > 1) {
    const unsigned int mid = low + (high - low) / 2;
    if (cdf[mid] <= u) low = mid; else high = mid;
  }
  return low;
}

__device__ VORN_VECTOR_CLONES static void vorn_write_vector(const unsigned char* seed, unsigned long long tag, unsigned int index,
                                                unsigned int vector_dims, unsigned int num_clusters, const float* cdf,
                                                const float* centers, const float* scales, float* out_base) {
  const unsigned long long key = vorn_thread_key(seed, tag, index);
  const unsigned int c = vorn_pick_cluster(cdf, num_clusters, vorn_uniform(vorn_draw(key, 0)));
  const float* __restrict__ center = centers + (unsigned long long)c * vector_dims;
  const float* __restrict__ scale = scales + (unsigned long long)c * vector_dims;
  float* __restrict__ out = out_base + (unsigned long long)index * vector_dims;
  for (unsigned int d = 0; d < vector_dims; ++d) out[d] = center[d] + scale[d] * vorn_normal(vorn_draw(key, d + 1));
}

extern "C" __global__ void generate_vectors(const unsigned char* seed, unsigned int database_size,
                                            unsigned int num_queries, unsigned int vector_dims,
                                            unsigned int num_clusters, const float* cluster_cdf, const float* centers,
                                            const float* scales, float* database_vectors, float* query_vectors) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < database_size)
    vorn_write_vector(seed, VORN_TAG_DATABASE, i, vector_dims, num_clusters, cluster_cdf, centers, scales,
                      database_vectors);
  if (i < num_queries)
    vorn_write_vector(seed, VORN_TAG_QUERY, i, vector_dims, num_clusters, cluster_cdf, centers, scales,
                      query_vectors);
}
VORN_REGISTER_KERNEL(generate_vectors)
