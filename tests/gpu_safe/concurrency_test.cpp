// Buffers, streams and launches used from several threads of one context.
#include <atomic>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/cublas/cublas_wrappers.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using ConcurrencyTest = GpuTest;

// Each worker uses its own stream and buffers on the shared context and module. Once all have
// ended, the streams, the tracked memory and the process-wide counter must be back where they
// started.
TEST_F(ConcurrencyTest, ThreadsSharingAContextLeaveUsageAndStreamsBalanced) {
  ctx->enable_memory_tracking(0);
  auto module = load(test_kernels_path());
  // Both starting values are taken after the module is loaded, so that what loading it creates is
  // not mistaken for a leak.
  const std::uint64_t counter_before = RTSigFuel::device_memory_used();
  const LiveCounts baseline = live_counts();
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto stream = ctx->new_stream();
      auto fill = module->load_function("fill_u32");
      if (!stream.ok() || !fill.ok()) {
        ++failures[t];
        return;
      }
      for (std::uint32_t round = 0; round < 20; ++round) {
        // Sizes run from 64 to 83, so the allocations differ from round to round and stay below
        // the 128 in the launch shape.
        const std::uint32_t n = 64 + round;
        auto buffer = stream.value()->alloc<std::uint32_t>(n);
        if (!buffer.ok()) {
          ++failures[t];
          continue;
        }
        // t stays below 10, so each pair of thread and round has its own value: thread 2 in round
        // 3 writes 32. Data from another thread or from an earlier round would therefore show up.
        const std::uint32_t value = round * 10 + t;
        auto launched = stream.value()
                            ->launch_builder(fill.value())
                            .arg_mut(buffer.value())
                            .arg(value)
                            .arg(n)
                            .launch(LaunchConfig{{1, 1, 1}, {128, 1, 1}, 0});
        auto back = stream.value()->memcpy_dtov(buffer.value());
        // The copy must match in length as well as in content, since whole vectors are compared.
        if (!launched.ok() || !back.ok() || back.value() != std::vector<std::uint32_t>(n, value)) ++failures[t];
      }
    });
  }
  // The streams and buffers are locals of the workers, so they are gone once the joins return;
  // checking earlier would count live ones.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(ctx->stream_count(), 0u);
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), counter_before);
  // Outstanding work is waited for before the live objects are compared with the starting counts.
  ASSERT_TRUE(ctx->synchronize().ok());
  EXPECT_EQ(live_counts(), baseline);
}

// BLAS calls charged on some threads while metered launches take the counter
// on others: every charge reaches the device exactly once.
TEST_F(ConcurrencyTest, ChargesMadeDuringFinalizeStepsReachTheDeviceExactlyOnce) {
  auto host = load(host_kernels_path());
  // The device total is zeroed and the host counter emptied, so the sum at the end covers only the
  // charges made in this test.
  write_global(*host, "device_fuel_total", 0);
  (void)RTSigFuel::take_fuel_used();
  constexpr int kChargers = 2, kLaunchers = 2, kLaunchesPerLauncher = 40;
  std::vector<int> failures(kLaunchers, 0);
  // One slot per charger, written by that thread alone and added up after the joins, so the counts
  // need no atomics.
  std::vector<std::uint64_t> calls(kChargers, 0);
  std::atomic<bool> launching{true};
  std::vector<std::thread> chargers, launchers;
  for (int t = 0; t < kChargers; ++t) {
    chargers.emplace_back([&, t] {
      // Charged 5 each, for as long as the launches go on (and at least once);
      // the null handle makes the stand-in fail the call.
      do {
        (void)cublas::sys::cublasSetStream_v2(nullptr, nullptr);
        ++calls[t];
      } while (launching.load());
    });
  }
  // Returns false as soon as an allocation or the launch fails. The three buffers belong to the
  // call, so concurrent launches share none of them.
  auto metered_launch = [&](CudaStream& stream, CudaFunction& finalize) {
    // The launched kernel is the finalize kernel itself, with a zero fuel word.
    auto words = stream.alloc_zeros<std::uint64_t>(3);
    if (!words.ok()) return false;
    auto scratch = stream.alloc_zeros<std::uint64_t>(1);
    auto verdict = stream.alloc_zeros<std::uint64_t>(1);
    if (!scratch.ok() || !verdict.ok()) return false;
    return stream.launch_builder(finalize)
        .arg_mut(words.value())
        .arg_mut(scratch.value())
        .arg_mut(verdict.value())
        .launch(LaunchConfig{})
        .ok();
  };
  for (int t = 0; t < kLaunchers; ++t) {
    launchers.emplace_back([&, t] {
      // The launchers ask the context for its fuel-check stream instead of opening one each with
      // new_stream().
      auto stream = ctx->fuel_check_stream();
      auto finalize = host->load_function("finalize_kernel");
      if (!finalize.ok()) {
        ++failures[t];
        return;
      }
      // Adds one for each failed launch, so the slot ends as a count between 0 and 40.
      for (int i = 0; i < kLaunchesPerLauncher; ++i) failures[t] += metered_launch(*stream, finalize.value()) ? 0 : 1;
    });
  }
  // The order matters: the chargers loop while the flag is set, so joining them before clearing it
  // would hang. Clearing it only after the launchers end keeps charges coming during all the
  // launches.
  for (std::thread& thread : launchers) thread.join();
  launching.store(false);
  for (std::thread& thread : chargers) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kLaunchers, 0));
  // One more step takes what the last concurrent ones left behind.
  auto stream = ctx->fuel_check_stream();
  // With the chargers joined no new charge can arrive, so a single further launch is enough to
  // empty the host counter.
  auto finalize = host->load_function("finalize_kernel");
  ASSERT_TRUE(finalize.ok());
  ASSERT_TRUE(metered_launch(*stream, finalize.value()));
  EXPECT_EQ(RTSigFuel::fuel_used(), 0);
  // A lost charge makes the device total too small and one delivered twice makes it too large.
  // With 30 and 12 calls, for example, it must be 5 * 42 = 210. The 64-bit start value keeps the
  // sum from being narrowed to int.
  EXPECT_EQ(read_global(*host, "device_fuel_total"), 5 * std::accumulate(calls.begin(), calls.end(), std::uint64_t{0}));
}

}  // namespace
}  // namespace vorn::gpu::testing
