// The device's semantics, one construct at a time (probes.cu): each probe's
// answers against the device's documented ones, and the process and the
// next launch alive after each.
#include <climits>
#include <cstdint>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using Probes = KernelTest;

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

}  // namespace
}  // namespace softgpu_test
