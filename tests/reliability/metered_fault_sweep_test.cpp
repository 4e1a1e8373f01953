// Fault sweeps on a metered stream with the host's real module: every driver
// call that generate_instance, evaluate_average_distance or the plug-in's
// entry_point makes fails in turn. Each time the injected failure comes back,
// returned as the DriverError text or pending in the context and reported
// there exactly once; the driver's live objects and the context's memory
// usage return to where they were (LeakSanitizer checks the host heap at exit).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu_safe/gpu_test_support.h"
#include "plugin_under_test.h"

namespace vorn::reliability {
namespace {

using gpu::testing::GpuTest;
using vector_search::Challenge;
using vector_search::Seed;
using vector_search::Solution;
using vector_search::Track;

constexpr CUresult kInjected = CUDA_ERROR_LAUNCH_FAILED;

// Releasing calls whose failure leaves their driver object alive, by kind.
const std::map<std::string, std::string> kLeftAliveWhenFailing = {{"cuMemFreeAsync", "allocations"},
                                                                  {"cuMemFree_v2", "allocations"},
                                                                  {"cuEventDestroy_v2", "events"},
                                                                  {"cuStreamDestroy_v2", "streams"}};

Seed seed_of(std::uint8_t first) {
  Seed seed{};
  for (int i = 0; i < 32; ++i) seed[i] = std::uint8_t(first * 31 + i);
  return seed;
}

class MeteredFaultSweep : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ctx->enable_memory_tracking(0);
    module = load(gpu::testing::host_kernels_path());
    metered = ctx->fuel_check_stream();
  }
  void TearDown() override {
    module = {};
    metered = {};
    GpuTest::TearDown();
  }

  // Runs `operation` once per driver call it makes, with that call failing;
  // `operation` returns the error message or "" for success. Returns the
  // number of faults injected.
  int sweep(const std::function<std::string()>& operation) {
    const std::vector<std::string> calls = gpu::testing::traced([&] { EXPECT_EQ(operation(), ""); });
    EXPECT_TRUE(ctx->synchronize().ok());
    EXPECT_TRUE(ctx->check_err().ok());
    EXPECT_FALSE(calls.empty());
    gpu::testing::LiveCounts expected = gpu::testing::live_counts();
    const std::uint64_t usage = ctx->get_device_memory_usage();
    const std::string injected_text = gpu::DriverError(kInjected).to_string();
    std::map<std::string, unsigned> seen;
    int faults = 0;
    for (const std::string& call : calls) {
      const unsigned nth = ++seen[call];
      SCOPED_TRACE(call + " #" + std::to_string(nth));
      gpu::testing::fail_call(call, nth, kInjected);
      ++faults;
      const std::string message = operation();
      gpu::testing::clear_faults();
      auto pending = ctx->check_err();  // before anything else binds the context and reports it
      if (!message.empty()) {
        EXPECT_EQ(message, injected_text);
        EXPECT_TRUE(pending.ok()) << "a returned failure must not also stay pending";
      } else if (!pending.ok()) {
        EXPECT_EQ(pending.error().code(), kInjected);
        EXPECT_TRUE(ctx->check_err().ok()) << "a pending failure is reported once";
      } else {
        // Only the lookup of "finalize_kernel" may fail unseen: the launch is then unmetered.
        EXPECT_EQ(call, "cuModuleGetFunction") << "the failure vanished";
      }
      (void)gpu::RTSigFuel::take_fuel_used();
      EXPECT_TRUE(ctx->synchronize().ok());
      if (auto alive = kLeftAliveWhenFailing.find(call); alive != kLeftAliveWhenFailing.end())
        ++expected[alive->second];
      EXPECT_EQ(gpu::testing::live_counts(), expected);
      EXPECT_EQ(ctx->get_device_memory_usage(), usage);
    }
    return faults;
  }

  Shared<gpu::CudaModule> module;
  Shared<gpu::CudaStream> metered;
};

TEST_F(MeteredFaultSweep, GenerateInstance) {
  const int faults = sweep([&]() -> std::string {
    auto challenge = vector_search::generate_instance(seed_of(1), Track{3}, module, metered);
    return challenge.ok() ? "" : std::string(challenge.error().message());
  });
  RecordProperty("faults_injected", faults);
  std::printf("generate_instance on a metered stream: %d faults injected\n", faults);
}

TEST_F(MeteredFaultSweep, EvaluateAverageDistance) {
  auto generated = vector_search::generate_instance(seed_of(2), Track{3}, module, metered);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  const Challenge challenge = std::move(generated).value();
  const Solution solution{{0, 101, 299}};
  const int faults = sweep([&]() -> std::string {
    auto score = vector_search::evaluate_average_distance(challenge, solution, module, metered);
    return score.ok() ? "" : std::string(score.error().message());
  });
  RecordProperty("faults_injected", faults);
  std::printf("evaluate_average_distance on a metered stream: %d faults injected\n", faults);
}

// The plug-in releases the stream it is handed, the last reference: the
// teardown's driver calls fail in turn and the failure waits in the context.
TEST_F(MeteredFaultSweep, EntryPointReleasingTheLastStreamReference) {
  const int faults = sweep([&]() -> std::string {
    auto stream = ctx->new_stream();
    if (!stream.ok()) return stream.error().to_string();
    Shared<gpu::CudaModule> reference = module;
    const std::string message =
        PluginUnderTest::get().call("{}", 2, std::move(reference).into_raw(), std::move(stream).value().into_raw());
    return message == kRetired ? "" : message;
  });
  EXPECT_EQ(module.strong_count(), 1);
  RecordProperty("faults_injected", faults);
  std::printf("entry_point releasing a stream: %d faults injected\n", faults);
}

}  // namespace
}  // namespace vorn::reliability
