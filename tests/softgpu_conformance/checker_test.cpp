// The checker of a checked module (vorn-kcc --check, checker.cu): one case
// per kind of finding, each with the launch's status and its one line, and
// clean kernels that give their answers and report nothing.
#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

// A driver entry point the GPU layer does not bind, as the software GPU exports it.
extern "C" CUresult cuDevicePrimaryCtxReset_v2(CUdevice device);

class Checker : public KernelTest {
 public:
  // The launch's result and the driver's lines on standard error
  // (AddressSanitizer adds lines of its own about jumps off a thread's fiber).
  std::pair<CUresult, std::string> checked_launch(const char* name, Shape grid, Shape block, std::vector<void*> args,
                                                  unsigned shared = 0) {
    testing::internal::CaptureStderr();
    const CUresult status = launch(name, grid, block, std::move(args), shared);
    const std::string written = testing::internal::GetCapturedStderr();
    std::string ours;
    for (std::size_t at = 0; at < written.size();) {
      const std::size_t end = std::min(written.find('\n', at), written.size() - 1) + 1;
      if (written.compare(at, 9, "softgpu: ") == 0) ours += written.substr(at, end - at);
      at = end;
    }
    return {status, ours};
  }
};

struct Finding {
  const char* kind;
  CUresult status;
  std::string line;  // a regular expression for the whole of standard error
  std::function<std::pair<CUresult, std::string>(Checker&)> run;
};

constexpr const char* kAddress = "0x[0-9a-f]+";

// Thread (5,0,0) of the last of `blocks` blocks of 64 threads stores word
// `index` of a 125-word buffer (with two blocks, threads 61 to 63 of the
// second store past the end too, after thread 5 in a block runner). Past the
// end but within the 256-byte rounding of its storage, so that no other
// allocation can lie there, whatever the allocator.
std::function<std::pair<CUresult, std::string>(Checker&)> store_word(const char* kernel, unsigned blocks, int index) {
  return [kernel, blocks, index](Checker& t) {
    CUdeviceptr out = t.zeros<int>(125);
    unsigned block = blocks - 1, who = 5;
    int word = index;
    return t.checked_launch(kernel, {blocks}, {64}, {&out, &block, &who, &word});
  };
}

TEST_F(Checker, ReportsEachKindOfFindingOnceWithItsThreadAndSourceLine) {
  softgpu::control::set_threads(6);
  const std::string at = std::string("at [^ ]*checker\\.cu:");
  const std::vector<Finding> findings{
      {"out of bounds global, block runner", CUDA_ERROR_ILLEGAL_ADDRESS,
       "softgpu: kernel \"store_word\", block \\(1,0,0\\), thread \\(5,0,0\\): out-of-bounds write of 4 bytes at " +
           std::string(kAddress) + " \\(8 bytes past the end of a 500-byte allocation at " + kAddress + "\\) " + at +
           "7 \\(store_word\\)\n",
       store_word("store_word", 2, 127)},
      {"out of bounds global, fibers", CUDA_ERROR_ILLEGAL_ADDRESS,
       "softgpu: kernel \"store_word_after_barrier\", block \\(0,0,0\\), thread \\(5,0,0\\): out-of-bounds write of 4 "
       "bytes at " +
           std::string(kAddress) + " \\(0 bytes past the end of a 500-byte allocation at " + kAddress + "\\) " + at +
           "14 \\(store_word_after_barrier\\)\n",
       store_word("store_word_after_barrier", 1, 125)},
      {"freed", CUDA_ERROR_ILLEGAL_ADDRESS,
       "softgpu: kernel \"load_word\", block \\(0,0,0\\), thread \\(0,0,0\\): invalid read of 4 bytes at " +
           std::string(kAddress) + " \\(0 bytes into a 256-byte allocation at " + kAddress + ", which was freed\\) " +
           at + "18 \\(load_word\\)\n",
       [](Checker& t) {
         CUdeviceptr in = 0, out = t.zeros<int>(64);
         EXPECT_EQ(cuMemAlloc_v2(&in, 256), CUDA_SUCCESS);
         EXPECT_EQ(cuMemFree_v2(in), CUDA_SUCCESS);
         return t.checked_launch("load_word", {1}, {64}, {&in, &out});
       }},
      {"shared out of bounds", CUDA_ERROR_ILLEGAL_ADDRESS,
       "softgpu: kernel \"store_shared\", block \\(0,0,0\\), thread \\(10,0,0\\): out-of-bounds write of 4 bytes at " +
           std::string(kAddress) + " \\(12 bytes past the end of the block's 256 bytes of shared memory\\) " + at +
           "23 \\(store_shared\\)\n",
       [](Checker& t) {
         CUdeviceptr out = t.zeros<int>(64);
         unsigned who = 10;
         int index = 67;
         return t.checked_launch("store_shared", {1}, {64}, {&out, &who, &index});
       }},
      {"local out of bounds", CUDA_ERROR_ILLEGAL_ADDRESS,
       "softgpu: kernel \"read_local\", block \\(0,0,0\\), thread \\(7,0,0\\): out-of-bounds read of 4 bytes at " +
           std::string(kAddress) + " \\(4 bytes past the end of a 32-byte local variable\\) " + at +
           "32 \\(read_local\\)\n",
       [](Checker& t) {
         CUdeviceptr in = t.zeros<int>(64), out = t.zeros<int>(64);
         unsigned who = 7;
         int index = 9;
         return t.checked_launch("read_local", {1}, {64}, {&in, &out, &who, &index});
       }},
      {"synccheck", CUDA_ERROR_LAUNCH_FAILED,
       "softgpu: kernel \"barrier_some\", block \\(0,0,0\\), thread \\(0,0,0\\): barrier error: the thread passed "
       "the barrier " +
           at + "38 \\(barrier_some\\), which thread \\(16,0,0\\) never reached \\(it returned " + at +
           "\\d+ \\(barrier_some\\)\\)\n",
       [](Checker& t) {
         CUdeviceptr out = t.zeros<int>(32);
         unsigned limit = 16;
         return t.checked_launch("barrier_some", {1}, {32}, {&out, &limit});
       }},
      // Thread 0 runs first: it reads its neighbour's word before that is
      // written, and thread 63 reads word 0 that thread 0 wrote.
      {"racecheck", CUDA_SUCCESS,
       "softgpu: kernel \"neighbour\", block \\(0,0,0\\), thread \\(1,0,0\\): race on shared memory: a write of "
       "byte 4 " +
           at + "46 \\(neighbour\\), which thread \\(0,0,0\\) read " + at +
           "48 \\(neighbour\\) with no barrier between them\n"
           "softgpu: kernel \"neighbour\", block \\(0,0,0\\), thread \\(63,0,0\\): race on shared memory: a read "
           "of byte 0 " +
           at + "48 \\(neighbour\\), which thread \\(0,0,0\\) wrote " + at +
           "46 \\(neighbour\\) with no barrier between them\n",
       [](Checker& t) {
         CUdeviceptr out = t.zeros<int>(64);
         bool synced = false;
         return t.checked_launch("neighbour", {1}, {64}, {&out, &synced});
       }},
  };
  for (const Finding& finding : findings) {
    const auto [status, report] = finding.run(*this);
    EXPECT_EQ(status, finding.status) << finding.kind;
    EXPECT_TRUE(std::regex_match(report, std::regex(finding.line))) << finding.kind << ":\n" << report;
    CU_ASSERT(cuDevicePrimaryCtxReset_v2(0));
    CU_ASSERT(cuCtxSetCurrent(context_));
  }
}

// Clean kernels give their answers and report nothing: barriers, __syncwarp,
// shared and dynamic shared memory, a __constant__ table, a local array and
// atomics on fibers; a grid-stride copy in a block runner; the race case's
// kernel with its barrier; the device heap.
TEST_F(Checker, CleanKernelsReportNothing) {
  softgpu::control::set_threads(6);
  const int n = 500, blocks = 4, threads = 128;
  std::vector<int> values(n);
  std::iota(values.begin(), values.end(), -100);
  CUdeviceptr in = upload(values), sums = zeros<int>(blocks), total = zeros<int>(1), copy = zeros<int>(n);
  int count = n;
  const auto [summed, sum_report] =
      checked_launch("clean_sum", {blocks}, {threads}, {&in, &sums, &total, &count}, threads * sizeof(int));
  EXPECT_EQ(summed, CUDA_SUCCESS);
  EXPECT_EQ(sum_report, "");
  const int weights[4] = {1, 2, 3, 4};
  int expected_total = 0;
  const auto block_sums = download<int>(sums, blocks);
  for (int b = 0; b < blocks; ++b) {
    int sum = 0;
    for (int i = b * threads; i < std::min(n, (b + 1) * threads); ++i) sum += values[i] * weights[i % threads % 4];
    EXPECT_EQ(block_sums[b], sum + 1000 * 32) << "block " << b;
    expected_total += sum;
  }
  EXPECT_EQ(download<int>(total, 1)[0], expected_total);

  const auto [copied, copy_report] = checked_launch("clean_copy", {3}, {64}, {&in, &copy, &count});
  EXPECT_EQ(copied, CUDA_SUCCESS);
  EXPECT_EQ(copy_report, "");
  EXPECT_EQ(download<int>(copy, n), values);

  CUdeviceptr out = zeros<int>(64);
  bool synced = true;
  const auto [neighbours, neighbour_report] = checked_launch("neighbour", {2}, {64}, {&out, &synced});
  EXPECT_EQ(neighbours, CUDA_SUCCESS);
  EXPECT_EQ(neighbour_report, "");
  const auto words = download<int>(out, 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(words[i], (i + 1) % 64);

  const auto [heap, heap_report] = checked_launch("clean_heap", {1}, {64}, {&out});
  EXPECT_EQ(heap, CUDA_SUCCESS);
  EXPECT_EQ(heap_report, "");
  const auto heap_sums = download<int>(out, 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(heap_sums[i], 4 * i + 6);
}

}  // namespace
}  // namespace softgpu_test
