#pragma once
// Shared fixture of the conformance suite: a current primary context and the
// suite's kernel module, with a check that every test releases what it made.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "gpu/driver/sys/driver_api.h"
#include "softgpu/control.h"

#define CU_ASSERT(expression) ASSERT_EQ((expression), CUDA_SUCCESS) << #expression
#define CU_EXPECT(expression) EXPECT_EQ((expression), CUDA_SUCCESS) << #expression

namespace softgpu_test {

inline constexpr std::array<std::string_view, 6> kLeakCheckedKinds{"allocations", "streams", "events",
                                                                   "modules",     "graphs",  "external_memory"};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_ASSERT(cuInit(0));
    CU_ASSERT(cuDevicePrimaryCtxRetain(&context_, 0));
    CU_ASSERT(cuCtxSetCurrent(context_));
    for (std::size_t i = 0; i < kLeakCheckedKinds.size(); ++i)
      live_before_[i] = softgpu::control::live_objects(kLeakCheckedKinds[i]);
  }

  void TearDown() override {
    softgpu::control::clear_faults();
    if (module_) CU_EXPECT(cuModuleUnload(module_));
    CU_EXPECT(cuCtxSynchronize());
    for (std::size_t i = 0; i < kLeakCheckedKinds.size(); ++i)
      EXPECT_EQ(softgpu::control::live_objects(kLeakCheckedKinds[i]), live_before_[i])
          << "live " << kLeakCheckedKinds[i] << " after the test";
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
  std::array<int64_t, kLeakCheckedKinds.size()> live_before_{};
};

// Holds a stream back until opened: the stream runs a kernel that spins on a
// word of page-locked, device-mapped host memory. Opens itself when it goes
// out of scope, so a failing test cannot leave a stream stuck.
class Gate {
 public:
  explicit Gate(CUfunction wait_kernel) : wait_kernel_(wait_kernel) {
    void* word = nullptr;
    EXPECT_EQ(cuMemHostAlloc(&word, sizeof(unsigned), CU_MEMHOSTALLOC_DEVICEMAP), CUDA_SUCCESS);
    word_ = static_cast<unsigned*>(word);
    if (word_) *word_ = 0;
  }
  ~Gate() {
    open();
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    if (word_) EXPECT_EQ(cuMemFreeHost(word_), CUDA_SUCCESS);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Queues the wait on `stream`: its later work runs only after open().
  CUresult hold(CUstream stream) {
    void* args[] = {&word_};
    return cuLaunchKernel(wait_kernel_, 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr);
  }
  void open() {
    if (word_) std::atomic_ref<unsigned>(*word_).store(1, std::memory_order_release);
  }

 private:
  static constexpr unsigned CU_MEMHOSTALLOC_DEVICEMAP = 2;
  CUfunction wait_kernel_;
  unsigned* word_ = nullptr;
};

// Polls `query` (a cuStreamQuery or cuEventQuery) until it stops answering
// CUDA_ERROR_NOT_READY or a few seconds have passed; returns the last answer.
template <typename Query>
CUresult poll_until_ready(Query query) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  CUresult status = query();
  while (status == CUDA_ERROR_NOT_READY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = query();
  }
  return status;
}

}  // namespace softgpu_test
