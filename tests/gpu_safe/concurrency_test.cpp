// Buffers, streams and launches used from several threads of one context.
#include <cstdint>
#include <thread>
#include <vector>

#include "gpu/rtsig_fuel.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using ConcurrencyTest = GpuTest;

TEST_F(ConcurrencyTest, ThreadsSharingAContextLeaveUsageAndStreamsBalanced) {
  ctx->enable_memory_tracking(0);
  auto module = load(test_kernels_path());
  const std::uint64_t counter_before = RTSigFuel::device_memory_used();
  const LiveCounts baseline = live_counts();
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto stream = ctx->new_stream();
      auto fill = module->load_function("fill_u32");
      if (!stream.ok() || !fill.ok()) {
        ++failures[t];
        return;
      }
      for (std::uint32_t round = 0; round < 20; ++round) {
        const std::uint32_t n = 64 + round;
        auto buffer = stream.value()->alloc<std::uint32_t>(n);
        if (!buffer.ok()) {
          ++failures[t];
          continue;
        }
        const std::uint32_t value = round * 10 + t;
        auto launched = stream.value()->launch_builder(fill.value()).arg_mut(buffer.value()).arg(value).arg(n)
                            .launch(LaunchConfig{{1, 1, 1}, {128, 1, 1}, 0});
        auto back = stream.value()->memcpy_dtov(buffer.value());
        if (!launched.ok() || !back.ok() || back.value() != std::vector<std::uint32_t>(n, value)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(ctx->stream_count.load(), 0u);
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), counter_before);
  ASSERT_TRUE(ctx->synchronize().ok());
  EXPECT_EQ(live_counts(), baseline);
}

}  // namespace
}  // namespace vorn::gpu::testing
