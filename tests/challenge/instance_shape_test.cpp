/*
 * Checks the host-side arithmetic that sizes an instance and turns cluster weights into a
 * cumulative table. It needs neither fixture nor driver, because the functions are called with
 * plain numbers and vectors. The cluster count is compared with a separate double-precision
 * formula over the whole range of tracks, the remaining sizes with tabulated values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "challenges/vector_search/instance_shape.h"

namespace vorn::vector_search {
namespace {

// The largest 24-bit integer scaled by 2^-24, which is 1 - 2^-24. A float holds it exactly, so the
// draw stays just below 1.
constexpr float kLargestFraction = float(0xFFFFFF) * 0x1p-24f;

TEST(NumClusters, IsOnePlusRoundedSeventhForEveryTrackAndDraw) {
  for (float u : {0.0f, 0.5f, kLargestFraction}) {
    for (std::uint32_t q = 0; q <= kMaxNumQueries; ++q) {
      // Adding 0.5 before floor rounds to nearest: 3 queries give floor(0.93) = 0 and one cluster,
      // 4 give floor(1.07) = 1 and two.
      const std::uint32_t expected = 1 + std::uint32_t(std::floor(double(q) / 7.0 + 0.5));
      // A plain test with a return reports the first mismatch only, out of more than half a
      // million combinations.
      if (num_clusters_for(100 * q, u) != expected) {
        ADD_FAILURE() << "num_queries " << q << " u " << u << ": " << num_clusters_for(100 * q, u)
                      << " != " << expected;
        return;
      }
    }
  }
}

TEST(NumClusters, KnownTracks) {
  const std::array<std::uint8_t, 32> seed{7};
  struct Case {
    std::uint32_t num_queries, clusters;
  };
  for (Case c : {Case{1, 1}, {3, 1}, {4, 2}, {10, 2}, {100, 15}, {1000, 144}, {10000, 1430}})
    EXPECT_EQ(instance_shape(c.num_queries, seed).num_clusters, c.clusters) << c.num_queries;
}

TEST(InstanceShape, SizesAndGrids) {
  const std::array<std::uint8_t, 32> seed{1, 2, 3};
  struct Case {
    std::uint32_t num_queries, database_size, clusters, table_len, database_len, query_len, cluster_grid, vector_grid;
  };
  // In the last row the database length exceeds the signed 32-bit range but not the unsigned one,
  // and 17179800 vectors in blocks of 1024 round up to 16778. With no queries one cluster remains,
  // while the vector grid is 0.
  const Case cases[] = {
      {1000, 100000, 144, 36000, 25000000, 250000, 1, 98},
      {1, 100, 1, 250, 25000, 250, 1, 1},
      {3, 300, 1, 250, 75000, 750, 1, 1},
      {4, 400, 2, 500, 100000, 1000, 1, 1},
      {10, 1000, 2, 500, 250000, 2500, 1, 1},
      {100, 10000, 15, 3750, 2500000, 25000, 1, 10},
      {0, 0, 1, 250, 0, 0, 1, 0},
      {kMaxNumQueries, 17179800, 24544, 6136000, 4294950000u, 42949500, 24, 16778},
  };
  for (const Case& c : cases) {
    const InstanceShape shape = instance_shape(c.num_queries, seed);
    SCOPED_TRACE(c.num_queries);
    EXPECT_EQ(shape.vector_dims, 250u);
    EXPECT_EQ(shape.database_size, c.database_size);
    EXPECT_EQ(shape.num_clusters, c.clusters);
    EXPECT_EQ(shape.cluster_table_len(), c.table_len);
    EXPECT_EQ(shape.database_len(), c.database_len);
    EXPECT_EQ(shape.query_len(), c.query_len);
    EXPECT_EQ(shape.cluster_grid(), c.cluster_grid);
    EXPECT_EQ(shape.vector_grid(), c.vector_grid);
  }
}

TEST(CumulativeTable, RunningSharesEndingInExactlyOne) {
  // The sum is 8, so the shares are 1/8, 3/8 and 4/8, which binary floats hold exactly.
  const std::vector<float> weights{1.0f, 3.0f, 4.0f};
  EXPECT_EQ(cumulative_table(weights), (std::vector<float>{0.0f, 0.125f, 0.5f, 1.0f}));
}

TEST(CumulativeTable, OneClusterIsZeroOneWhateverItsWeight) {
  // A weight of zero would give 0 / 0 and a NaN weight would spread, so the final 1 cannot come
  // from the division.
  for (float w : {0.0f, 1e-30f, 5.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(cumulative_table(std::vector<float>{w}), (std::vector<float>{0.0f, 1.0f})) << w;
}

TEST(CumulativeTable, LastEntryIsOneEvenWhenTheRunningSumIsNot) {
  // Equal weights: the shares summed in single precision end above 1 for 11
  // clusters and below 1 for 12.
  for (std::size_t k : {11u, 12u}) {
    const std::vector<float> weights(k, 1.0f);
    const std::vector<float> table = cumulative_table(weights);
    ASSERT_EQ(table.size(), k + 1);
    const float share = 1.0f / float(k);
    EXPECT_EQ(table[0], 0.0f);
    for (std::size_t i = 1; i < k; ++i) EXPECT_EQ(table[i], table[i - 1] + share) << i;
    // Confirms the premise for both sizes: the plain running sum misses 1, so the next check can
    // pass only if the last entry is set explicitly.
    EXPECT_NE(table[k - 1] + share, 1.0f) << k;
    EXPECT_EQ(table[k], 1.0f) << k;
  }
}

}  // namespace
}  // namespace vorn::vector_search
