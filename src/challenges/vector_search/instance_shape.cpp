/*
 * Turns a query count and a seed into the sizes of an instance, with the seed's fraction feeding
 * the cluster count, while cumulative_table works separately on weights its caller supplies.
 */
#include "challenges/vector_search/instance_shape.h"

#include <cmath>

#include "challenges/vector_search/chacha_block.h"

namespace vorn::vector_search {

float seed_fraction(const std::array<std::uint8_t, 32>& seed) {
  const std::uint32_t word = chacha12_first_word(seed);
  // 24 bits fit a float's significand exactly, so the result cannot round up to 1.
  return float(word >> 8) * 0x1p-24f;
}

std::uint32_t num_clusters_for(std::uint32_t database_size, float u) {
  // Separate statements keep each operation rounded on its own (no fused multiply-add).
  const float d = float(database_size);
  const float a = d / 700.0f;
  const float scaled = u * kScaleJitter;
  const float b = scaled + 1.0f;
  const float x = a + b;
  // For 1000 vectors x lies between about 2.43 and 2.48, giving 2.
  return std::uint32_t(std::round(x));
}

InstanceShape instance_shape(std::uint32_t num_queries, const std::array<std::uint8_t, 32>& seed) {
  const std::uint32_t database_size = kDatabaseVectorsPerQuery * num_queries;
  return InstanceShape{num_queries, kVectorDims, database_size, num_clusters_for(database_size, seed_fraction(seed))};
}

std::vector<float> cumulative_table(std::span<const float> weights) {
  const std::size_t k = weights.size();
  float total = 0.0f;
  for (float w : weights) total += w;
  std::vector<float> table(k + 1);
  table[0] = 0.0f;
  for (std::size_t i = 1; i < k; ++i) {
    const float share = weights[i - 1] / total;
    table[i] = table[i - 1] + share;
  }
  // Set directly rather than summed, so rounding in the shares cannot leave the end off 1.
  table[k] = 1.0f;
  return table;
}

}  // namespace vorn::vector_search
