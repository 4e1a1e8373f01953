// "generate_clusters": the cluster model of a vector-search instance.
//
// The instance is a mixture of num_clusters axis-aligned Gaussian clusters in
// vector_dims (250) dimensions. One thread per cluster c draws:
//
//   centre   (cluster_table_1[c·dims + d]): N(0, 1) · center_spread / √dims per
//            component, so a centre lies at distance ≈ center_spread from the
//            origin. center_spread = 6.4510803 is that radius of the cloud of
//            centres; two centres are then ≈ 6.45·√2 ≈ 9.1 apart.
//   scale    (cluster_table_2[c·dims + d]): base_scale + scale_jitter · N(0, 1),
//            the cluster's standard deviation along dimension d. base_scale =
//            0.2 is the typical spread of a cluster per dimension and
//            scale_jitter = 0.05 how much that spread varies between clusters
//            and dimensions. With the bounded normal of challenge_random.h the
//            scale stays within 0.2 ± 0.17, always positive.
//   weight   (cluster_weights[c]): 0.5 + U[0, 1), the cluster's relative share
//            of the vectors, finite and positive; the host turns the weights
//            into the cumulative table that "generate_vectors" samples.
//
// Two vectors of one cluster are ≈ 0.2·√(2·250) ≈ 4.5 apart, two of different
// clusters ≈ √(9.1² + 4.5²) ≈ 10.2: a query's nearest database vector usually
// lies in its own cluster, and a random choice is more than twice as far.
#include "challenge_random.h"
#include "challenge_random_lanes.h"
#include "kernel_form.h"

#if !defined(VORN_GPU_FORM)
VORN_CPU_FORM_BEGIN

// Components [d, d + 16) of cluster `key`'s centre and scale rows. Component
// d takes draws 2d and 2d + 1, mix64(key + (2d + 1)·γ) and mix64(key + (2d + 2)·γ).
static inline void vorn_write_cluster_lanes(unsigned long long key, unsigned int d, float center_scale,
                                            float base_scale, float scale_jitter, float* __restrict__ center,
                                            float* __restrict__ scale) {
  const VornDraws<16> lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const VornDraws<16> first = key + (2 * (d + lane) + 1) * VORN_GOLDEN_GAMMA;
  const VornValues<16> centers = vorn_normal_lanes<16>(vorn_mix64_lanes<16>(first)) * center_scale;
  const VornValues<16> scales =
      base_scale + scale_jitter * vorn_normal_lanes<16>(vorn_mix64_lanes<16>(first + VORN_GOLDEN_GAMMA));
  __builtin_memcpy(center + d, &centers, sizeof centers);
  __builtin_memcpy(scale + d, &scales, sizeof scales);
}

VORN_CPU_FORM_END
#endif

extern "C" __global__ void generate_clusters(const unsigned char* seed, float center_spread, unsigned int vector_dims,
                                             float base_scale, float scale_jitter, unsigned int num_clusters,
                                             float* centers, float* scales, float* weights) {
  const unsigned int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= num_clusters) return;
  const unsigned long long key = vorn_thread_key(seed, VORN_TAG_CLUSTER, c);
  const float center_scale = center_spread / sqrtf((float)vector_dims);
  float* __restrict__ center = centers + (unsigned long long)c * vector_dims;
  float* __restrict__ scale = scales + (unsigned long long)c * vector_dims;
  unsigned int d = 0;
#if !defined(VORN_GPU_FORM)
  // On the CPU sixteen components side by side; the same bytes.
  for (; d + 16 <= vector_dims; d += 16)
    vorn_write_cluster_lanes(key, d, center_scale, base_scale, scale_jitter, center, scale);
#endif
  for (; d < vector_dims; ++d) {
    center[d] = vorn_normal(vorn_draw(key, 2 * d)) * center_scale;
    scale[d] = vorn_add(base_scale, vorn_mul(scale_jitter, vorn_normal(vorn_draw(key, 2 * d + 1))));
  }
  weights[c] = 0.5f + vorn_uniform(vorn_draw(key, 2 * vector_dims));
}
