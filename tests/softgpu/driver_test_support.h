#pragma once
// Shared fixture of the conformance suite: a current primary context and the
// suite's kernel module, with a check that every test releases what it made.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "gpu/driver/sys/driver_api.h"
#include "softgpu/control.h"

#define CU_ASSERT(expression) ASSERT_EQ((expression), CUDA_SUCCESS) << #expression
#define CU_EXPECT(expression) EXPECT_EQ((expression), CUDA_SUCCESS) << #expression

namespace softgpu_test {

inline constexpr std::array<std::string_view, 6> leak_checked_kinds{"allocations", "streams", "events", "modules",
                                                                   "graphs", "external_memory"};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_ASSERT(cuInit(0));
    CU_ASSERT(cuDevicePrimaryCtxRetain(&context_, 0));
    CU_ASSERT(cuCtxSetCurrent(context_));
    for (std::size_t i = 0; i < leak_checked_kinds.size(); ++i)
      live_before_[i] = softgpu::control::live_objects(leak_checked_kinds[i]);
  }

  void TearDown() override {
    softgpu::control::clear_faults();
    if (module_) CU_EXPECT(cuModuleUnload(module_));
    CU_EXPECT(cuCtxSynchronize());
    for (std::size_t i = 0; i < leak_checked_kinds.size(); ++i)
      EXPECT_EQ(softgpu::control::live_objects(leak_checked_kinds[i]), live_before_[i])
          << "live " << leak_checked_kinds[i] << " after the test";
    CU_EXPECT(cuDevicePrimaryCtxRelease_v2(0));
  }

  // The suite's kernel module, loaded once per test.
  CUmodule module() {
    if (!module_) EXPECT_EQ(cuModuleLoad(&module_, SOFTGPU_TEST_MODULE), CUDA_SUCCESS);
    return module_;
  }

  CUfunction kernel(const char* name) {
    CUfunction function = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&function, module(), name), CUDA_SUCCESS) << name;
    return function;
  }

  CUcontext context_ = nullptr;
  CUmodule module_ = nullptr;
  std::array<int64_t, leak_checked_kinds.size()> live_before_{};
};

}  // namespace softgpu_test
