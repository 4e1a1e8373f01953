// Contexts, streams and events: driver call sequences, identity checks, the
// pending-error slot and the tracking switches.
#include <optional>
#include <utility>

#include "gpu/driver/safe/core/cuda_event.h"
#include "gpu/driver/safe/core/sync_on_drop.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using ContextTest = GpuTest;
using Calls = std::vector<std::string>;

// Checks the context against the driver's own answers, then the switches a new context starts
// with.
TEST_F(ContextTest, ReportsTheDeviceItWasMadeFor) {
  auto count = CudaContext::device_count();
  ASSERT_TRUE(count.ok());
  EXPECT_GE(count.value(), 1);
  auto name = ctx->name();
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(name.value().empty());
  EXPECT_TRUE(ctx->uuid().ok());
  auto pools = ctx->attribute(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED);
  ASSERT_TRUE(pools.ok());
  // The attribute comes back as a number and memory_pools() as a flag, so the number is turned
  // into a bool first; a positive value means supported.
  EXPECT_EQ(ctx->memory_pools(), pools.value() > 0);
  // Defaults that other tests here lean on: event tracking is on, memory tracking is off, and a
  // context without extra streams is not in multi-stream mode.
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  EXPECT_TRUE(ctx->is_event_tracking());
  EXPECT_FALSE(ctx->is_memory_tracking());
}

// Two create calls give two separate records, so identity cannot rest on the record's address. The
// proof is practical: an event made through one record is accepted by a stream of the other, where
// a real mismatch would answer CUDA_ERROR_INVALID_CONTEXT.
TEST_F(ContextTest, ASecondContextOfTheSameDeviceIsTheSameContext) {
  auto other = CudaContext::create(0);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(ctx->same_context(*other.value()));
  auto event = other.value()->new_event();
  ASSERT_TRUE(event.ok());
  EXPECT_TRUE(ctx->default_stream()->wait(event.value()).ok());
}

TEST_F(ContextTest, AnOrdinalBeyondTheDriversRangeNamesNoDevice) {
  // 2^32 would wrap to device 0 if it were narrowed to the driver's int.
  std::optional<DriverResult<Shared<CudaContext>>> wrapped, absent;
  // The result is produced inside the traced lambda, so an empty optional outside gives it a place
  // to land and still be read afterwards.
  Calls calls = traced([&] { wrapped.emplace(CudaContext::create(std::uint64_t{1} << 32)); });
  ASSERT_FALSE(wrapped->ok());
  EXPECT_EQ(wrapped->error().code(), CUDA_ERROR_INVALID_DEVICE);
  // The refusal must come before the driver is asked: neither a device lookup nor a retain may
  // appear in the trace.
  EXPECT_EQ(only(calls, {"cuDeviceGet", "cuDevicePrimaryCtxRetain"}), Calls{});
  auto count = CudaContext::device_count();
  ASSERT_TRUE(count.ok());
  // Ordinals start at zero, so the count itself is the first one past the end. With 2 devices, 0
  // and 1 exist and 2 must be refused.
  absent.emplace(CudaContext::create(static_cast<std::uint64_t>(count.value())));
  ASSERT_FALSE(absent->ok());
  EXPECT_EQ(absent->error().code(), CUDA_ERROR_INVALID_DEVICE);
}

// One creation step to break, with the watched calls that creation must then make.
struct FailedCreation {
  const char* name;  // the failing call
  // Exact order, with the failing call listed too, since the trace records a call that was made to
  // fail.
  Calls expected;
};

class ContextCreationTest : public GpuTest, public ::testing::WithParamInterface<FailedCreation> {};

// Whichever step fails after the retain, the primary context is released.
TEST_P(ContextCreationTest, FailureAfterTheRetainReleasesThePrimaryContext) {
  const FailedCreation& c = GetParam();
  // The 1 selects the first such call from this point on, so calls the fixture has already made do
  // not use up the fault.
  fail_call(c.name, 1, CUDA_ERROR_UNKNOWN);
  std::optional<DriverResult<Shared<CudaContext>>> created;
  Calls calls = traced([&] { created.emplace(CudaContext::create(0)); });
  ASSERT_FALSE(created->ok());
  EXPECT_EQ(created->error().code(), CUDA_ERROR_UNKNOWN);
  // The filtered trace keeps its order and is compared whole, so a missing release, a second
  // release or a release before the failing step each breaks the test.
  EXPECT_EQ(only(calls, {"cuDevicePrimaryCtxRetain", "cuDeviceGetAttribute", "cuCtxGetCurrent",
                         "cuDevicePrimaryCtxRelease_v2"}),
            c.expected);
}

// An attribute failure goes straight to the release. In the second case cuCtxGetCurrent shows up
// twice: the first call takes the injected failure, and the second, which the fault no longer
// touches, comes just before the release.
INSTANTIATE_TEST_SUITE_P(Steps, ContextCreationTest,
                         ::testing::Values(FailedCreation{"cuDeviceGetAttribute",
                                                          {"cuDevicePrimaryCtxRetain", "cuDeviceGetAttribute",
                                                           "cuDevicePrimaryCtxRelease_v2"}},
                                           FailedCreation{
                                               "cuCtxGetCurrent",
                                               {"cuDevicePrimaryCtxRetain", "cuDeviceGetAttribute", "cuCtxGetCurrent",
                                                "cuCtxGetCurrent", "cuDevicePrimaryCtxRelease_v2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pairs the tracking switch with whether the first extra stream must synchronize the whole
// context.
struct StreamCase {
  const char* name;
  bool event_tracking;
  bool first_stream_synchronizes;
};

class NewStreamTest : public GpuTest, public ::testing::WithParamInterface<StreamCase> {};

// Going from one stream to several is the moment that may need a context-wide synchronize. Later
// streams find the context already in multi-stream mode and must not pay for it again.
TEST_P(NewStreamTest, OnlyTheFirstExtraStreamWithEventTrackingSynchronizesTheContext) {
  // Has to happen before the first stream is made, because that creation is where the switch is
  // observed.
  if (!GetParam().event_tracking) ctx->disable_event_tracking();
  // The order matters: the synchronize comes before the new stream exists, so earlier work is
  // finished before anything can run on it.
  const Calls sync_then_create = {"cuCtxSynchronize", "cuStreamCreate"};
  const Calls create_only = {"cuStreamCreate"};
  const std::vector<std::string> watched = {"cuCtxSynchronize", "cuStreamCreate"};

  // Starts as a failure, so if the lambda never assigned a result, the ok() check below would
  // catch it.
  DriverResult<Shared<CudaStream>> first = fail(DriverError(CUDA_ERROR_UNKNOWN));
  EXPECT_EQ(only(traced([&] { first = ctx->new_stream(); }), watched),
            GetParam().first_stream_synchronizes ? sync_then_create : create_only);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ctx->stream_count(), 1u);

  DriverResult<Shared<CudaStream>> second = fail(DriverError(CUDA_ERROR_UNKNOWN));
  EXPECT_EQ(only(traced([&] { second = ctx->new_stream(); }), watched), create_only);
  ASSERT_TRUE(second.ok());

  // A fork also goes through an event to join its parent, but the watch list leaves event calls
  // out, so just the creation is compared here.
  DriverResult<Shared<CudaStream>> forked = fail(DriverError(CUDA_ERROR_UNKNOWN));
  EXPECT_EQ(only(traced([&] { forked = first.value()->fork(); }), watched), create_only);
  ASSERT_TRUE(forked.ok());
  // Three extra streams are alive: first, second and forked. The parent was not metered, and the
  // fork is not metered either.
  EXPECT_EQ(ctx->stream_count(), 3u);
  EXPECT_FALSE(forked.value()->fuel_check());

  // The count follows the lifetime of the streams. Dropping the three handles brings 3 back to 0,
  // and at 0 the context leaves multi-stream mode.
  first.value().reset();
  second.value().reset();
  forked.value().reset();
  EXPECT_EQ(ctx->stream_count(), 0u);
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
}

INSTANTIATE_TEST_SUITE_P(Tracking, NewStreamTest,
                         ::testing::Values(StreamCase{"event_tracking", true, true},
                                           StreamCase{"no_event_tracking", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Event tracking is on by default, so new_stream would synchronize the context here. A fork does
// not, because it orders the new stream after its parent with an event instead.
TEST_F(ContextTest, ForkFromAContextWithoutExtraStreamsNeverSynchronizes) {
  auto parent = ctx->default_stream();
  DriverResult<Shared<CudaStream>> forked = fail(DriverError(CUDA_ERROR_UNKNOWN));
  Calls calls = traced([&] { forked = parent->fork(); });
  ASSERT_TRUE(forked.ok());
  // The new stream joins its parent through a short-lived event.
  EXPECT_EQ(only(calls, {"cuCtxSynchronize", "cuStreamCreate", "cuEventCreate", "cuEventRecord", "cuStreamWaitEvent",
                         "cuEventDestroy_v2"}),
            (Calls{"cuStreamCreate", "cuEventCreate", "cuEventRecord", "cuStreamWaitEvent", "cuEventDestroy_v2"}));
  // One extra stream is enough to switch the mode.
  EXPECT_TRUE(ctx->is_in_multi_stream_mode());
}

// Both ways of making a stream must leave the count at 0 on failure. A count stuck above 0 would
// keep the context in multi-stream mode with no extra stream alive.
TEST_F(ContextTest, AFailedStreamCreationLeavesNoStreamCounted) {
  fail_call("cuStreamCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
  auto made = ctx->new_stream();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code(), CUDA_ERROR_OUT_OF_MEMORY);
  // Armed again because the previous fault was spent on new_stream.
  fail_call("cuStreamCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
  auto forked = ctx->default_stream()->fork();
  ASSERT_FALSE(forked.ok());
  EXPECT_EQ(ctx->stream_count(), 0u);
}

// Holds a pointer to the CudaContext member that makes the stream, so both makers share one test
// body.
struct LegacyStreamCase {
  const char* name;
  Shared<CudaStream> (CudaContext::*make)();
  bool fuel_check;
};

class LegacyStreamTest : public GpuTest, public ::testing::WithParamInterface<LegacyStreamCase> {};

// These streams wrap the driver's own default stream, which is not theirs to create, count or
// destroy. They differ from each other in the fuel_check flag.
TEST_P(LegacyStreamTest, TouchesNoCounterAndDestroysNoDriverStream) {
  Shared<CudaStream> stream;
  Calls made = traced([&] { stream = (ctx.get()->*GetParam().make)(); });
  EXPECT_TRUE(made.empty());
  // In CUDA a null stream handle names the default stream of the current context.
  EXPECT_EQ(stream->handle(), nullptr);
  EXPECT_EQ(stream->fuel_check(), GetParam().fuel_check);
  EXPECT_EQ(ctx->stream_count(), 0u);
  Calls dropped = traced([&] { stream.reset(); });
  // Just the destroy call is ruled out on the drop; other driver calls are not compared.
  EXPECT_EQ(only(dropped, {"cuStreamDestroy_v2"}), Calls{});
  EXPECT_EQ(ctx->stream_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Makers, LegacyStreamTest,
                         ::testing::Values(LegacyStreamCase{"default", &CudaContext::default_stream, false},
                                           LegacyStreamCase{"metered", &CudaContext::fuel_check_stream, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that differs from the fixture's context by its ordinal. Its null
// handle keeps its teardown from releasing any primary context.
Shared<CudaContext> foreign_context(const CudaContext& real) {
  return Shared<CudaContext>::make(nullptr, real.ordinal() + 7, real.device(), real.memory_pools());
}

// Tries four mismatches between an object of the fixture's context and one of a foreign record.
// Each must be caught by comparing records before the driver is involved.
TEST_F(ContextTest, RecordsOfDifferentContextsAnswerInvalidContextWithoutADriverCall) {
  auto foreign = foreign_context(*ctx);
  auto foreign_stream = Shared<CudaStream>::make(foreign, nullptr, false);
  auto own_stream = ctx->default_stream();
  // Created with timing enabled, so elapsed_ms cannot fail merely because the events carry no
  // timing.
  auto own = ctx->new_event(CU_EVENT_DEFAULT);
  auto borrowed = ctx->new_event(CU_EVENT_DEFAULT);
  ASSERT_TRUE(own.ok() && borrowed.ok());
  // Pretend `borrowed` belongs to the foreign context for the checks.
  Shared<CudaContext> real = borrowed.value().context();
  // into_raw gives up the driver event, so the impostor now holds it under the wrong context. The
  // real context was copied beforehand because it is needed to undo this.
  CudaEvent impostor(foreign, std::move(borrowed.value()).into_raw());

  std::vector<CUresult> codes;
  // Success is stored as a code too, so a check that lets a mismatch through shows up at its own
  // position in the list.
  auto code_of = [&](const DriverResult<void>& r) { codes.push_back(r.ok() ? CUDA_SUCCESS : r.error().code()); };
  Calls calls = traced([&] {
    code_of(own_stream->wait(impostor));
    code_of(own.value().record(*foreign_stream));
    code_of(impostor.record(*own_stream));
    auto elapsed = own.value().elapsed_ms(impostor);
    codes.push_back(elapsed.ok() ? CUDA_SUCCESS : elapsed.error().code());
  });
  // Gives the driver event back to its real context before anything goes out of scope, so that it
  // is destroyed there and not through the foreign record.
  borrowed.value() = CudaEvent(std::move(real), std::move(impostor).into_raw());
  EXPECT_EQ(codes, std::vector<CUresult>(4, CUDA_ERROR_INVALID_CONTEXT));
  EXPECT_TRUE(calls.empty());
}

// drop_something makes one object and lets it die, so that failing_call runs during its teardown.
struct DeferredFailure {
  const char* name;
  const char* failing_call;
  // Receives the fixture as well as the context, because the module case needs the fixture's
  // loader.
  std::function<void(GpuTest&, Shared<CudaContext>&)> drop_something;
};

class DeferredErrorTest : public GpuTest, public ::testing::WithParamInterface<DeferredFailure> {
 public:
  // Public so that the parameter lambdas, which are not members of the class, can call it.
  Shared<CudaModule> load_test_kernels() { return load(test_kernels_path()); }
};

// A destructor has no way to return an error, so a failed teardown parks its code in the context.
// The next call that binds the context hands it out and empties the slot.
TEST_P(DeferredErrorTest, TeardownFailureIsReportedOnceByTheNextBindingCall) {
  fail_call(GetParam().failing_call, 1, CUDA_ERROR_LAUNCH_FAILED);
  // The stream, event and buffer lambdas hold their object as a temporary, so its teardown runs
  // before this call returns.
  GetParam().drop_something(*this, ctx);
  auto first = ctx->synchronize();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), CUDA_ERROR_LAUNCH_FAILED);
  // The second synchronize succeeds because the first one consumed the stored error.
  EXPECT_TRUE(ctx->synchronize().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Teardowns, DeferredErrorTest,
    ::testing::Values(DeferredFailure{"stream", "cuStreamDestroy_v2",
                                      [](GpuTest&, Shared<CudaContext>& c) { ASSERT_TRUE(c->new_stream().ok()); }},
                      DeferredFailure{"event", "cuEventDestroy_v2",
                                      [](GpuTest&, Shared<CudaContext>& c) { ASSERT_TRUE(c->new_event().ok()); }},
                      DeferredFailure{"buffer", "cuMemFreeAsync",
                                      [](GpuTest&, Shared<CudaContext>& c) {
                                        ASSERT_TRUE(c->default_stream()->alloc<float>(4).ok());
                                      }},
                      DeferredFailure{"module", "cuModuleUnload",
                                      [](GpuTest& t, Shared<CudaContext>&) {
                                        // The cast holds because these parameters are used with
                                        // DeferredErrorTest alone.
                                        static_cast<DeferredErrorTest&>(t).load_test_kernels().reset();
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// There is one slot and no queue: the second code replaces the first, name() reports it, and
// check_err() then finds nothing.
TEST_F(ContextTest, StoredErrorIsLaterOverwrittenAndReportedOnce) {
  ctx->record_err(CUDA_ERROR_INVALID_VALUE);
  ctx->record_err(CUDA_ERROR_NOT_READY);
  auto name = ctx->name();
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().code(), CUDA_ERROR_NOT_READY);
  EXPECT_TRUE(ctx->check_err().ok());
}

TEST_F(ContextTest, FlagSettersReportAPendingErrorBeforeSettingAnything) {
  ctx->record_err(CUDA_ERROR_NOT_READY);
  std::optional<DriverResult<void>> refused;
  // The refused call also consumes the pending error, which is why the same setter goes through on
  // the next attempt.
  Calls calls = traced([&] { refused.emplace(ctx->set_blocking_synchronize()); });
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().code(), CUDA_ERROR_NOT_READY);
  EXPECT_EQ(only(calls, {"cuCtxSetFlags"}), Calls{});

  EXPECT_EQ(only(traced([&] { EXPECT_TRUE(ctx->set_blocking_synchronize().ok()); }), {"cuCtxSetFlags"}),
            Calls{"cuCtxSetFlags"});
  // The driver's own answer comes back: no scheduling mode has the value 3.
  auto invalid = ctx->set_flags(3);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code(), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(ctx->get_host_memory_usage(), 0u);
}

// Leaving the flags out gives events without timing, while passing CU_EVENT_DEFAULT explicitly
// keeps it. Callers who want elapsed_ms must therefore ask for the flag on both events.
TEST_F(ContextTest, EventsWithoutFlagsHaveNoTiming) {
  auto stream = ctx->default_stream();
  auto start = stream->record_event();
  auto end = stream->record_event();
  ASSERT_TRUE(start.ok() && end.ok());
  auto elapsed = start.value().elapsed_ms(end.value());
  EXPECT_FALSE(elapsed.ok());

  auto timed_start = stream->record_event(CU_EVENT_DEFAULT);
  auto timed_end = stream->record_event(CU_EVENT_DEFAULT);
  ASSERT_TRUE(timed_start.ok() && timed_end.ok());
  auto timed = timed_start.value().elapsed_ms(timed_end.value());
  ASSERT_TRUE(timed.ok());
  EXPECT_GE(timed.value(), 0.0f);
  // No separate wait is needed: a time can be had only once both events have completed.
  EXPECT_TRUE(timed_end.value().is_complete());
}

// Polling an event that nothing was recorded into ends at once instead of waiting for work that
// never comes.
TEST_F(ContextTest, AnEventNeverRecordedIsComplete) {
  auto event = ctx->new_event();
  ASSERT_TRUE(event.ok());
  EXPECT_TRUE(event.value().is_complete());
}

// The limit is set by the first call: 4096 stays although 1 is passed later, so later callers
// cannot tighten or loosen it.
TEST_F(ContextTest, TheFirstMemoryLimitStaysInForce) {
  ctx->enable_memory_tracking(4096);
  ctx->enable_memory_tracking(1);
  EXPECT_TRUE(ctx->is_memory_tracking());
  EXPECT_EQ(ctx->memory_limit(), 4096u);
}

TEST_F(ContextTest, EventTrackingSwitchesBothWays) {
  ctx->disable_event_tracking();
  EXPECT_FALSE(ctx->is_event_tracking());
  ctx->enable_event_tracking();
  EXPECT_TRUE(ctx->is_event_tracking());
}

// The event is recorded on a, the stream passed in, and b then waits on it. It can be destroyed
// right after the wait is queued, since the driver keeps that dependency itself.
TEST_F(ContextTest, JoinMakesAStreamWaitForAnother) {
  auto a = ctx->new_stream();
  auto b = ctx->new_stream();
  ASSERT_TRUE(a.ok() && b.ok());
  Calls calls = traced([&] { ASSERT_TRUE(b.value()->join(*a.value()).ok()); });
  EXPECT_EQ(only(calls, {"cuEventCreate", "cuEventRecord", "cuStreamWaitEvent", "cuEventDestroy_v2"}),
            (Calls{"cuEventCreate", "cuEventRecord", "cuStreamWaitEvent", "cuEventDestroy_v2"}));
}

// One form of the guard, with or without its target, and the call it must make when it goes out of
// scope.
struct GuardCase {
  const char* name;
  bool synchronize_form;
  bool target_present;          // the event (record form) or the stream (synchronize form)
  const char* scope_exit_call;  // nullptr: the guard calls nothing
};

class SyncOnDropTest : public GpuTest, public ::testing::WithParamInterface<GuardCase> {
 protected:
  // Leaves the guard's scope; returns the calls it made.
  Calls leave_scope(CudaStream& stream, const CudaEvent& event) {
    const GuardCase& c = GetParam();
    // The lambda body is the guard's scope, so the destructor runs while calls are still being
    // traced.
    return only(traced([&] {
                  SyncOnDrop guard = c.synchronize_form
                                         ? SyncOnDrop::sync_stream(c.target_present ? &stream : nullptr)
                                         : SyncOnDrop::record_event(c.target_present ? &event : nullptr, stream);
                }),
                {"cuStreamSynchronize", "cuEventRecord"});
  }
};

TEST_P(SyncOnDropTest, ActsAtScopeExitAndStoresItsFailureInTheContext) {
  const GuardCase& c = GetParam();
  auto stream = ctx->new_stream();
  auto event = ctx->new_event();
  ASSERT_TRUE(stream.ok() && event.ok());
  // A guard without a target must do nothing, which is an empty list here.
  const Calls expected = c.scope_exit_call ? Calls{c.scope_exit_call} : Calls{};
  EXPECT_EQ(leave_scope(*stream.value(), event.value()), expected);
  EXPECT_TRUE(ctx->check_err().ok());
  // With no call at scope exit there is nothing to make fail, so the second half does not apply.
  if (c.scope_exit_call == nullptr) return;
  fail_call(c.scope_exit_call, 1, CUDA_ERROR_ILLEGAL_ADDRESS);
  // The failing call is still made and traced. Since it happens in a destructor, its code is
  // looked for in the context's error slot.
  EXPECT_EQ(leave_scope(*stream.value(), event.value()), expected);
  auto stored = ctx->check_err();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().code(), CUDA_ERROR_ILLEGAL_ADDRESS);
}

INSTANTIATE_TEST_SUITE_P(Forms, SyncOnDropTest,
                         ::testing::Values(GuardCase{"record", false, true, "cuEventRecord"},
                                           GuardCase{"record_without_event", false, false, nullptr},
                                           GuardCase{"synchronize", true, true, "cuStreamSynchronize"},
                                           GuardCase{"synchronize_without_stream", true, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gpu::testing
