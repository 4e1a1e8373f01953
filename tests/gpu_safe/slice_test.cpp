// Device buffers: transfers, the access discipline, accounting and the budget.
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using Calls = std::vector<std::string>;
using SliceTest = GpuTest;

// Runs the same round trip for elements of 1, 4 and 8 bytes, so a size counted in elements where
// bytes are meant would show.
template <class T>
class TypedSliceTest : public GpuTest {};
using ElementTypes = ::testing::Types<std::uint8_t, float, std::uint64_t>;
TYPED_TEST_SUITE(TypedSliceTest, ElementTypes);

TYPED_TEST(TypedSliceTest, CopiesRoundTripAndZerosAreZero) {
  // The base class depends on the type parameter, so ctx is found only through this->, and
  // alloc_zeros below needs the template keyword.
  auto stream = this->ctx->default_stream();
  std::vector<TypeParam> host(37);
  // Values run from 1 to 36 * 3 + 1 = 109. They fit in a byte, are exact as floats, and none is
  // zero, so memory that was merely cleared cannot pass for a copy.
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<TypeParam>(i * 3 + 1);
  auto device = stream->memcpy_stod(host);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device.value().len(), host.size());
  auto back = stream->memcpy_dtov(device.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), host);

  auto zeros = stream->template alloc_zeros<TypeParam>(19);
  ASSERT_TRUE(zeros.ok());
  auto zeros_back = stream->memcpy_dtov(zeros.value());
  ASSERT_TRUE(zeros_back.ok());
  EXPECT_EQ(zeros_back.value(), std::vector<TypeParam>(19, TypeParam{}));
}

// Asks the driver directly what a zero-byte allocation gives, then requires the layer to give the
// same answer. An empty buffer must not be treated as a special case that skips the driver.
TEST_F(SliceTest, EmptyBuffersGetTheDriversAnswer) {
  auto stream = ctx->default_stream();
  ctx->enable_memory_tracking(0);
  // The direct sys calls below work on the calling thread's current context, so it has to be bound
  // first.
  ASSERT_TRUE(ctx->bind_to_thread().ok());
  CUdeviceptr probe = 0;
  // Probes the allocator the layer itself would use, which depends on whether the context has
  // memory pools.
  const CUresult driver_answer =
      ctx->memory_pools() ? sys::cuMemAllocAsync(&probe, 0, nullptr) : sys::cuMemAlloc_v2(&probe, 0);
  if (driver_answer == CUDA_SUCCESS) ASSERT_EQ(sys::cuMemFreeAsync(probe, nullptr), CUDA_SUCCESS);

  std::optional<DriverResult<CudaSlice<float>>> empty;
  Calls calls = traced([&] { empty.emplace(stream->alloc<float>(0)); });
  // Exactly one allocation call, by either function, shows that the request reached the driver.
  EXPECT_EQ(only(calls, {"cuMemAllocAsync", "cuMemAlloc_v2"}).size(), 1u);
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  if (driver_answer != CUDA_SUCCESS) {
    ASSERT_FALSE(empty->ok());
    EXPECT_EQ(empty->error().code(), driver_answer);
    // Without a buffer there is nothing to copy back.
    return;
  }
  ASSERT_TRUE(empty->ok());
  Calls copy = traced([&] {
    auto back = stream->memcpy_dtov(empty->value());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.value().empty());
  });
  // A copy of zero bytes is still passed to the driver.
  EXPECT_EQ(only(copy, {"cuMemcpyDtoHAsync_v2"}), Calls{"cuMemcpyDtoHAsync_v2"});
}

TEST_F(SliceTest, ByteSizesBeyondSixtyFourBitsAreRejectedBeforeAnyDriverCall) {
  auto stream = ctx->default_stream();
  ctx->enable_memory_tracking(0);
  // The limit divided by 8, plus one, is 2^61 elements. Times 8 bytes that is 2^64, which wraps to
  // 0 in 64 bits, so an unchecked product would ask for an empty buffer and might succeed.
  const std::uint64_t too_many = std::numeric_limits<std::uint64_t>::max() / sizeof(std::uint64_t) + 1;
  std::optional<DriverResult<CudaSlice<std::uint64_t>>> made;
  Calls calls = traced([&] { made.emplace(stream->alloc_zeros<std::uint64_t>(too_many)); });
  ASSERT_FALSE(made->ok());
  EXPECT_EQ(made->error().code(), CUDA_ERROR_INVALID_VALUE);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
}

// Each list holds the watched driver calls in exact order, so a wait moved behind a record or a
// free fails the row.
struct AccessCase {
  const char* name;
  bool multi_stream;
  bool event_tracking;
  Calls transfer_to_device;  // memcpy_stod and alloc_zeros (writes)
  Calls transfer_to_host;    // memcpy_dtov (a read)
  Calls release;
};

class AccessDisciplineTest : public GpuTest, public ::testing::WithParamInterface<AccessCase> {};

// Traces four steps on one stream: copy in, zeroed allocation, copy out and release. Both ways of
// filling a buffer count as writes and share one expected list.
TEST_P(AccessDisciplineTest, WaitsAndRecordsFollowTheModeAndTheAccess) {
  const AccessCase& c = GetParam();
  if (!c.event_tracking) ctx->disable_event_tracking();
  std::optional<DriverResult<Shared<CudaStream>>> extra;
  if (c.multi_stream) {
    extra.emplace(ctx->new_stream());
    ASSERT_TRUE(extra->ok());
  }
  auto stream = ctx->default_stream();
  const std::vector<std::string> watched = {"cuStreamWaitEvent", "cuEventRecord", "cuMemFreeAsync",
                                            "cuEventDestroy_v2"};
  const std::vector<float> host(8, 2.5f);

  std::optional<DriverResult<CudaSlice<float>>> copied, zeroed;
  EXPECT_EQ(only(traced([&] { copied.emplace(stream->memcpy_stod(host)); }), watched), c.transfer_to_device);
  EXPECT_EQ(only(traced([&] { zeroed.emplace(stream->alloc_zeros<float>(8)); }), watched), c.transfer_to_device);
  ASSERT_TRUE(copied->ok() && zeroed->ok());
  EXPECT_EQ(copied->value().read_event().has_value(), c.event_tracking);
  EXPECT_EQ(copied->value().write_event().has_value(), c.event_tracking);

  // The ASSERT inside the lambda leaves only the lambda; the trace is still compared afterwards.
  EXPECT_EQ(only(traced([&] { ASSERT_TRUE(stream->memcpy_dtov(copied->value()).ok()); }), watched), c.transfer_to_host);
  EXPECT_EQ(only(traced([&] { copied.reset(); }), watched), c.release);
}

// A write waits for the buffer's read event and write event, then records one event. A read needs
// just one wait, for the last write.
const Calls kWriteWaits = {"cuStreamWaitEvent", "cuStreamWaitEvent", "cuEventRecord"};
// The free is queued on a stream, so it first waits for both events, and these are destroyed only
// after it. This holds even with a single stream, where transfers make no waits.
const Calls kReleaseWithEvents = {"cuStreamWaitEvent", "cuStreamWaitEvent", "cuMemFreeAsync", "cuEventDestroy_v2",
                                  "cuEventDestroy_v2"};

INSTANTIATE_TEST_SUITE_P(
    Modes, AccessDisciplineTest,
    ::testing::Values(
        AccessCase{"single_stream", false, true, {"cuEventRecord"}, {"cuEventRecord"}, kReleaseWithEvents},
        AccessCase{"multi_stream", true, true, kWriteWaits, {"cuStreamWaitEvent", "cuEventRecord"}, kReleaseWithEvents},
        AccessCase{"single_stream_untracked", false, false, {}, {}, {"cuMemFreeAsync"}},
        AccessCase{"multi_stream_untracked", true, false, {}, {}, {"cuMemFreeAsync"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither stream is synchronized by hand. The reader gets complete data because its copy waits for
// the write event recorded on the writer's stream.
TEST_F(SliceTest, CopiesMayRunOnAnotherStreamThanTheBuffers) {
  auto writer = ctx->new_stream();
  auto reader = ctx->new_stream();
  ASSERT_TRUE(writer.ok() && reader.ok());
  const std::vector<std::uint64_t> host = {1, 2, 3, 5, 8};
  auto device = writer.value()->memcpy_stod(host);
  ASSERT_TRUE(device.ok());
  auto back = reader.value()->memcpy_dtov(device.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), host);
}

struct AccountingCase {
  const char* name;
  bool tracking;
  std::uint64_t limit;
  // 1000 floats of 4 bytes are 4000 bytes; with tracking off the change is 0.
  std::int64_t usage_change;  // while 1000 floats are held
};

class AccountingTest : public GpuTest, public ::testing::WithParamInterface<AccountingCase> {};

TEST_P(AccountingTest, UsageAndTheLayerCounterMoveTogetherOnlyWhileTracking) {
  const AccountingCase& c = GetParam();
  if (c.tracking) ctx->enable_memory_tracking(c.limit);
  auto stream = ctx->default_stream();
  // The layer counter is not tied to this context, so it is compared with its value at the start.
  // The context's own usage starts at 0 and is checked directly.
  const std::uint64_t counter_before = RTSigFuel::device_memory_used();
  {
    auto held = stream->alloc<float>(1000);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(ctx->get_device_memory_usage(), static_cast<std::uint64_t>(c.usage_change));
    EXPECT_EQ(RTSigFuel::device_memory_used() - counter_before, static_cast<std::uint64_t>(c.usage_change));
  }
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), counter_before);
}

INSTANTIATE_TEST_SUITE_P(Settings, AccountingTest,
                         ::testing::Values(AccountingCase{"off", false, 0, 0},
                                           AccountingCase{"no_budget", true, 0, 4000},
                                           AccountingCase{"budget", true, 1 << 20, 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Buffers made before tracking began were never counted, yet releasing them still subtracts their
// size. The subtraction stops at zero, as an unsigned usage would otherwise wrap to a huge value.
TEST_F(SliceTest, ABufferFromBeforeTrackingReducesOnlyANonzeroUsage) {
  auto stream = ctx->default_stream();
  auto early_a = stream->alloc<std::uint8_t>(100);
  auto early_b = stream->alloc<std::uint8_t>(100);
  ASSERT_TRUE(early_a.ok() && early_b.ok());
  ctx->enable_memory_tracking(0);
  const std::uint64_t counter_before = RTSigFuel::device_memory_used();

  // Usage 0: nothing is subtracted.
  early_a.value() = std::move(early_b.value());
  // The move assignment released early_a's old 100 bytes, while early_b's buffer lives on in
  // early_a.
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), counter_before);

  // Usage 40: the uncounted 100 bytes take it down to 0, not below.
  auto late = stream->alloc<std::uint8_t>(40);
  ASSERT_TRUE(late.ok());
  // Replacing the result with an error destroys the buffer it held. Usage goes from 40 to 0, and
  // the layer counter drops by the same 40, not by 100, so it is back at its starting value.
  early_a = fail(DriverError(CUDA_ERROR_UNKNOWN));
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), counter_before);
}

// The allocation hands out the recorded error and clears it, so the second attempt at the end
// succeeds.
TEST_F(SliceTest, APendingErrorIsReturnedBeforeDeviceMemoryIsTaken) {
  auto stream = ctx->default_stream();
  ctx->record_err(CUDA_ERROR_LAUNCH_FAILED);
  std::optional<DriverResult<CudaSlice<float>>> made;
  Calls calls = traced([&] { made.emplace(stream->alloc_zeros<float>(4)); });
  ASSERT_FALSE(made->ok());
  EXPECT_EQ(made->error().code(), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(only(calls, {"cuMemAllocAsync", "cuMemAlloc_v2"}), Calls{});
  EXPECT_TRUE(stream->alloc_zeros<float>(4).ok());
}

// Unlike an allocation, a copy to the host neither fails on a recorded error nor consumes it.
TEST_F(SliceTest, CopyingBackLeavesAPendingErrorInPlace) {
  auto stream = ctx->default_stream();
  auto device = stream->alloc_zeros<float>(4);
  ASSERT_TRUE(device.ok());
  ctx->record_err(CUDA_ERROR_LAUNCH_FAILED);
  auto back = stream->memcpy_dtov(device.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<float>(4, 0.0f));
  auto pending = ctx->check_err();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), CUDA_ERROR_LAUNCH_FAILED);
}

// 600 + 400 equals the limit of 1000; only going past it is refused.
TEST_F(SliceTest, ABudgetReachedExactlyIsAllowed) {
  ctx->enable_memory_tracking(1000);
  auto stream = ctx->default_stream();
  auto most = stream->alloc<std::uint8_t>(600);
  auto rest = stream->alloc<std::uint8_t>(400);
  ASSERT_TRUE(most.ok() && rest.ok());
  EXPECT_EQ(ctx->get_device_memory_usage(), 1000u);
}

// Any driver call would fail, so reaching the driver shows as status 3.
[[noreturn]] void allocate_past_the_budget() {
  // Each outcome has its own exit status: 4 for no context, 5 if filling the budget fails, 6 if
  // the extra byte is granted. None is 82, so that status must come from inside the last
  // allocation.
  auto ctx = CudaContext::create(0);
  if (!ctx.ok()) _exit(4);
  ctx.value()->enable_memory_tracking(1000);
  auto stream = ctx.value()->default_stream();
  auto most = stream->alloc<std::uint8_t>(1000);
  if (!most.ok()) _exit(5);
  // Armed after the budget is filled, so the first allocation is not affected.
  for (const char* call : {"cuCtxGetCurrent", "cuCtxSetCurrent", "cuMemAllocAsync", "cuMemAlloc_v2"}) {
    fail_call(call, 1, CUDA_ERROR_UNKNOWN);
  }
  auto one_more = stream->alloc<std::uint8_t>(1);
  _exit(one_more.ok() ? 6 : 3);
}

TEST(SliceBudgetDeathTest, OneByteMoreEndsTheProcessSilentlyBeforeTheDriverIsAsked) {
  // This style runs the child from a fresh start of the test binary instead of continuing from a
  // bare fork. The pattern below also requires that the child prints nothing to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(allocate_past_the_budget(), ::testing::ExitedWithCode(82), "^$");
}

}  // namespace
}  // namespace vorn::gpu::testing
