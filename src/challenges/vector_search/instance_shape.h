#pragma once
// The CPU-side arithmetic of instance generation: sizes, the cluster count
// drawn from the seed, the launch grids and the cumulative cluster table.
// Everything here is plain computation so that it can be checked exactly.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::vector_search {

inline constexpr std::uint32_t kVectorDims = 250;
inline constexpr std::uint32_t kDatabaseVectorsPerQuery = 100;
// The largest track whose lengths (25,000 x num_queries) fit in 32 bits.
inline constexpr std::uint32_t kMaxNumQueries = 171'798;
inline constexpr std::uint32_t kThreadsPerBlock = 1024;

// Constants handed to "generate_clusters" (their meaning is documented in
// kernels/generate_clusters.cu).
inline constexpr float kCenterSpread = 6.4510803f;  // 0x40CE6F40
inline constexpr float kBaseScale = 0.2f;           // 0x3E4CCCCD
inline constexpr float kScaleJitter = 0.05f;        // 0x3D4CCCCD

// The upper 24 bits of the first ChaCha12 output word as a fraction in [0, 1).
float seed_fraction(const std::array<std::uint8_t, 32>& seed);

// round_half_away(database_size / 700 + (u * 0.05 + 1)), each step in single
// precision; at least 1 for any u in [0, 1).
std::uint32_t num_clusters_for(std::uint32_t database_size, float u);

struct InstanceShape {
  std::uint32_t num_queries;
  std::uint32_t vector_dims;
  std::uint32_t database_size;
  std::uint32_t num_clusters;

  std::uint32_t cluster_table_len() const { return vector_dims * num_clusters; }
  std::uint32_t database_len() const { return vector_dims * database_size; }
  std::uint32_t query_len() const { return vector_dims * num_queries; }
  // One thread per cluster, and one per database vector, in whole blocks.
  std::uint32_t cluster_grid() const { return (num_clusters + kThreadsPerBlock - 1) / kThreadsPerBlock; }
  std::uint32_t vector_grid() const { return (database_size + kThreadsPerBlock - 1) / kThreadsPerBlock; }
};

// Sizes in 32-bit arithmetic; callers reject num_queries above kMaxNumQueries first.
InstanceShape instance_shape(std::uint32_t num_queries, const std::array<std::uint8_t, 32>& seed);

// c[0] = 0, c[i] = c[i-1] + w[i-1] / total for 0 < i < K, c[K] = 1 exactly,
// with total summed in index order; all in single precision.
std::vector<float> cumulative_table(std::span<const float> weights);

}  // namespace vorn::vector_search
