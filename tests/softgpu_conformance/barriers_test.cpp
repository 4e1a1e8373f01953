// Kernels with block barriers (barriers.cu) against references computed
// here, and the road the lowering gave each: loops between barriers, or
// fibers where loops cannot express the kernel. The ctest runs also take
// every kernel to fibers (SOFTGPU_FIBERS=1): the answers must not change.
#include <dlfcn.h>

#include <numeric>
#include <string>
#include <vector>

#include "driver_test_support.h"
#include "softgpu/kernel_abi.h"

namespace softgpu_test {
namespace {

using Barriers = KernelTest;

// The module's own table: which runner each kernel has.
const VornKernelEntry* entry_of(const char* name) {
  static void* module = dlopen(SOFTGPU_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!module) return nullptr;
  auto table = reinterpret_cast<VornModuleTableFn>(dlsym(module, VORN_MODULE_TABLE_SYMBOL));
  if (!table) return nullptr;
  for (std::size_t i = 0; i < table()->kernel_count; ++i)
    if (std::string(table()->kernels[i].name) == name) return &table()->kernels[i];
  return nullptr;
}

TEST_F(Barriers, KernelsWaitingInTheirOwnBodyRunWithoutFibers) {
  for (const char* name : {"early_exit", "votes", "barriers_on_two_paths", "kept_across"}) {
    const VornKernelEntry* entry = entry_of(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->run_blocks, nullptr) << name;
    EXPECT_NE(entry->run_loops, nullptr) << name;
  }
  for (const char* name : {"block_sum_with_shuffles", "half_warps"}) {
    const VornKernelEntry* entry = entry_of(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->run_loops, nullptr) << name;
    EXPECT_NE(entry->run_regions, nullptr) << name << ": warp operations, by regions";
  }
  const VornKernelEntry* callee = entry_of("barrier_in_callee");
  ASSERT_NE(callee, nullptr);
  EXPECT_EQ(callee->run_loops, nullptr) << "a barrier in a callee keeps the kernel on fibers";
  EXPECT_EQ(callee->run_regions, nullptr);
  // The local array lives across barriers: in the frame, with the accumulator.
  EXPECT_GE(entry_of("kept_across")->loop_frame_bytes, 8 * sizeof(int) + sizeof(int));
}

TEST_F(Barriers, ThreadsThatEndEarlyNoLongerHoldTheBarrier) {
  struct Case {
    Shape block;
    unsigned live;
  };
  for (unsigned threads : {1u, 6u}) {
    softgpu::control::set_threads(threads);
    for (const Case& c : {Case{{64}, 64}, Case{{64}, 1}, Case{{64}, 37}, Case{{8, 4, 2}, 50}, Case{{1024}, 1000}}) {
      const unsigned blocks = 3;
      CUdeviceptr d = zeros<int>(blocks * 1024);
      CU_ASSERT(launch("early_exit", {blocks}, c.block, {&d, const_cast<unsigned*>(&c.live)}));
      const auto got = download<int>(d, blocks * 1024);
      for (unsigned b = 0; b < blocks; ++b) {
        std::vector<int> value(c.live);
        for (unsigned t = 0; t < c.live; ++t) value[t] = int(t * 3 + b);
        for (int step = 0; step < 2; ++step) {
          const std::vector<int> ring = value;
          for (unsigned t = 0; t < c.live; ++t) value[t] += ring[(t + 1) % c.live];
        }
        for (unsigned t = 0; t < 1024; ++t)
          ASSERT_EQ(got[b * 1024 + t], t < c.live ? value[t] : 0)
              << "block " << b << ", thread " << t << ", live " << c.live << ", " << threads << " CPU threads";
      }
    }
  }
}

TEST_F(Barriers, VotingBarriersGiveEveryThreadTheBlocksAnswer) {
  for (unsigned n : {1u, 5u, 96u, 256u}) {
    const int rounds = 4;
    CUdeviceptr d = zeros<int>(rounds * n * 3);
    int r_count = rounds;
    CU_ASSERT(launch("votes", {2}, {n}, {&d, &r_count}));
    const auto got = download<int>(d, rounds * n * 3);
    for (int r = 0; r < rounds; ++r) {
      int count = 0, all = 1, any = 0;
      for (int t = 0; t < int(n); ++t) {
        count += t % (r + 2) == 0;
        all &= t < int(n) - r;
        any |= t == r;
      }
      for (unsigned t = 0; t < n; ++t) {
        const int* at = &got[(r * n + t) * 3];
        ASSERT_EQ(std::vector<int>(at, at + 3), (std::vector<int>{count, all, any}))
            << "round " << r << ", thread " << t << " of " << n;
      }
    }
  }
}

TEST_F(Barriers, BarriersOnDifferentPathsLetTheirThreadsGoTogether) {
  const unsigned n = 128;
  CUdeviceptr d = zeros<int>(n);
  CU_ASSERT(launch("barriers_on_two_paths", {1}, {n}, {&d}));
  const auto got = download<int>(d, n);
  for (unsigned t = 0; t < n; ++t) {
    const unsigned other = t ^ 1;
    const int word = int(other % 2 ? 100 + other : 200 + other);
    ASSERT_EQ(got[t], t % 2 ? word : word * 2) << t;
  }
}

TEST_F(Barriers, ValuesAndLocalArraysSurviveTheBarriersOfALoop) {
  for (Shape block : {Shape{32}, Shape{8, 3, 2}, Shape{512}}) {
    const int n = int(block.x * block.y * block.z), steps = 9;
    std::vector<int> in(n);
    for (int t = 0; t < n; ++t) in[t] = (t * 37) % 101;
    CUdeviceptr d_in = upload(in), d_out = zeros<int>(2 * n);
    int s_count = steps;
    CU_ASSERT(launch("kept_across", {1}, block, {&d_in, &d_out, &s_count}));
    const auto got = download<int>(d_out, 2 * n);
    std::vector<int> acc = in;
    std::vector<std::vector<int>> counts(n, std::vector<int>(8));
    for (int s = 0; s < steps; ++s) {
      const std::vector<int> shared = acc;
      for (int t = 0; t < n; ++t) {
        acc[t] += shared[(t + s + 1) % n] % 1000;
        counts[t][(acc[t] + s) & 7] += 1;
      }
    }
    for (int t = 0; t < n; ++t) {
      int weighted = 0;
      for (int i = 0; i < 8; ++i) weighted += counts[t][i] * (i + 1);
      ASSERT_EQ(got[2 * t], acc[t]) << "thread " << t << " of " << n;
      ASSERT_EQ(got[2 * t + 1], weighted) << "thread " << t << " of " << n;
    }
  }
}

TEST_F(Barriers, ShufflesAfterBarriersSumTheBlock) {
  for (unsigned threads : {1u, 6u}) {
    softgpu::control::set_threads(threads);
    for (unsigned n : {32u, 64u, 256u, 1024u}) {
      const unsigned blocks = 5;
      std::vector<int> in(blocks * n);
      for (unsigned i = 0; i < in.size(); ++i) in[i] = int(i * 7 % 23) - 11;
      CUdeviceptr d_in = upload(in), d_out = zeros<int>(blocks);
      CU_ASSERT(launch("block_sum_with_shuffles", {blocks}, {n}, {&d_in, &d_out}));
      const auto got = download<int>(d_out, blocks);
      for (unsigned b = 0; b < blocks; ++b)
        ASSERT_EQ(got[b], std::accumulate(in.begin() + b * n, in.begin() + (b + 1) * n, 0))
            << "block " << b << " of " << n << " threads";
    }
  }
}

TEST_F(Barriers, HalfWarpsVoteAndShuffleOnTheirOwn) {
  const unsigned n = 96;
  CUdeviceptr d = zeros<int>(2 * n);
  CU_ASSERT(launch("half_warps", {1}, {n}, {&d}));
  const auto got = download<int>(d, 2 * n);
  auto value_of = [&](unsigned t) { return int((t + 32) % n * 3); };
  for (unsigned t = 0; t < n; ++t) {
    const unsigned first = t / 16 * 16;
    unsigned ballot = 0;
    for (unsigned u = first; u < first + 16; ++u)
      if (value_of(u) % 2) ballot |= 1u << (u % 32);
    ASSERT_EQ(got[2 * t], value_of(t ^ 1)) << t;
    ASSERT_EQ(unsigned(got[2 * t + 1]), ballot) << t;
  }
}

TEST_F(Barriers, ABarrierInACalleeOnFibers) {
  const unsigned n = 48;
  CUdeviceptr d = zeros<int>(n);
  CU_ASSERT(launch("barrier_in_callee", {2}, {n}, {&d}));
  const auto got = download<int>(d, n);
  for (unsigned t = 0; t < n; ++t) ASSERT_EQ(got[t], int((t + 1) % n * 7)) << t;
}

}  // namespace
}  // namespace softgpu_test
