// One context, one metered stream, one generated instance and one module
// shared by many threads that evaluate solutions at once: every score is the
// one a single thread gets, every charge reaches the device exactly once, and
// the context's memory and the driver's objects come back to where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "gpu/counters/rtsig_fuel.h"
#include "gpu_safe/gpu_test_support.h"

namespace vorn::reliability {
namespace {

using gpu::RTSigFuel;
using gpu::testing::GpuTest;

class SharedStreamConcurrency : public GpuTest {};

TEST_F(SharedStreamConcurrency, ThreadsEvaluatingOnOneMeteredStream) {
  ctx->enable_memory_tracking(0);
  Shared<gpu::CudaModule> module = load(gpu::testing::host_kernels_path());
  Shared<gpu::CudaStream> metered = ctx->fuel_check_stream();
  vector_search::Seed seed{};
  seed[0] = 42;
  auto generated = vector_search::generate_instance(seed, vector_search::Track{8}, module, metered);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  const vector_search::Challenge challenge = std::move(generated).value();
  std::vector<vector_search::Solution> solutions;
  std::vector<float> expected;
  std::vector<std::uint64_t> kernel_fuel;  // what the metered kernels of one evaluation charge
  for (std::uint64_t s = 0; s < 3; ++s) {
    vector_search::Solution solution;
    for (std::uint64_t q = 0; q < 8; ++q) solution.indexes.push_back((q * 97 + s * 13) % challenge.database_size);
    gpu::testing::write_global(*module, "device_fuel_total", 0);
    (void)RTSigFuel::take_fuel_used();
    auto score = vector_search::evaluate_average_distance(challenge, solution, module, metered);
    ASSERT_TRUE(score.ok()) << score.error().message();
    kernel_fuel.push_back(gpu::testing::read_global(*module, "device_fuel_total"));
    solutions.push_back(std::move(solution));
    expected.push_back(score.value());
  }

  gpu::testing::write_global(*module, "device_fuel_total", 0);
  (void)RTSigFuel::take_fuel_used();
  const gpu::testing::LiveCounts baseline = gpu::testing::live_counts();
  const std::uint64_t usage = ctx->get_device_memory_usage();

  constexpr int kThreads = 6;
  constexpr int kRounds = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        RTSigFuel::add_fuel_used(t + 1);  // a charge of this thread, taken by some thread's finalize step
        const std::size_t which = std::size_t(t + round) % solutions.size();
        auto score = vector_search::evaluate_average_distance(challenge, solutions[which], module, metered);
        if (!score.ok() || std::fabs(score.value() - expected[which]) > 1e-5f * std::fabs(expected[which])) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrong.load(), 0);
  std::uint64_t charged = kRounds * (kThreads * (kThreads + 1) / 2);
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round) charged += kernel_fuel[std::size_t(t + round) % solutions.size()];
  const std::uint64_t left_in_counter = std::uint64_t(RTSigFuel::take_fuel_used());
  EXPECT_EQ(gpu::testing::read_global(*module, "device_fuel_total") + left_in_counter, charged)
      << "a charge was lost or counted twice";
  ASSERT_TRUE(ctx->synchronize().ok());
  EXPECT_TRUE(ctx->check_err().ok());
  EXPECT_EQ(ctx->get_device_memory_usage(), usage);
  EXPECT_EQ(gpu::testing::live_counts(), baseline);
}

}  // namespace
}  // namespace vorn::reliability
