// Conformance of ordinary CUDA kernels built with vorn-kcc: each case runs a
// kernel of cuda_kernels.cu on the software GPU and checks it against a CPU
// reference. Faults end their launch with the driver's code, and the process
// (and the next launch) goes on.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

// The driver's CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES and _MAX_DYNAMIC_SHARED_SIZE_BYTES.
constexpr CUfunction_attribute kStaticSharedAttribute = 1, kMaxDynamicSharedAttribute = 8;

using CudaKernels = KernelTest;

// The fixed seed makes each run see the same input, so a failure can be reproduced. Values lie in
// [-1, 1), which keeps the float sums of the cases small enough for their absolute tolerances.
std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(random);
  return values;
}

// One row of the conformance table. run receives the running test's own fixture, so a plain
// function can upload, launch and download through it.
struct KernelCase {
  const char* name;
  std::function<void(CudaKernels&)> run;
};

using Cases = CudaKernels;

// The block sums are added up on the CPU and compared with the whole input's sum, which matches
// only if the 37 blocks together take each element once. Additions happen in another order than
// here, hence a tolerance rather than equality.
void block_reduction(Cases& t) {
  const int n = 100000, blocks = 37;
  const auto in = random_floats(n, 1);
  CUdeviceptr d_in = t.upload(in), d_sums = t.zeros<float>(blocks);
  int count = n;
  CU_ASSERT(t.launch("block_sum", {blocks}, {256}, {&d_in, &d_sums, &count}));
  const auto sums = t.download<float>(d_sums, blocks);
  double expected = 0, got = 0;
  for (float v : in) expected += v;
  for (float v : sums) got += v;
  EXPECT_NEAR(got, expected, 1e-2);
  // Block 0's own partial sum, from its grid-stride slice.
  double first = 0;
  // The stride is 37 * 256 = 9472, so thread i of block 0 takes i, i + 9472, up to i + 94720: 11
  // values each, 2816 in all.
  for (int i = 0; i < 256; ++i)
    for (int j = i; j < n; j += blocks * 256) first += in[j];
  EXPECT_NEAR(sums[0], first, 1e-3);
}

// The running sum restarts in each block. The input cycles through -2 to 4, so block 0 begins -2,
// -3, -3, -2, 0, 3, 7, while block 1 begins at its own first element, 256 % 7 - 2 = 2.
void inclusive_scan(Cases& t) {
  const int blocks = 3;
  std::vector<int> in(blocks * 256);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = int(i % 7) - 2;
  CUdeviceptr d_in = t.upload(in), d_out = t.zeros<int>(in.size());
  CU_ASSERT(t.launch("block_scan", {blocks}, {256}, {&d_in, &d_out}));
  const auto out = t.download<int>(d_out, in.size());
  for (int b = 0; b < blocks; ++b) {
    int running = 0;
    for (int i = 0; i < 256; ++i) {
      running += in[b * 256 + i];
      ASSERT_EQ(out[b * 256 + i], running) << "block " << b << " element " << i;
    }
  }
}

// One thread per output cell: 4 x 4 blocks of 16 x 16 threads for a 64 x 64 result. n must stay a
// multiple of 16, as n / 16 would drop the remaining rows and columns.
void tiled_matrix_multiply(Cases& t) {
  const int n = 64;
  const auto a = random_floats(n * n, 2), b = random_floats(n * n, 3);
  CUdeviceptr d_a = t.upload(a), d_b = t.upload(b), d_c = t.zeros<float>(n * n);
  int size = n;
  CU_ASSERT(t.launch("tiled_matmul", {n / 16, n / 16}, {16, 16}, {&d_a, &d_b, &d_c, &size}));
  const auto c = t.download<float>(d_c, n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      float expected = 0;
      for (int k = 0; k < n; ++k) expected += a[i * n + k] * b[k * n + j];
      ASSERT_NEAR(c[i * n + j], expected, 1e-4) << i << "," << j;
    }
}

void shared_histogram(Cases& t) {
  const int n = 50000;
  std::vector<unsigned char> in(n);
  std::mt19937 random(4);
  // Half of the draws are folded into 0 to 15, so each of those bins gets about 1660 of the 50000
  // values against about 98 for another bin. Many threads then contend for the same few counters,
  // where a lost update would show in the exact comparison.
  for (auto& v : in) v = (unsigned char)(random() % 256 < 128 ? random() % 16 : random() % 256);
  CUdeviceptr d_in = t.upload(in), d_bins = t.zeros<unsigned>(256);
  int count = n;
  CU_ASSERT(t.launch("histogram", {5}, {256}, {&d_in, &d_bins, &count}));
  std::vector<unsigned> expected(256);
  for (unsigned char v : in) ++expected[v];
  EXPECT_EQ(t.download<unsigned>(d_bins, 256), expected);
}

// Neither side is a multiple of the 32-wide tile, so the grid rounds up to 2 x 3 blocks and the
// last tiles cover only columns 32 to 44 and rows 64 to 69. The output is 45 rows of 70, so
// element (i, j) lands at j * rows + i.
void padded_transpose(Cases& t) {
  const int rows = 70, columns = 45;
  const auto in = random_floats(rows * columns, 5);
  CUdeviceptr d_in = t.upload(in), d_out = t.zeros<float>(rows * columns);
  int r = rows, c = columns;
  CU_ASSERT(t.launch("transpose", {(columns + 31) / 32, (rows + 31) / 32}, {32, 8}, {&d_in, &d_out, &r, &c}));
  const auto out = t.download<float>(d_out, rows * columns);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) ASSERT_EQ(out[j * rows + i], in[i * columns + j]) << i << "," << j;
}

void warp_arg_min(Cases& t) {
  // (1000 + 95) / 96 gives 11 blocks; the last starts at 960 and has 40 elements, so its second
  // warp is partly filled and its third has none.
  const int n = 1000, threads = 96, blocks = (n + threads - 1) / threads;  // the last block is partly empty
  auto in = random_floats(n, 6);
  in[500] = in[10] = -5.0f;  // a tie: the lower index wins
  CUdeviceptr d_in = t.upload(in), d_best = t.zeros<int>(blocks);
  int count = n;
  CU_ASSERT(t.launch("warp_argmin", {blocks}, {threads}, {&d_in, &d_best, &count}));
  const auto best = t.download<int>(d_best, blocks);
  for (int b = 0; b < blocks; ++b) {
    const int begin = b * threads, end = std::min(n, begin + threads);
    // The answer is an index into the whole input, not into the block, so the distance is taken
    // from in.begin().
    EXPECT_EQ(best[b], int(std::min_element(in.begin() + begin, in.begin() + end) - in.begin())) << "block " << b;
  }
}

void dynamic_shared_memory(Cases& t) {
  const int threads = 200, blocks = 4;
  std::vector<double> in(threads * blocks);
  // Values 0.5, 1.5, 2.5 and so on are all different and exact in a double, so an element in a
  // wrong place fails the equality below.
  std::iota(in.begin(), in.end(), 0.5);
  CUdeviceptr d_in = t.upload(in), d_out = t.zeros<double>(in.size());
  CU_ASSERT(t.launch("reverse_dynamic", {blocks}, {threads}, {&d_in, &d_out}, threads * sizeof(double)));
  const auto out = t.download<double>(d_out, in.size());
  for (int b = 0; b < blocks; ++b)
    for (int i = 0; i < threads; ++i) ASSERT_EQ(out[b * threads + i], in[b * threads + threads - 1 - i]);
  // Past the default 48 KiB only after the opt-in attribute.
  CUfunction f = t.kernel("reverse_dynamic");
  // This launch has to come before the attribute is set, or 64 KiB would no longer be refused. The
  // temporary vector lives until the end of the full expression, so its argument pointers are
  // valid during the call.
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 64 * 1024, nullptr, std::vector<void*>{&d_in, &d_out}.data(), nullptr),
            CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuFuncSetAttribute(f, kMaxDynamicSharedAttribute, 64 * 1024));
  CU_ASSERT(t.launch("reverse_dynamic", {1}, {threads}, {&d_in, &d_out}, 64 * 1024));
  EXPECT_EQ(t.download<double>(d_out, 1)[0], in[threads - 1]);
}

// The mangled names select axpy<float> and axpy<int>, so they change with the template's
// signature. Three blocks of 128 give 384 threads for 300 elements, and count tells the kernel
// where to stop. The results are 2i + 1 and 3i - i = 2i, small integers that a float holds
// exactly.
void template_kernel(Cases& t) {
  const int n = 300;
  std::vector<float> x(n), y(n);
  std::vector<int> xi(n), yi(n);
  for (int i = 0; i < n; ++i) {
    x[i] = float(i);
    y[i] = 1.0f;
    xi[i] = i;
    yi[i] = -i;
  }
  CUdeviceptr dx = t.upload(x), dy = t.upload(y), dxi = t.upload(xi), dyi = t.upload(yi);
  float a = 2.0f;
  int ai = 3, count = n;
  CU_ASSERT(t.launch("_Z4axpyIfEvT_PKS0_PS0_i", {3}, {128}, {&a, &dx, &dy, &count}));
  CU_ASSERT(t.launch("_Z4axpyIiEvT_PKS0_PS0_i", {3}, {128}, {&ai, &dxi, &dyi, &count}));
  const auto gy = t.download<float>(dy, n);
  const auto gyi = t.download<int>(dyi, n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(gy[i], 2.0f * float(i) + 1.0f);
    ASSERT_EQ(gyi[i], 2 * i);
  }
}

// Each block is smoothed alone: the reference pads its 256 cells with a zero at either end and
// never reads a neighbouring block. Those two pads stay zero through the swaps because the inner
// loop writes only cells 1 to 256.
void barrier_in_a_loop(Cases& t) {
  const int blocks = 2, steps = 5;
  auto values = random_floats(blocks * 256, 7);
  CUdeviceptr d = t.upload(values);
  int s = steps;
  CU_ASSERT(t.launch("smooth", {blocks}, {256}, {&d, &s}));
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> cells(258, 0.0f), next(258, 0.0f);
    for (int i = 0; i < 256; ++i) cells[i + 1] = values[b * 256 + i];
    for (int step = 0; step < steps; ++step) {
      // The results are compared for equality, so the order of the additions and the division by
      // 3.0f matter: another order may round differently.
      for (int i = 1; i <= 256; ++i) next[i] = (cells[i - 1] + cells[i] + cells[i + 1]) / 3.0f;
      std::swap(cells, next);
    }
    const auto got = t.download<float>(d, blocks * 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(got[b * 256 + i], cells[i + 1]) << b << "," << i;
  }
}

// Each thread writes eight words: six votes and reductions over its own warp, one shuffled value
// and one word for the whole block. The inputs run from -40 to 60, so negative values take part
// too.
void warp_votes_and_reductions(Cases& t) {
  const int threads = 64;
  std::vector<int> in(threads);
  for (int i = 0; i < threads; ++i) in[i] = (i * 37) % 101 - 40;
  in[45] = 7;
  CUdeviceptr d_in = t.upload(in), d_out = t.zeros<unsigned>(threads * 8);
  CU_ASSERT(t.launch("warp_votes", {1}, {threads}, {&d_in, &d_out}));
  const auto out = t.download<unsigned>(d_out, threads * 8);
  unsigned block_count = 0;
  bool block_or = false, block_and = true;
  for (int v : in) {
    block_count += v > 0;
    block_or |= v == 7;
    block_and &= v > -100;
  }
  for (int i = 0; i < threads; ++i) {
    const int warp = i / 32, lane = i % 32;
    unsigned ballot = 0, match = 0, sum = 0;
    int least = in[warp * 32];
    bool all = true, any = false;
    for (int l = 0; l < 32; ++l) {
      const int v = in[warp * 32 + l];
      ballot |= unsigned(v > 0) << l;
      all &= v > -100;
      any |= v > 50;
      // The remainder keeps the sign of its left side, so -3 and 1 fall into different groups (-3
      // and 1), not the same one.
      match |= unsigned(v % 4 == in[i] % 4) << l;
      // Negative values wrap modulo 2^32, as the downloaded word does, so the two compare
      // directly.
      sum += unsigned(v);
      least = std::min(least, v);
    }
    // The shuffle by 3 stays inside groups of 16 lanes. Lane 20 reads lane 17, but lanes 0 to 2
    // and 16 to 18 have no source in their group and keep their own value.
    const int up_source = lane % 16 >= 3 ? i - 3 : i;
    const unsigned* o = &out[8 * i];
    EXPECT_EQ(o[0], ballot) << i;
    EXPECT_EQ(o[1], unsigned(all)) << i;
    EXPECT_EQ(o[2], unsigned(any)) << i;
    EXPECT_EQ(o[3], match) << i;
    EXPECT_EQ(o[4], sum) << i;
    EXPECT_EQ(int(o[5]), least) << i;
    EXPECT_EQ(o[6], unsigned(in[up_source])) << i;
    // Three block-wide answers share one word in separate decimal places. The count is at most 64,
    // so it cannot run into the thousands: 37 positive inputs with both votes true give 101037.
    EXPECT_EQ(o[7], block_count + 1000u * block_or + 100000u * block_and) << i;
  }
}

void device_intrinsics(Cases& t) {
  CUdeviceptr d_out = t.zeros<unsigned long long>(9), d_f = t.zeros<float>(9);
  CU_ASSERT(t.launch("intrinsics", {1}, {1}, {&d_out, &d_f}));
  const auto out = t.download<unsigned long long>(d_out, 9);
  const auto f = t.download<float>(d_f, 9);
  // The fourth value is -4 widened to 64 bits, so a kernel result that was zero-extended from 32
  // bits would not match.
  const std::vector<unsigned long long> expected{
      3u, 12u, 2u, (unsigned long long)-4ll, 7u, 0x3f800000u, 8 + 800 + 310000, 0x80000000u, 1};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(f[0], 5.0f);
  EXPECT_EQ(f[1], 1.0f);
  // The float directly above 1.0f, so an error of a single unit in the last place fails.
  EXPECT_EQ(f[2], std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(f[3], 0.25f);
  EXPECT_EQ(f[4], 0.5f);
  EXPECT_NEAR(f[5], 1.0f, 1e-6);
  EXPECT_EQ(f[6], 3.14159274f);
  EXPECT_EQ(f[7], 1.0f);
  EXPECT_EQ(f[8], 21.0f);
}

void shared_and_global_atomics(Cases& t) {
  const int threads = 100;
  CUdeviceptr offsets = 0, total = 0;
  std::size_t bytes = 0;
  CU_ASSERT(cuModuleGetGlobal_v2(&offsets, &bytes, t.module(), "constant_offsets"));
  EXPECT_EQ(bytes, 4 * sizeof(int));
  const int offset_values[4] = {1, 2, 3, 4};
  // The offsets must be in place before the launch, and the reference below reads the same array.
  // Each offset less one equals i % 4, so the added total is 4950 + 150 = 5100.
  CU_ASSERT(cuMemcpyHtoD_v2(offsets, offset_values, sizeof offset_values));
  CU_ASSERT(cuModuleGetGlobal_v2(&total, &bytes, t.module(), "global_total"));
  CUdeviceptr d_out = t.zeros<int>(9), d_f = t.zeros<float>(1), d_l = t.zeros<unsigned long long>(1);
  CU_ASSERT(t.launch("atomics", {1}, {threads}, {&d_out, &d_f, &d_l}));
  const auto out = t.download<int>(d_out, 9);
  int add = 0, and_bits = -1, or_bits = 0, xor_bits = 0;
  for (int i = 0; i < threads; ++i) {
    add += i + offset_values[i % 4] - 1;
    // Indices 0 to 99 cover all bits 0 to 30, so the AND leaves only bit 31 and the OR sets
    // everything but bit 31.
    and_bits &= ~(1 << (i % 31));
    or_bits |= 1 << (i % 31);
    xor_bits ^= i;
  }
  EXPECT_EQ(out,
            (std::vector<int>{add, -50, 3 * (threads - 1), and_bits, or_bits, xor_bits, 7, threads, threads % 10}));
  EXPECT_EQ(t.download<float>(d_f, 1)[0], 0.5f * threads);
  EXPECT_EQ(t.download<unsigned long long>(d_l, 1)[0], (unsigned long long)(threads * (threads - 1) / 2));
}

// The two lines are searched for separately, so the case does not depend on which block prints
// first.
void device_printf(Cases& t) {
  testing::internal::CaptureStdout();
  const CUresult status = t.launch("say_hello", {2}, {32}, {std::vector<int>{42}.data()});
  // The capture ends before the status is checked, so a failed launch cannot leave standard output
  // redirected.
  const std::string printed = testing::internal::GetCapturedStdout();
  CU_ASSERT(status);
  EXPECT_NE(printed.find("hello 42 from block 0: 1.50 ok abc\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("hello 42 from block 1: 1.50 ok abc\n"), std::string::npos) << printed;
}

void largest_static_shared_memory(Cases& t) {
  CUdeviceptr d = t.zeros<unsigned>(1);
  int bytes = 0;
  CU_ASSERT(cuFuncGetAttribute(&bytes, kStaticSharedAttribute, t.kernel("large_shared")));
  EXPECT_EQ(bytes, 48 * 1024);
  CU_ASSERT(t.launch("large_shared", {3}, {128}, {&d}));
  const unsigned words = 48 * 1024 / 4;
  // The sum of 0 to 12287, which is 75491328. It is one block's sum, not three times that, though
  // three blocks run.
  EXPECT_EQ(t.download<unsigned>(d, 1)[0], unsigned(std::uint64_t(words) * (words - 1) / 2));
}

// A new case needs its function and a row here. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
const KernelCase kCases[] = {
    {"BlockReduction", block_reduction},
    {"InclusiveScan", inclusive_scan},
    {"TiledMatrixMultiply", tiled_matrix_multiply},
    {"HistogramWithSharedAtomics", shared_histogram},
    {"TransposeWithPaddedTile", padded_transpose},
    {"WarpArgMin", warp_arg_min},
    {"DynamicSharedMemory", dynamic_shared_memory},
    {"TemplateKernel", template_kernel},
    {"BarrierInsideALoop", barrier_in_a_loop},
    {"WarpVotesAndReductions", warp_votes_and_reductions},
    {"DeviceIntrinsics", device_intrinsics},
    {"SharedAndGlobalAtomics", shared_and_global_atomics},
    {"DevicePrintf", device_printf},
    {"LargestStaticSharedMemory", largest_static_shared_memory},
};

class KernelConformance : public CudaKernels, public testing::WithParamInterface<KernelCase> {};

// An ASSERT that fails inside a case returns only from that function, which is enough here as
// nothing follows the call.
TEST_P(KernelConformance, MatchesTheCpuReference) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(CudaKernels, KernelConformance, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

// Each fault ends its launch with the driver's code, which stays: every later
// synchronizing call answers it (ctest runs each case in a process of its
// own, as a faulted context is one a program starts afresh). The process
// lives on.
struct FaultCase {
  const char* name;
  // Both the kernel to launch and the key by which the test picks its arguments.
  const char* kernel;
  CUresult expected;
};

class KernelFaults : public CudaKernels, public testing::WithParamInterface<FaultCase> {
 protected:
  // Replaces the fixture's own TearDown without calling it. Freeing, unloading and releasing must
  // still succeed on a faulted context; only the synchronizing call is expected to return the
  // fault's code.
  void TearDown() override {
    for (CUdeviceptr p : buffers_) CU_EXPECT(cuMemFree_v2(p));
    buffers_.clear();
    EXPECT_EQ(cuCtxSynchronize(), GetParam().expected) << "still the fault's code at the end";
    CU_EXPECT(cuModuleUnload(module_));
    module_ = nullptr;
    CU_EXPECT(cuDevicePrimaryCtxRelease_v2(0));
  }
};

TEST_P(KernelFaults, EndTheLaunchWithTheDriversCodeForGood) {
  const FaultCase& fault = GetParam();
  CUdeviceptr unmapped = 16;  // the null page
  int negative = -1;
  // Stays empty for trap_now and stuck_barrier, which are launched without arguments.
  std::vector<void*> args;
  if (std::strcmp(fault.kernel, "store_through") == 0) args = {&unmapped};
  if (std::strcmp(fault.kernel, "assert_positive") == 0) args = {&negative};
  // Allocated before the fault, so the copy below reads from a valid buffer and its error can only
  // be the sticky code.
  CUdeviceptr d = zeros<unsigned>(1);
  EXPECT_EQ(launch(fault.kernel, {2}, {64}, args), fault.expected);
  EXPECT_EQ(cuCtxSynchronize(), fault.expected) << "sticky";
  unsigned word = 1;
  EXPECT_EQ(cuMemcpyDtoH_v2(&word, d, sizeof word), fault.expected) << "a synchronous copy after the fault";
}

INSTANTIATE_TEST_SUITE_P(CudaKernels, KernelFaults,
                         testing::Values(FaultCase{"IllegalAddress", "store_through", CUDA_ERROR_ILLEGAL_ADDRESS},
                                         FaultCase{"Assert", "assert_positive", CUDA_ERROR_ASSERT},
                                         FaultCase{"Trap", "trap_now", CUDA_ERROR_LAUNCH_FAILED},
                                         FaultCase{"StuckBarrier", "stuck_barrier", CUDA_ERROR_LAUNCH_FAILED}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Modules hold no thread-local storage: many load at once.
TEST_F(CudaKernels, TwoHundredModulesLoadAtOnce) {
  std::ifstream file(SOFTGPU_TEST_MODULE, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::string image = bytes.str();
  ASSERT_FALSE(image.empty());
  std::vector<CUmodule> modules(200);
  // Every load takes the same image, yet each gives a module of its own to be unloaded at the end.
  for (CUmodule& m : modules) CU_ASSERT(cuModuleLoadData(&m, image.data()));
  CUfunction f = nullptr;
  // The last module loaded is the one used, so the launch runs while the 199 others are still
  // held.
  CU_ASSERT(cuModuleGetFunction(&f, modules.back(), "_Z4axpyIiEvT_PKS0_PS0_i"));
  CUdeviceptr x = upload(std::vector<int>{1, 2}), y = upload(std::vector<int>{10, 20});
  int a = 2, n = 2;
  void* args[] = {&a, &x, &y, &n};
  CU_ASSERT(cuLaunchKernel(f, 1, 1, 1, 2, 1, 1, 0, nullptr, args, nullptr));
  // 2 * 1 + 10 = 12 and 2 * 2 + 20 = 24. The result is read before the unloading, since f belongs
  // to one of the modules.
  EXPECT_EQ(download<int>(y, 2), (std::vector<int>{12, 24}));
  for (CUmodule m : modules) CU_ASSERT(cuModuleUnload(m));
}

}  // namespace
}  // namespace softgpu_test
