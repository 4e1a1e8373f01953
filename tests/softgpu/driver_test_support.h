#pragma once
#include <cstdlib>
// Shared fixture of the conformance suite: a current primary context and the
// suite's kernel module, with a check that every test releases what it made.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gpu/driver/sys/driver_api.h"
#include "softgpu/control.h"

#define CU_ASSERT(expression) ASSERT_EQ((expression), CUDA_SUCCESS) << #expression
#define CU_EXPECT(expression) EXPECT_EQ((expression), CUDA_SUCCESS) << #expression

namespace softgpu_test {

inline constexpr std::array<std::string_view, 7> kLeakCheckedKinds{
    "allocations", "streams", "events", "modules", "graphs", "graph_execs", "external_memory"};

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

  // The suite's kernel module, loaded once per test: the CPU module, or the
  // file SOFTGPU_TEST_MODULE_FILE names (the same kernels as PTX, say).
  CUmodule module() {
    const char* chosen = std::getenv("SOFTGPU_TEST_MODULE_FILE");
    if (!module_) EXPECT_EQ(cuModuleLoad(&module_, chosen && *chosen ? chosen : SOFTGPU_TEST_MODULE), CUDA_SUCCESS);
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

struct Shape {
  unsigned x = 1, y = 1, z = 1;
};

// A test of kernels of the suite's module: device buffers made from host
// values and read back (all released at the end), and a launch that waits.
class KernelTest : public DriverTest {
 public:
  using DriverTest::kernel;
  using DriverTest::module;

  template <typename T>
  CUdeviceptr upload(const std::vector<T>& values) {
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc_v2(&p, std::max<std::size_t>(1, values.size() * sizeof(T))), CUDA_SUCCESS);
    if (!values.empty()) EXPECT_EQ(cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(T)), CUDA_SUCCESS);
    buffers_.push_back(p);
    return p;
  }
  template <typename T>
  CUdeviceptr zeros(std::size_t count) {
    return upload(std::vector<T>(count));
  }
  template <typename T>
  std::vector<T> download(CUdeviceptr p, std::size_t count) {
    std::vector<T> values(count);
    EXPECT_EQ(cuMemcpyDtoH_v2(values.data(), p, count * sizeof(T)), CUDA_SUCCESS);
    return values;
  }
  CUresult launch(const char* name, Shape grid, Shape block, std::vector<void*> args, unsigned shared = 0) {
    const CUresult launched = cuLaunchKernel(kernel(name), grid.x, grid.y, grid.z, block.x, block.y, block.z, shared,
                                             nullptr, args.data(), nullptr);
    return launched != CUDA_SUCCESS ? launched : cuCtxSynchronize();
  }

 protected:
  void TearDown() override {
    for (CUdeviceptr p : buffers_) CU_EXPECT(cuMemFree_v2(p));
    DriverTest::TearDown();
  }

  std::vector<CUdeviceptr> buffers_;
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
