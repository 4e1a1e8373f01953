#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "gpu_fixture.h"

namespace vorn::vector_search {
namespace {

using testing::GpuFixture;

class Evaluate : public GpuFixture {
 protected:
  // A challenge with the given sizes over small planted buffers; vector k of
  // the database has every component equal to k, queries are all zero.
  Challenge planted(std::uint32_t num_queries, std::uint32_t vector_dims, std::uint32_t database_size,
                    std::vector<float> database, std::vector<float> queries) {
    auto db = stream->memcpy_stod(database);
    auto q = stream->memcpy_stod(queries);
    EXPECT_TRUE(db.ok() && q.ok());
    return Challenge{std::move(db).value(), std::move(q).value(), Seed{}, num_queries, vector_dims, database_size};
  }
  Challenge ladder(std::uint32_t num_queries, std::uint32_t dims, std::uint32_t database_size) {
    std::vector<float> database(std::size_t(dims) * database_size);
    // The integer division gives a run of dims elements the same value: with dims 4, elements 8 to
    // 11 are all 2.0.
    for (std::size_t i = 0; i < database.size(); ++i) database[i] = float(i / dims);
    return planted(num_queries, dims, database_size, database, std::vector<float>(std::size_t(dims) * num_queries));
  }
  // Planted outcome for the stand-in kernel.
  Challenge reporting(std::uint32_t num_queries, float total, std::uint32_t status) {
    return planted(num_queries, 1, 1, {std::bit_cast<float>(status)}, {total});
  }
};

TEST_F(Evaluate, WrongCountsFailBeforeAnyGpuWork) {
  Challenge challenge = reporting(1000, 0.0f, 0);
  for (std::size_t entries : {999u, 1001u, 0u}) {
    start_trace();
    auto result = evaluate_average_distance(challenge, Solution{std::vector<std::uint64_t>(entries)}, module, stream);
    const auto calls = stop_trace();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "Invalid number of indexes. Expected: 1000, Actual: " + std::to_string(entries));
    // The streamed calls.front() is evaluated only when the expectation fails, so it is not
    // reached with an empty trace.
    EXPECT_TRUE(calls.empty()) << calls.front();
  }
}

TEST_F(Evaluate, ReferencesAreReleasedOnEveryPath) {
  Challenge challenge = reporting(1, 2.0f, 0);
  // Taken once the challenge exists, so that any references its buffers hold are part of both
  // sides of the comparison.
  const auto module_refs = module.strong_count(), stream_refs = stream.strong_count();
  for (std::size_t entries : {1u, 2u}) {
    auto result = evaluate_average_distance(challenge, Solution{std::vector<std::uint64_t>(entries)}, module, stream);
    EXPECT_EQ(result.ok(), entries == 1);
    EXPECT_EQ(module.strong_count(), module_refs);
    EXPECT_EQ(stream.strong_count(), stream_refs);
  }
}

TEST_F(Evaluate, StatusCodesOfTheKernel) {
  Shared<gpu::CudaModule> stand_in = load(VORN_STATUS_KERNEL_MODULE);
  struct Case {
    std::uint32_t status;
    const char* message;
  };
  // Status 1 has a message of its own. The others are printed as unsigned numbers, so the largest
  // must not come out as -1.
  for (Case c : {Case{1, "Invalid index in solution"},
                 {2, "Unknown error code: 2"},
                 {7, "Unknown error code: 7"},
                 {4294967295u, "Unknown error code: 4294967295"}}) {
    Challenge challenge = reporting(3, 1.5f, c.status);
    auto result = evaluate_average_distance(challenge, Solution{{0, 0, 0}}, stand_in, stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
  Challenge challenge = reporting(3, 1.5f, 0);
  auto average = evaluate_average_distance(challenge, Solution{{0, 0, 0}}, stand_in, stream);
  ASSERT_TRUE(average.ok()) << average.error().message();
  EXPECT_EQ(*average, 0.5f);
  { Challenge dropped = std::move(challenge); }
  expect_nothing_leaked();
}

TEST_F(Evaluate, EuclideanDistancesOfRepeatedEntries) {
  // Four dimensions: database vector k is (k, k, k, k), 2k away from the zero query.
  Challenge challenge = ladder(4, 4, 5);
  // Entry 2 is used twice, which is allowed. The distances 4, 4, 0 and 8 add up to 16 and average
  // 4, all exact in single precision, hence the exact comparison.
  auto average = evaluate_average_distance(challenge, Solution{{2, 2, 0, 4}}, module, stream);
  ASSERT_TRUE(average.ok()) << average.error().message();
  EXPECT_EQ(*average, (4.0f + 4.0f + 0.0f + 8.0f) / 4.0f);
}

TEST_F(Evaluate, AnIndexAtOrBeyondTheDatabaseIsInvalid) {
  Challenge challenge = ladder(3, 4, 5);
  // 5 is the first index past the end. The low 32 bits of 1 << 32 are zero, so an index narrowed
  // to 32 bits before the range check would wrongly pass as entry 0.
  for (std::uint64_t bad : {5ull, 6ull, 1ull << 32, ~0ull}) {
    auto result = evaluate_average_distance(challenge, Solution{{0, bad, 1}}, module, stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Invalid index in solution");
  }
  auto last = evaluate_average_distance(challenge, Solution{{4, 4, 4}}, module, stream);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(*last, 8.0f);
}

TEST_F(Evaluate, MissingKernelFailsBeforeAnyBuffer) {
  Shared<gpu::CudaModule> without = load(VORN_CLUSTERS_ONLY_MODULE);
  Challenge challenge = reporting(1, 0.0f, 0);
  // Tracing starts after reporting() has made its two buffers, so an allocation in the trace can
  // only come from the evaluation.
  start_trace();
  auto result = evaluate_average_distance(challenge, Solution{{0}}, without, stream);
  const auto calls = stop_trace();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), gpu::DriverError(CUDA_ERROR_NOT_FOUND).to_string());
  EXPECT_EQ(count_of(calls, "cuMemAllocAsync") + count_of(calls, "cuMemAlloc_v2"), 0);
}

TEST_F(Evaluate, NoQueriesAndAnEmptySolution) {
  // The driver refuses zero-byte buffers, so the empty instance borrows one-element ones.
  Challenge challenge = planted(0, 250, 0, {0.0f}, {0.0f});
  start_trace();
  auto result = evaluate_average_distance(challenge, Solution{}, module, stream);
  const auto calls = stop_trace();
  // The count test passes; the zero-length copy of the entries is asked of the GPU layer.
  EXPECT_EQ(count_of(calls, "cuModuleGetFunction"), 1);
  if (result.ok()) {
    EXPECT_TRUE(std::isnan(*result));  // 0 / 0 in single precision
  } else {
    EXPECT_EQ(result.error().message(), gpu::DriverError(CUDA_ERROR_INVALID_VALUE).to_string());
  }
  { Challenge dropped = std::move(challenge); }
  expect_nothing_leaked();
}

TEST_F(Evaluate, EveryFailingDriverCallIsReturnedAndNothingLeaks) {
  Challenge challenge = ladder(3, 4, 5);
  const Solution solution{{1, 2, 3}};
  start_trace();
  ASSERT_TRUE(evaluate_average_distance(challenge, solution, module, stream).ok());
  const auto calls = stop_trace();
  // Buffers are released in stream order. Without this wait, those of the run above could still be
  // counted as live, and the later comparisons would start from too high a number.
  ASSERT_TRUE(context->synchronize().ok());
  count_live_objects();  // with the instance alive
  fail_each_call_in_turn(calls, CUDA_ERROR_INVALID_VALUE,
                         [&] { return evaluate_average_distance(challenge, solution, module, stream); });
}

}  // namespace
}  // namespace vorn::vector_search
