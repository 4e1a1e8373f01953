// The device's semantics, one construct at a time (probes.cu): each probe's
// answers against the device's documented ones, and the process and the
// next launch alive after each.
#include <chrono>
#include <climits>
#include <cstdint>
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

}  // namespace
}  // namespace softgpu_test
