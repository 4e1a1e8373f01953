// The profiler switch and its guard: the guard stops the profiler exactly once,
// and a guard that could not start stops nothing.
#include <string>
#include <vector>

#include "gpu/driver/safe/profile/profiler.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using ProfilerTest = GpuTest;

const std::vector<std::string> kSwitches = {"cuProfilerStart", "cuProfilerStop"};

TEST_F(ProfilerTest, StartAndStopAnswerSuccess) {
  std::vector<std::string> calls = traced([] {
    EXPECT_TRUE(profiler_start().ok());
    EXPECT_TRUE(profiler_stop().ok());
  });
  EXPECT_EQ(only(calls, kSwitches), kSwitches);
}

TEST_F(ProfilerTest, GuardStopsOnceEvenWhenMoved) {
  std::vector<std::string> calls = traced([] {
    auto guard = Profiler::create();
    ASSERT_TRUE(guard.ok());
    Profiler moved = std::move(guard.value());
  });
  EXPECT_EQ(only(calls, kSwitches), kSwitches);
}

TEST_F(ProfilerTest, GuardThatCouldNotStartStopsNothing) {
  fail_call("cuProfilerStart", 1, CUDA_ERROR_PROFILER_DISABLED);
  std::vector<std::string> calls = traced([] {
    auto guard = Profiler::create();
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error().code(), CUDA_ERROR_PROFILER_DISABLED);
  });
  EXPECT_EQ(only(calls, kSwitches), std::vector<std::string>{"cuProfilerStart"});
}

}  // namespace
}  // namespace vorn::gpu::testing
