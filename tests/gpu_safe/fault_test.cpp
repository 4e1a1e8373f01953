// Fault injection: every driver call that a buffer operation, a stream's fork
// or join, a launch (timed or not) or the finalize step makes fails in turn;
// the failure comes back (returned, or pending in the context where the
// operation cannot return it) and nothing the operation made is left behind.
#include <cstdint>
#include <map>
#include <optional>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

constexpr CUresult kInjected = CUDA_ERROR_ECC_UNCORRECTABLE;

// Releasing calls whose failure leaves their driver object alive, by kind.
const std::map<std::string, std::string> kReleasedKind = {
    {"cuMemFreeAsync", "allocations"}, {"cuEventDestroy_v2", "events"}, {"cuStreamDestroy_v2", "streams"}};

struct Scene {
  Shared<CudaContext> ctx;
  Shared<CudaStream> stream;  // where the operation runs
  Shared<CudaModule> module;
  std::optional<CudaSlice<std::uint32_t>> input;  // made before the operation
};

struct FaultCase {
  const char* name;
  bool multi_stream;
  bool metered;
  const char* module;  // "plain" or "scripted"
  std::function<DriverResult<void>(Scene&)> operation;
};

DriverResult<void> launch_fill(Scene& s) {
  auto fill = s.module->load_function("fill_u32");
  if (!fill.ok()) return fail(std::move(fill).error());
  const std::uint32_t value = 3, n = 16;
  VORN_TRY(s.stream->launch_builder(fill.value()).arg_mut(*s.input).arg(value).arg(n).launch(LaunchConfig{}));
  return {};
}

DriverResult<void> launch_empty(Scene& s) {
  auto empty = s.module->load_function("empty_kernel");
  if (!empty.ok()) return fail(std::move(empty).error());
  VORN_TRY(s.stream->launch_builder(empty.value()).launch(LaunchConfig{}));
  return {};
}

DriverResult<void> launch_timed(Scene& s) {
  auto empty = s.module->load_function("empty_kernel");
  if (!empty.ok()) return fail(std::move(empty).error());
  VORN_TRY_ASSIGN(
      TimingEvents events,
      s.stream->launch_builder(empty.value()).record_kernel_launch(CU_EVENT_DEFAULT).launch(LaunchConfig{}));
  if (!events) return fail(DriverError(CUDA_ERROR_UNKNOWN));  // a timed launch must give its events
  return {};
}

class FaultInjectionTest : public GpuTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  Scene make_scene() {
    const FaultCase& c = GetParam();
    Scene s{ctx, c.metered ? ctx->fuel_check_stream() : ctx->default_stream(), {}, {}};
    s.module = load(std::string(c.module) == "plain" ? test_kernels_path() : scripted_finalize_path());
    auto input = s.stream->alloc_zeros<std::uint32_t>(16);
    EXPECT_TRUE(input.ok());
    if (input.ok()) s.input.emplace(std::move(input).value());
    EXPECT_TRUE(ctx->synchronize().ok());
    return s;
  }
};

TEST_P(FaultInjectionTest, EveryCallFailsInTurnAndNothingLeaks) {
  const FaultCase& c = GetParam();
  std::optional<DriverResult<Shared<CudaStream>>> extra;
  if (c.multi_stream) extra.emplace(ctx->new_stream());
  ctx->enable_memory_tracking(0);

  Scene scene = make_scene();
  const LiveCounts baseline = live_counts();
  const std::uint64_t usage = ctx->get_device_memory_usage();
  const std::uint64_t streams = ctx->stream_count();
  std::vector<std::string> calls = traced([&] { ASSERT_TRUE(c.operation(scene).ok()); });
  ASSERT_FALSE(calls.empty());
  ASSERT_TRUE(ctx->synchronize().ok());
  ASSERT_EQ(live_counts(), baseline);

  std::map<std::string, unsigned> seen;
  LiveCounts expected = baseline;  // grows by each object whose release was made to fail
  // Where the finalize step looks its kernel up (the second lookup): from the
  // next call on, the step has taken the layer's fuel, for good.
  std::optional<size_t> finalize_lookup;
  for (size_t i = 0, lookups = 0; i < calls.size(); ++i)
    if (calls[i] == "cuModuleGetFunction" && ++lookups == 2) finalize_lookup = i;
  for (size_t position = 0; position < calls.size(); ++position) {
    const std::string& call = calls[position];
    const unsigned nth = ++seen[call];
    SCOPED_TRACE(call + " #" + std::to_string(nth));
    RTSigFuel::add_fuel_used(1);
    fail_call(call, nth, kInjected);
    auto outcome = c.operation(scene);
    clear_faults();
    auto pending = ctx->check_err();
    const bool finalize_lookup_failed = call == "cuModuleGetFunction" && nth == 2;
    if (finalize_lookup_failed) {
      // A module whose finalize kernel cannot be found is simply unmetered.
      EXPECT_TRUE(outcome.ok());
      EXPECT_TRUE(pending.ok());
      EXPECT_EQ(RTSigFuel::take_fuel_used(), 1);
    } else if (outcome.ok()) {
      ASSERT_FALSE(pending.ok()) << "the failure vanished";
      EXPECT_EQ(pending.error().code(), kInjected);
    } else {
      EXPECT_EQ(outcome.error().code(), kInjected);
    }
    const std::int64_t left = RTSigFuel::take_fuel_used();
    if (!finalize_lookup_failed && finalize_lookup && position > *finalize_lookup)
      EXPECT_EQ(left, 0) << "the fuel the step took came back to the counter";
    else EXPECT_LE(left, 1);
    ASSERT_TRUE(ctx->synchronize().ok());
    if (auto released = kReleasedKind.find(call); released != kReleasedKind.end()) ++expected[released->second];
    EXPECT_EQ(live_counts(), expected);
    EXPECT_EQ(ctx->get_device_memory_usage(), usage);
    EXPECT_EQ(ctx->stream_count(), streams);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjectionTest,
                         ::testing::Values(FaultCase{"alloc_zeros", false, false, "plain",
                                                     [](Scene& s) -> DriverResult<void> {
                                                       VORN_TRY(s.stream->alloc_zeros<float>(64));
                                                       return {};
                                                     }},
                                           FaultCase{"alloc_zeros_multi_stream", true, false, "plain",
                                                     [](Scene& s) -> DriverResult<void> {
                                                       VORN_TRY(s.stream->alloc_zeros<float>(64));
                                                       return {};
                                                     }},
                                           FaultCase{"memcpy_stod", true, false, "plain",
                                                     [](Scene& s) -> DriverResult<void> {
                                                       const std::vector<std::uint64_t> host = {4, 5, 6};
                                                       VORN_TRY(s.stream->memcpy_stod(host));
                                                       return {};
                                                     }},
                                           FaultCase{"memcpy_dtov", true, false, "plain",
                                                     [](Scene& s) -> DriverResult<void> {
                                                       VORN_TRY(s.stream->memcpy_dtov(*s.input));
                                                       return {};
                                                     }},
                                           FaultCase{"launch", true, false, "plain", launch_fill},
                                           FaultCase{"timed_launch", false, false, "plain", launch_timed},
                                           FaultCase{"fork", false, false, "plain",
                                                     [](Scene& s) -> DriverResult<void> {
                                                       VORN_TRY(s.stream->fork());
                                                       return {};
                                                     }},
                                           FaultCase{"join", true, false, "plain",
                                                     [](Scene& s) -> DriverResult<void> {
                                                       return s.stream->join(*s.ctx->default_stream());
                                                     }},
                                           FaultCase{"launch_with_finalize", false, true, "scripted", launch_empty},
                                           FaultCase{"launch_with_finalize_multi_stream", true, true, "scripted",
                                                     launch_empty}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gpu::testing
