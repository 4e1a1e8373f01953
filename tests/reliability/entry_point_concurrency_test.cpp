// Many threads calling the loaded plug-in's entry_point at once, each handing
// over a reference to one shared module and a stream of its own: every call
// gives its answer, the exported counters are the exact sums of the calls,
// the shared reference count comes back and every stream is destroyed once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "plugin_under_test.h"
#include "softgpu/control.h"

namespace vorn::reliability {
namespace {

struct CallKind {
  std::string text;
  std::string_view result;
};

// The counters' movement over one call.
struct CallCost {
  std::int64_t fuel;
  std::uint64_t signature;
  std::uint64_t total_memory;
  std::int64_t memory_in_use;  // the host's text released, the error object handed over
};

class EntryPointConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = gpu::CudaContext::create(0);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    ASSERT_TRUE(softgpu::control::available());
    context = std::move(created).value();
    auto loaded = context->load_module(gpu::Ptx::from_file(VORN_HOST_KERNELS_MODULE));
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    module = std::move(loaded).value();
  }

  // One call as a host makes it: a module reference and a new stream pass over.
  std::string call(const CallKind& kind) {
    auto stream = context->new_stream();
    if (!stream.ok()) return "no stream: " + stream.error().to_string();
    Shared<gpu::CudaModule> reference = module;
    return PluginUnderTest::get().call(kind.text.data(), kind.text.size(), std::move(reference).into_raw(),
                                       std::move(stream).value().into_raw());
  }

  CallCost measure(const CallKind& kind) {
    const PluginCounters before = PluginUnderTest::get().counters();
    EXPECT_EQ(call(kind), kind.result);
    const PluginCounters after = PluginUnderTest::get().counters();
    return {before.fuel_remaining - after.fuel_remaining, before.runtime_signature ^ after.runtime_signature,
            after.total_memory_usage - before.total_memory_usage, after.curr_memory_usage - before.curr_memory_usage};
  }

  Shared<gpu::CudaContext> context;
  Shared<gpu::CudaModule> module;
};

TEST_F(EntryPointConcurrency, CountersAreTheExactSumsOfConcurrentCalls) {
  // Two texts are refused by the entry point's own checks, one by the JSON
  // library mid-value: its error path asks a polymorphic exception for its
  // message, whose dynamic type checks in a sanitized build consult a cache
  // that the other threads change.
  const std::vector<CallKind> kinds = {
      {"{\"b\": [1, 2, {\"c\": null}], \"a\": \"text\", \"a\": 0.5}", kRetired},
      {"{} x", kPanic},
      {"[1]", kPanic},
      {"{\"unterminated\": [1, 2", kPanic},
  };
  for (const CallKind& kind : kinds) (void)call(kind);  // first-use work stays out of the measurement
  std::vector<CallCost> costs;
  for (const CallKind& kind : kinds) costs.push_back(measure(kind));
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const CallCost again = measure(kinds[k]);
    ASSERT_EQ(again.fuel, costs[k].fuel) << "a call's fuel is not reproducible; the sums below would mean nothing";
    ASSERT_EQ(again.signature, costs[k].signature);
    ASSERT_EQ(again.memory_in_use, costs[k].memory_in_use);
    ASSERT_GT(costs[k].fuel, 0);
  }

  // 7 threads of 7 calls of each kind: odd counts, so no kind's signature cancels out.
  constexpr int kThreads = 7;
  constexpr int kCallsPerThread = 28;
  const std::int64_t streams_before = softgpu::control::live_objects("streams");
  const PluginCounters before = PluginUnderTest::get().counters();
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const CallKind& kind = kinds[i % kinds.size()];
        if (call(kind) != kind.result) ++wrong_answers;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const PluginCounters after = PluginUnderTest::get().counters();

  EXPECT_EQ(wrong_answers.load(), 0);
  std::int64_t fuel = 0;
  std::uint64_t signature = 0, total_memory = 0;
  std::int64_t memory_in_use = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      const CallCost& cost = costs[i % kinds.size()];
      fuel += cost.fuel;
      signature ^= cost.signature;
      total_memory += cost.total_memory;
      memory_in_use += cost.memory_in_use;
    }
  }
  EXPECT_EQ(before.fuel_remaining - after.fuel_remaining, fuel);
  EXPECT_EQ(before.runtime_signature ^ after.runtime_signature, signature);
  EXPECT_EQ(after.total_memory_usage - before.total_memory_usage, total_memory);
  EXPECT_EQ(after.curr_memory_usage - before.curr_memory_usage, memory_in_use);
  EXPECT_EQ(module.strong_count(), 1);
  EXPECT_EQ(context->stream_count(), 0u);
  ASSERT_TRUE(context->synchronize().ok());
  EXPECT_EQ(softgpu::control::live_objects("streams"), streams_before);
  EXPECT_TRUE(context->check_err().ok());
}

}  // namespace
}  // namespace vorn::reliability
