// Device fuel and signature of metered kernels on the software GPU: exact,
// and the same on every run and pool size.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/driver/sys/driver_api.h"
#include "softgpu/control.h"

#define CU_ASSERT(expression) ASSERT_EQ((expression), CUDA_SUCCESS) << #expression

namespace {

struct Totals {
  std::uint64_t fuel = 0;
  std::uint64_t signature = 0;
  bool operator==(const Totals&) const = default;
};

class DeviceFuelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_ASSERT(cuInit(0));
    CU_ASSERT(cuDevicePrimaryCtxRetain(&context_, 0));
    CU_ASSERT(cuCtxSetCurrent(context_));
    use_module(VORN_METERED_KERNELS);
    CU_ASSERT(cuMemAlloc_v2(&out_, kMaxThreads * sizeof(unsigned)));
  }
  void TearDown() override {
    softgpu::control::set_threads(std::thread::hardware_concurrency());
    EXPECT_EQ(cuMemFree_v2(out_), CUDA_SUCCESS);
    EXPECT_EQ(cuModuleUnload(module_), CUDA_SUCCESS);
    EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  }

  void use_module(const char* path) {
    if (module_) EXPECT_EQ(cuModuleUnload(module_), CUDA_SUCCESS);
    module_ = nullptr;
    ASSERT_EQ(cuModuleLoad(&module_, path), CUDA_SUCCESS) << path;
  }

  CUdeviceptr global(const char* name) {
    CUdeviceptr address = 0;
    size_t bytes = 0;
    EXPECT_EQ(cuModuleGetGlobal_v2(&address, &bytes, module_, name), CUDA_SUCCESS) << name;
    EXPECT_EQ(bytes, sizeof(std::uint64_t)) << name;
    return address;
  }

  void set_budget(std::uint64_t budget) {
    EXPECT_EQ(cuMemcpyHtoD_v2(global("device_fuel_budget"), &budget, sizeof budget), CUDA_SUCCESS);
  }

  // The totals one launch adds, from zero.
  Totals launch(const char* kernel, unsigned blocks, unsigned threads, unsigned argument) {
    const std::uint64_t zero = 0;
    EXPECT_EQ(cuMemcpyHtoD_v2(global("device_fuel_total"), &zero, sizeof zero), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpyHtoD_v2(global("device_fuel_signature"), &zero, sizeof zero), CUDA_SUCCESS);
    CUfunction function = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&function, module_, kernel), CUDA_SUCCESS) << kernel;
    void* params[] = {&out_, &argument};
    EXPECT_EQ(cuLaunchKernel(function, blocks, 1, 1, threads, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    Totals totals;
    EXPECT_EQ(cuMemcpyDtoH_v2(&totals.fuel, global("device_fuel_total"), sizeof totals.fuel), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpyDtoH_v2(&totals.signature, global("device_fuel_signature"), sizeof totals.signature),
              CUDA_SUCCESS);
    return totals;
  }

  static constexpr unsigned kMaxThreads = 64 * 256;
  CUcontext context_ = nullptr;
  CUmodule module_ = nullptr;
  CUdeviceptr out_ = 0;
};

// n turns of the loop charge n times one turn's cost, on every thread.
TEST_F(DeviceFuelTest, ALoopOfNTurnsChargesNTimesItsBodyPerThread) {
  const Totals one = launch("turns", 1, 1, 1);
  const Totals two = launch("turns", 1, 1, 2);
  ASSERT_GT(two.fuel, one.fuel);
  const std::uint64_t body = two.fuel - one.fuel;
  for (unsigned n : {3u, 10u, 1000u}) {
    EXPECT_EQ(launch("turns", 1, 1, n).fuel, one.fuel + (n - 1) * body) << n << " turns";
    // 37 blocks of 96 threads: every thread charges alike.
    EXPECT_EQ(launch("turns", 37, 96, n).fuel, 37 * 96 * (one.fuel + (n - 1) * body)) << n << " turns";
  }
  // Threads that commit on the loop's back edge (past 65536 fuel) charge the same.
  EXPECT_EQ(launch("turns", 1, 1, 100000).fuel, one.fuel + 99999 * body);
  EXPECT_EQ(launch("turns", 3, 64, 100000).fuel, 3 * 64 * (one.fuel + 99999 * body));
  EXPECT_EQ(launch("turns", 3, 64, 100001).signature, launch("turns", 3, 64, 1).signature);
  // The body's constant is XORed once per turn: an even number of extra
  // turns leaves the signature as it was, an odd one does not.
  EXPECT_EQ(launch("turns", 1, 1, 3).signature, one.signature);
  EXPECT_NE(two.signature, one.signature);
  // So is every thread's: 96 threads of one block cancel out, 1 and 3 do not.
  EXPECT_EQ(launch("turns", 1, 96, 5).signature, 0u);
  EXPECT_EQ(launch("turns", 1, 3, 1).signature, one.signature);
}

// Divergent threads, many blocks: the same totals on every run, pool size
// and version of the CPU code (this machine's, plain x86-64).
TEST_F(DeviceFuelTest, TotalsAreTheSameOnEveryRunPoolSizeAndCpuVersion) {
  const unsigned n = kMaxThreads - 100;  // the last block returns early in part
  const Totals first = launch("divergent", 64, 256, n);
  EXPECT_GT(first.fuel, 0u);
  EXPECT_NE(first.signature, 0u);
  for (const char* module : {VORN_METERED_KERNELS, VORN_METERED_KERNELS_PLAIN}) {
    use_module(module);
    for (unsigned pool : {1u, 2u, 3u, 8u, std::thread::hardware_concurrency()}) {
      softgpu::control::set_threads(pool);
      for (int run = 0; run < 3; ++run)
        EXPECT_EQ(launch("divergent", 64, 256, n), first) << module << ", " << pool << " pool threads";
    }
  }
  // A different launch charges differently.
  EXPECT_NE(launch("divergent", 64, 256, n - 1).fuel, first.fuel);
}

// A kernel that would never end stops once its threads' commits take the
// total past the budget: each thread holds less than the bound (65536) and
// one turn when it commits, so the total ends at most that much per thread
// above the budget. The same when the endless loop is in a device function
// the kernel calls (not inlined), in the CPU module and in the PTX.
TEST_F(DeviceFuelTest, ABudgetStopsKernelsWithinTheBoundPerThread) {
  constexpr unsigned kBlocks = 6, kThreads = 64;
  for (const char* module : {VORN_METERED_KERNELS, VORN_METERED_KERNELS_PTX}) {
    use_module(module);
    for (const char* kernel : {"spin", "spin_in_function"})
      for (std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{50'000'000}}) {
        CU_ASSERT(cuMemsetD8_v2(out_, 0, kMaxThreads * sizeof(unsigned)));
        set_budget(budget);
        const Totals stopped = launch(kernel, kBlocks, kThreads, 1);
        EXPECT_GT(stopped.fuel, budget) << module << ", " << kernel;
        EXPECT_LE(stopped.fuel, budget + kBlocks * kThreads * ((std::uint64_t{1} << 16) + 64))
            << module << ", " << kernel << ", budget " << budget;
      }
  }
}

// The metered PTX of the same source, run through the PTX front end, charges
// exactly what the CPU module charges: what a GPU would charge is what the
// software GPU charges.
TEST_F(DeviceFuelTest, TheMeteredPtxChargesWhatTheCpuModuleCharges) {
  const unsigned n = kMaxThreads - 100;
  const Totals divergent = launch("divergent", 64, 256, n);
  const Totals turns = launch("turns", 37, 96, 1000);
  use_module(VORN_METERED_KERNELS_PTX);
  for (unsigned pool : {1u, 6u}) {
    softgpu::control::set_threads(pool);
    EXPECT_EQ(launch("divergent", 64, 256, n), divergent) << pool << " pool threads";
    EXPECT_EQ(launch("turns", 37, 96, 1000), turns) << pool << " pool threads";
  }
}

}  // namespace
