#pragma once
// A context, a stream and a kernel module on the software GPU, with the
// driver's live-object counts taken once everything is set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/shared_handle.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "softgpu/control.h"

namespace vorn::vector_search::testing {

// Driver calls whose failure the challenge operations always see at once;
// others (releases, event records and waits around transfers) may be stored
// in the context instead.
inline bool returns_its_failure(const std::string& call) {
  for (const char* name : {"cuModuleGetFunction", "cuMemAllocAsync", "cuMemAlloc_v2", "cuMemsetD8Async",
                           "cuMemcpyHtoDAsync_v2", "cuMemcpyDtoHAsync_v2", "cuLaunchKernel", "cuStreamSynchronize"})
    if (call == name) return true;
  return false;
}

class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = gpu::CudaContext::create(0);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    context = std::move(made).value();
    ASSERT_TRUE(softgpu::control::available());
    auto made_stream = context->new_stream();
    ASSERT_TRUE(made_stream.ok()) << made_stream.error().to_string();
    stream = std::move(made_stream).value();
    module = load(VORN_CHALLENGE_KERNELS);
    count_live_objects();
  }
  void TearDown() override {
    softgpu::control::clear_faults();
    softgpu::control::set_tracing(false);
    softgpu::control::clear_trace();
  }

  Shared<gpu::CudaModule> load(const char* path) {
    auto loaded = context->load_module(gpu::Ptx::from_file(path));
    EXPECT_TRUE(loaded.ok()) << path << ": " << (loaded.ok() ? "" : loaded.error().to_string());
    return loaded.ok() ? std::move(loaded).value() : Shared<gpu::CudaModule>();
  }

  // The counts that the leak checks compare with.
  void count_live_objects() {
    allocations_before = softgpu::control::live_objects("allocations");
    events_before = softgpu::control::live_objects("events");
  }

  // Waits for the stream-ordered releases, then compares with the counts taken last.
  void expect_nothing_leaked() {
    EXPECT_TRUE(context->synchronize().ok());
    EXPECT_EQ(softgpu::control::live_objects("allocations"), allocations_before);
    EXPECT_EQ(softgpu::control::live_objects("events"), events_before);
  }

  // After a fault injected into `call`: only the object whose release the
  // driver refused is still alive. The counts then start again from here.
  void expect_only_refused_release_left(const std::string& call) {
    EXPECT_TRUE(context->synchronize().ok());
    const long long allocations = softgpu::control::live_objects("allocations");
    const long long events = softgpu::control::live_objects("events");
    EXPECT_EQ(allocations - allocations_before, call == "cuMemFreeAsync" ? 1 : 0);
    EXPECT_EQ(events - events_before, call == "cuEventDestroy_v2" ? 1 : 0);
    count_live_objects();
  }

  // Runs `operation` once for every call of `calls` (a trace of it), making that
  // call, and only that one, fail with `status`. Calls that report their failure
  // must end the operation with the status's text; the others (releases, event
  // records and waits) may leave it pending in the context instead. Either way
  // nothing but a refused release stays alive.
  template <class Operation>
  void fail_each_call_in_turn(const std::vector<std::string>& calls, CUresult status, Operation operation) {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const long nth = std::count(calls.begin(), calls.begin() + long(i) + 1, calls[i]);
      SCOPED_TRACE(calls[i] + " #" + std::to_string(nth));
      softgpu::control::fail_call(calls[i], unsigned(nth), status);
      {
        auto result = operation();
        softgpu::control::clear_faults();
        if (returns_its_failure(calls[i])) EXPECT_FALSE(result.ok());
        if (result.ok()) EXPECT_FALSE(context->check_err().ok());
        else EXPECT_EQ(result.error().message(), gpu::DriverError(status).to_string());
      }
      (void)context->check_err();
      expect_only_refused_release_left(calls[i]);
    }
  }

  void start_trace() {
    softgpu::control::clear_trace();
    softgpu::control::set_tracing(true);
  }
  std::vector<std::string> stop_trace() {
    softgpu::control::set_tracing(false);
    std::vector<std::string> calls = softgpu::control::trace();
    softgpu::control::clear_trace();
    return calls;
  }
  static long count_of(const std::vector<std::string>& calls, const std::string& name) {
    return std::count(calls.begin(), calls.end(), name);
  }

  Shared<gpu::CudaContext> context;
  Shared<gpu::CudaStream> stream;
  Shared<gpu::CudaModule> module;
  long long allocations_before = 0;
  long long events_before = 0;
};

}  // namespace vorn::vector_search::testing
