// The finalize step of launches on a metered stream.
#include <cstdint>
#include <optional>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/cublas/cublas_wrappers.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using Calls = std::vector<std::string>;

class FinalizeTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    (void)RTSigFuel::take_fuel_used();
    scripted = load(scripted_finalize_path());
  }
  void TearDown() override {
    scripted.reset();
    (void)RTSigFuel::take_fuel_used();
    GpuTest::TearDown();
  }
  DriverResult<TimingEvents> launch_empty(CudaStream& stream, CudaModule& module, bool timed = false) {
    auto empty = module.load_function("empty_kernel");
    EXPECT_TRUE(empty.ok());
    LaunchArgs builder = stream.launch_builder(empty.value());
    if (timed) builder.record_kernel_launch(CU_EVENT_DEFAULT);
    return builder.launch(LaunchConfig{});
  }
  Shared<CudaModule> scripted;
};

struct UnmeteredStream {
  const char* name;
  std::function<Shared<CudaStream>(CudaContext&)> make;
};

class UnmeteredStreamTest : public FinalizeTest, public ::testing::WithParamInterface<UnmeteredStream> {};

TEST_P(UnmeteredStreamTest, RunsNoFinalizeStep) {
  auto stream = GetParam().make(*ctx);
  RTSigFuel::add_fuel_used(7);
  ASSERT_TRUE(launch_empty(*stream, *scripted).ok());
  ASSERT_TRUE(stream->synchronize().ok());
  EXPECT_EQ(RTSigFuel::fuel_used(), 7);
  EXPECT_EQ(read_global(*scripted, "finalize_runs"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, UnmeteredStreamTest,
    ::testing::Values(UnmeteredStream{"default", [](CudaContext& c) { return c.default_stream(); }},
                      UnmeteredStream{"new", [](CudaContext& c) { return c.new_stream().value(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FinalizeTest, AModuleWithoutTheKernelMakesTheStepANoOp) {
  auto plain = load(test_kernels_path());
  auto metered = ctx->fuel_check_stream();
  RTSigFuel::add_fuel_used(5);
  Calls calls = traced([&] { ASSERT_TRUE(launch_empty(*metered, *plain).ok()); });
  RTSigFuel::add_fuel_used(5);
  EXPECT_EQ(RTSigFuel::fuel_used(), 10);
  EXPECT_EQ(only(calls, {"cuLaunchKernel", "cuMemcpyHtoDAsync_v2", "cuMemcpyDtoHAsync_v2"}), Calls{"cuLaunchKernel"});
}

struct VerdictCase {
  const char* name;
  std::uint64_t verdict;
  bool kernel_launch_fails;
  CUresult expected;
};

class VerdictTest : public FinalizeTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, CombinesWithTheLaunchOutcome) {
  const VerdictCase& c = GetParam();
  write_global(*scripted, "scripted_verdict", c.verdict);
  auto metered = ctx->fuel_check_stream();
  if (c.kernel_launch_fails) fail_call("cuLaunchKernel", 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
  auto launched = launch_empty(*metered, *scripted);
  EXPECT_EQ(read_global(*scripted, "finalize_runs"), 1u);
  if (c.expected == CUDA_SUCCESS) {
    EXPECT_TRUE(launched.ok());
    return;
  }
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().code(), c.expected);
  if (c.expected == VORN_ERROR_OUT_OF_FUEL) {
    EXPECT_EQ(launched.error().to_string(), "DriverError(VORN_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerdictTest,
    ::testing::Values(VerdictCase{"zero", 0, false, CUDA_SUCCESS}, VerdictCase{"one", 1, false, VORN_ERROR_OUT_OF_FUEL},
                      VerdictCase{"all_bits", ~0ull, false, VORN_ERROR_OUT_OF_FUEL},
                      VerdictCase{"zero_after_failed_launch", 0, true, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES},
                      VerdictCase{"one_after_failed_launch", 1, true, VORN_ERROR_OUT_OF_FUEL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FinalizeTest, AFinalizeFailureDropsTheTimingEvents) {
  write_global(*scripted, "scripted_verdict", 1);
  auto metered = ctx->fuel_check_stream();
  const LiveCounts before = live_counts();
  auto launched = launch_empty(*metered, *scripted, /*timed=*/true);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().code(), VORN_ERROR_OUT_OF_FUEL);
  ASSERT_TRUE(metered->synchronize().ok());  // the words are freed in stream order
  EXPECT_EQ(live_counts(), before);
}

TEST_F(FinalizeTest, AFailedWaitStillRunsTheStep) {
  auto extra = ctx->new_stream();
  ASSERT_TRUE(extra.ok());
  auto metered = ctx->fuel_check_stream();
  auto buffer = metered->alloc_zeros<std::uint64_t>(3);
  ASSERT_TRUE(buffer.ok());
  auto finalize = scripted->load_function("finalize_kernel");
  ASSERT_TRUE(finalize.ok());
  fail_call("cuStreamWaitEvent", 1, CUDA_ERROR_INVALID_HANDLE);
  RTSigFuel::add_fuel_used(3);
  std::optional<DriverResult<TimingEvents>> launched;
  Calls calls = traced([&] {
    launched.emplace(metered->launch_builder(finalize.value())
                         .arg_mut(buffer.value())
                         .arg_mut(buffer.value())
                         .arg_mut(buffer.value())
                         .launch(LaunchConfig{}));
  });
  ASSERT_FALSE(launched->ok());
  EXPECT_EQ(launched->error().code(), CUDA_ERROR_INVALID_HANDLE);
  // The only kernel launched is the finalize kernel, after its lookup.
  EXPECT_EQ(only(calls, {"cuModuleGetFunction", "cuLaunchKernel"}), (Calls{"cuModuleGetFunction", "cuLaunchKernel"}));
  EXPECT_EQ(read_global(*scripted, "finalize_runs"), 1u);
  EXPECT_EQ(read_global(*scripted, "received_fuel"), 3u);
}

// BLAS calls against the stand-in cuBLAS (a null handle fails, and is charged
// all the same): 5 for cublasSetStream_v2, 5 * 2 * 3 * 4 for cublasSgemm_v2.
TEST_F(FinalizeTest, SendsTheBlasChargesSinceTheLastStepAndEmptiesTheCounter) {
  auto metered = ctx->fuel_check_stream();
  ASSERT_TRUE(launch_empty(*metered, *scripted).ok());
  EXPECT_EQ(cublas::sys::cublasSetStream_v2(nullptr, nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublas::sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 3,
                                        nullptr, nullptr, 2),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(RTSigFuel::fuel_used(), 125);
  ASSERT_TRUE(launch_empty(*metered, *scripted).ok());
  EXPECT_EQ(read_global(*scripted, "received_fuel"), 125u);
  EXPECT_EQ(RTSigFuel::fuel_used(), 0);
  ASSERT_TRUE(launch_empty(*metered, *scripted).ok());
  EXPECT_EQ(read_global(*scripted, "received_fuel"), 0u);
  EXPECT_EQ(read_global(*scripted, "finalize_runs"), 3u);
}

TEST_F(FinalizeTest, TheStepsWordsLeaveNoMemoryCounted) {
  ctx->enable_memory_tracking(0);
  auto metered = ctx->fuel_check_stream();
  auto held = metered->alloc<float>(10);
  ASSERT_TRUE(held.ok());
  const std::uint64_t usage = ctx->get_device_memory_usage();
  const std::uint64_t counter = RTSigFuel::device_memory_used();
  Calls calls = traced([&] { ASSERT_TRUE(launch_empty(*metered, *scripted).ok()); });
  EXPECT_EQ(only(calls, {"cuMemFreeAsync"}).size(), 3u);
  EXPECT_EQ(ctx->get_device_memory_usage(), usage);
  EXPECT_EQ(RTSigFuel::device_memory_used(), counter);
}

// The words go in the order verdict, scratch, fuel word, whether the step
// succeeds or reading the verdict back fails; the scripted kernel tells
// which address is which word.
TEST_F(FinalizeTest, ReleasesTheVerdictThenTheScratchThenTheFuelWord) {
  auto metered = ctx->fuel_check_stream();
  for (const bool copy_fails : {false, true}) {
    SCOPED_TRACE(copy_fails ? "the verdict's copy fails" : "the step succeeds");
    if (copy_fails) fail_call("cuMemcpyDtoHAsync_v2", 1, CUDA_ERROR_UNKNOWN);
    std::optional<bool> launched;
    const std::vector<std::uint64_t> released =
        released_while([&] { launched = launch_empty(*metered, *scripted).ok(); });
    clear_faults();
    EXPECT_EQ(launched, !copy_fails);
    const std::vector<std::uint64_t> words{read_global(*scripted, "verdict_word_address"),
                                           read_global(*scripted, "scratch_word_address"),
                                           read_global(*scripted, "fuel_word_address")};
    EXPECT_NE(words[0], words[1]);
    EXPECT_NE(words[1], words[2]);
    EXPECT_EQ(released, words);
    ASSERT_TRUE(metered->synchronize().ok());
  }
}

// The host's own "finalize_kernel": device-side total against a budget.
TEST_F(FinalizeTest, TheHostModulesKernelComparesTheDeviceTotalWithItsBudget) {
  auto host = load(host_kernels_path());
  EXPECT_EQ(read_global(*host, "device_fuel_budget"), ~0ull);
  auto finalize = host->load_function("finalize_kernel");
  ASSERT_TRUE(finalize.ok());
  auto metered = ctx->fuel_check_stream();
  auto no_fuel = metered->alloc_zeros<std::uint64_t>(1);
  auto scratch = metered->alloc_zeros<std::uint64_t>(1);
  auto verdict = metered->alloc_zeros<std::uint64_t>(1);
  ASSERT_TRUE(no_fuel.ok() && scratch.ok() && verdict.ok());
  auto launch = [&] {
    // The launched kernel itself adds its zero fuel word; the step adds the charges.
    return metered->launch_builder(finalize.value())
        .arg_mut(no_fuel.value())
        .arg_mut(scratch.value())
        .arg_mut(verdict.value())
        .launch(LaunchConfig{});
  };
  RTSigFuel::add_fuel_used(1'000'000'000);
  ASSERT_TRUE(launch().ok());  // no budget by default
  write_global(*host, "device_fuel_total", 0);
  write_global(*host, "device_fuel_budget", 100);
  RTSigFuel::add_fuel_used(60);
  ASSERT_TRUE(launch().ok());
  EXPECT_EQ(read_global(*host, "device_fuel_total"), 60u);
  RTSigFuel::add_fuel_used(40);
  ASSERT_TRUE(launch().ok());  // exactly at the budget
  RTSigFuel::add_fuel_used(1);
  auto over = launch();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), VORN_ERROR_OUT_OF_FUEL);
}

}  // namespace
}  // namespace vorn::gpu::testing
