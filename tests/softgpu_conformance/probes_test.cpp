// The device's semantics, one construct at a time (probes.cu): each probe's
// answers against the device's documented ones, and the process and the
// next launch alive after each.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using Probes = KernelTest;

// The driver's CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK.
constexpr CUfunction_attribute kMaxThreadsAttribute = CUfunction_attribute(0);

// x / 0 gives all bits set and x % 0 gives x; MIN / -1 wraps to MIN and MIN % -1 is 0.
TEST_F(Probes, IntegerDivisionGivesTheDevicesValuesWithoutATrap) {
  const std::vector<int> a{7, -7, 0, INT_MIN, INT_MIN, 13};
  const std::vector<int> b{0, 0, 0, -1, 0, -4};
  const std::vector<long long> la{7, -7, 0, LLONG_MIN, LLONG_MIN, 13};
  const std::vector<long long> lb{0, 0, 0, -1, 0, -4};
  const unsigned n = unsigned(a.size());
  CUdeviceptr d_a = upload(a), d_b = upload(b), d_out = zeros<int>(4 * n);
  CUdeviceptr d_la = upload(la), d_lb = upload(lb), d_lout = zeros<long long>(4 * n);
  CU_ASSERT(launch("integer_division", {1}, {n}, {&d_a, &d_b, &d_out, &d_la, &d_lb, &d_lout}));
  const auto out = download<int>(d_out, 4 * n);
  const auto lout = download<long long>(d_lout, 4 * n);
  for (unsigned i = 0; i < n; ++i) {
    std::vector<int> expected(4);
    std::vector<long long> lexpected(4);
    if (b[i] == 0) {
      expected = {-1, a[i], -1, a[i]};
      lexpected = {-1, la[i], -1, la[i]};
    } else if (b[i] == -1 && a[i] == INT_MIN) {
      expected = {INT_MIN, 0, int(unsigned(a[i]) / unsigned(b[i])), int(unsigned(a[i]) % unsigned(b[i]))};
      lexpected = {LLONG_MIN, 0, (long long)((unsigned long long)la[i] / (unsigned long long)lb[i]),
                   (long long)((unsigned long long)la[i] % (unsigned long long)lb[i])};
    } else {
      expected = {a[i] / b[i], a[i] % b[i], int(unsigned(a[i]) / unsigned(b[i])), int(unsigned(a[i]) % unsigned(b[i]))};
      lexpected = {la[i] / lb[i], la[i] % lb[i], (long long)((unsigned long long)la[i] / (unsigned long long)lb[i]),
                   (long long)((unsigned long long)la[i] % (unsigned long long)lb[i])};
    }
    EXPECT_EQ(std::vector<int>(out.begin() + 4 * i, out.begin() + 4 * i + 4), expected) << a[i] << " by " << b[i];
    EXPECT_EQ(std::vector<long long>(lout.begin() + 4 * i, lout.begin() + 4 * i + 4), lexpected)
        << la[i] << " by " << lb[i];
  }
}

// A launch larger than the kernel's __launch_bounds__ fails as the driver
// fails a block the kernel's registers cannot hold; the attribute says the bound.
TEST_F(Probes, LaunchBoundsLimitTheBlock) {
  int max_threads = 0;
  CU_ASSERT(cuFuncGetAttribute(&max_threads, kMaxThreadsAttribute, kernel("bounded")));
  EXPECT_EQ(max_threads, 256);
  CUdeviceptr d_out = zeros<int>(512);
  EXPECT_EQ(launch("bounded", {1}, {512}, {&d_out}), CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
  EXPECT_EQ(launch("bounded", {1}, {16, 32}, {&d_out}), CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
  CU_ASSERT(launch("bounded", {1}, {256}, {&d_out}));
  const auto out = download<int>(d_out, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], i);
  CU_ASSERT(cuFuncGetAttribute(&max_threads, kMaxThreadsAttribute, kernel("sleeps")));
  EXPECT_EQ(max_threads, 1024);
}

// Each sleep lasts at least the time asked for (the upper side is a
// benchmark's, not a test's), in blocks run in a loop and on fibers alike.
TEST_F(Probes, NanosleepSleepsAtLeastTheTimeAsked) {
  for (unsigned threads : {1u, 40u}) {
    unsigned each = 20000;
    int count = 25;
    const auto start = std::chrono::steady_clock::now();
    CU_ASSERT(launch("sleeps", {1}, {threads}, {&each, &count}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::nanoseconds(each) * count) << threads << " threads";
  }
}

// Calls through device function pointers, from a __device__ table.
TEST_F(Probes, DeviceFunctionPointersCall) {
  const int n = 96;
  std::vector<int> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = i - 40;
    b[i] = 3 * i % 17 - 5;
  }
  CUdeviceptr d_a = upload(a), d_b = upload(b), d_out = zeros<int>(n);
  CU_ASSERT(launch("indirect_calls", {1}, {n}, {&d_a, &d_b, &d_out}));
  const auto out = download<int>(d_out, n);
  for (int i = 0; i < n; ++i) {
    const int expected = i % 3 == 0 ? a[i] + b[i] : i % 3 == 1 ? a[i] * b[i] : a[i] - b[i];
    ASSERT_EQ(out[i], expected) << i;
  }
}

// Driver entry points the GPU layer does not bind, as the software GPU exports them.
extern "C" CUresult cuCtxSetLimit(int limit, std::size_t value);
extern "C" CUresult cuDevicePrimaryCtxReset_v2(CUdevice device);
constexpr int CU_LIMIT_STACK_SIZE = 0;  // the driver's value

// A kernel's fault ends the launch with the driver's code, sticky; the
// process lives on. The fixture checks the code stays to the end.
class FaultProbes : public KernelTest {
 protected:
  void TearDown() override {
    for (CUdeviceptr p : buffers_) CU_EXPECT(cuMemFree_v2(p));
    buffers_.clear();
    EXPECT_EQ(cuCtxSynchronize(), expected_) << "still the fault's code at the end";
    CU_EXPECT(cuModuleUnload(module_));
    module_ = nullptr;
    CU_EXPECT(cuDevicePrimaryCtxRelease_v2(0));
  }
  // The launch's result and what it wrote on standard error.
  std::pair<CUresult, std::string> faulting_launch(const char* name, Shape grid, Shape block, std::vector<void*> args) {
    testing::internal::CaptureStderr();
    const CUresult status = launch(name, grid, block, std::move(args));
    return {status, testing::internal::GetCapturedStderr()};
  }
  CUresult expected_ = CUDA_SUCCESS;
};

std::size_t lines_of(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

// One line for the launch: the kernel, the faulting block and thread, and the
// address against the nearest allocation; in a block runner and on fibers.
TEST_F(FaultProbes, AFaultIsReportedOnceWithItsBlockThreadAndAllocation) {
  softgpu::control::set_threads(6);
  expected_ = CUDA_ERROR_ILLEGAL_ADDRESS;
  CUdeviceptr d = zeros<int>(64);
  CUdeviceptr unmapped = 16;  // the null page, unmapped under every sanitizer too
  unsigned long long offset = 0;
  const std::regex line(
      "softgpu: kernel \"(\\w+)\", block \\(3,0,0\\), thread \\(5,0,0\\): illegal address 0x10 \\(\\d+ bytes "
      "before a \\d+-byte allocation at 0x[0-9a-f]+\\)\n");
  for (const char* kernel : {"store_far_past", "store_far_past_after_barrier"}) {
    const auto [status, report] = faulting_launch(kernel, {8}, {32}, {&unmapped, &offset});
    EXPECT_EQ(status, CUDA_ERROR_ILLEGAL_ADDRESS) << kernel;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(report, match, line) && match[1] == kernel) << report;
    if (std::string(kernel) == "store_far_past") {
      // The context's fault stays: the next launch does not run and reports nothing.
      const auto [again, quiet] = faulting_launch(kernel, {8}, {32}, {&unmapped, &offset});
      EXPECT_EQ(again, CUDA_ERROR_ILLEGAL_ADDRESS);
      EXPECT_EQ(quiet, "");
    }
    CU_ASSERT(cuDevicePrimaryCtxReset_v2(0));
    CU_ASSERT(cuCtxSetCurrent(context_));
  }
  // Every thread of 64 blocks on 6 CPU threads faults: still one line.
  const auto [status, report] = faulting_launch("store_everywhere", {64}, {32}, {&unmapped, &offset});
  EXPECT_EQ(status, CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(lines_of(report), 1u) << report;
  (void)d;
}

// A thread's stack follows CU_LIMIT_STACK_SIZE (at most the device's 512
// KiB); past it, the report says "stack overflow" with the kernel and size.
TEST_F(FaultProbes, AThreadsStackFollowsTheStackLimit) {
  EXPECT_EQ(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, 513 * 1024), CUDA_ERROR_INVALID_VALUE);
  CUdeviceptr d = zeros<int>(32);
  int bytes = 300 * 1024;
  CU_ASSERT(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, 320 * 1024));
  CU_ASSERT(launch("large_stack", {2}, {32}, {&d, &bytes}));
  EXPECT_EQ(download<int>(d, 32), std::vector<int>(32, static_cast<signed char>((300 * 1024 - 1024) >> 10)));
  CU_ASSERT(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, 1024));
  expected_ = CUDA_ERROR_LAUNCH_FAILED;
  const auto [status, report] = faulting_launch("large_stack", {2}, {32}, {&d, &bytes});
  EXPECT_EQ(status, CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(lines_of(report), 1u) << report;
  EXPECT_NE(report.find("kernel \"large_stack\", block ("), std::string::npos) << report;
  EXPECT_NE(report.find("stack overflow: a thread's stack is 256 KiB"), std::string::npos) << report;
}

// this_grid().sync() needs a cooperative launch; in another it ends the launch.
TEST_F(FaultProbes, AGridBarrierOutsideACooperativeLaunchFails) {
  expected_ = CUDA_ERROR_LAUNCH_FAILED;
  CUdeviceptr d = zeros<int>(32);
  const auto [status, report] = faulting_launch("grid_sync_unlaunched", {2}, {32}, {&d});
  EXPECT_EQ(status, CUDA_ERROR_LAUNCH_FAILED);
  // (AddressSanitizer adds lines of its own about the jump off the thread's fiber.)
  const std::regex ours("(^|\n)softgpu: ");
  EXPECT_EQ(std::distance(std::sregex_iterator(report.begin(), report.end(), ours), std::sregex_iterator()), 1)
      << report;
  EXPECT_NE(report.find("kernel \"grid_sync_unlaunched\", block ("), std::string::npos) << report;
  EXPECT_NE(report.find("this_grid().sync() outside a cooperative launch"), std::string::npos) << report;
}

}  // namespace
}  // namespace softgpu_test
