// A program written only against the driver's C interface: context, buffers,
// copies, a CPU kernel module, launches, synchronization, results.
#include <numeric>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using LaunchTest = DriverTest;

TEST_F(LaunchTest, FillsAndUpdatesABufferThroughKernels) {
  constexpr unsigned n = 5000;  // not a multiple of the block size
  CUdeviceptr indices = 0, values = 0;
  CU_ASSERT(cuMemAlloc_v2(&indices, n * sizeof(unsigned)));
  CU_ASSERT(cuMemAlloc_v2(&values, n * sizeof(float)));
  std::vector<float> host(n);
  std::iota(host.begin(), host.end(), 0.5f);
  CU_ASSERT(cuMemcpyHtoD_v2(values, host.data(), n * sizeof(float)));

  unsigned count = n;
  void* fill_args[] = {&indices, &count};
  CU_ASSERT(cuLaunchKernel(kernel("fill_index"), (n + 255) / 256, 1, 1, 256, 1, 1, 0, nullptr, fill_args, nullptr));
  float addend = 2.0f;
  void* add_args[] = {&values, &addend, &count};
  CU_ASSERT(cuLaunchKernel(kernel("add_scalar"), (n + 127) / 128, 1, 1, 128, 1, 1, 0, nullptr, add_args, nullptr));
  CU_ASSERT(cuCtxSynchronize());

  std::vector<unsigned> got_indices(n);
  std::vector<float> got_values(n);
  CU_ASSERT(cuMemcpyDtoH_v2(got_indices.data(), indices, n * sizeof(unsigned)));
  CU_ASSERT(cuMemcpyDtoH_v2(got_values.data(), values, n * sizeof(float)));
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_EQ(got_indices[i], i);
    ASSERT_EQ(got_values[i], host[i] + 2.0f);
  }
  CU_ASSERT(cuMemFree_v2(indices));
  CU_ASSERT(cuMemFree_v2(values));
}

TEST_F(LaunchTest, SetsIndexVariablesForEveryShape) {
  struct Shape {
    unsigned grid[3], block[3];
  };
  const Shape shapes[] = {{{1, 1, 1}, {1, 1, 1}}, {{3, 1, 1}, {4, 1, 1}}, {{2, 3, 4}, {5, 2, 3}}, {{1, 2, 1}, {1, 1, 7}}};
  for (const Shape& shape : shapes) {
    const unsigned blocks = shape.grid[0] * shape.grid[1] * shape.grid[2];
    const unsigned threads = shape.block[0] * shape.block[1] * shape.block[2];
    const std::size_t bytes = std::size_t(blocks) * threads * sizeof(unsigned);
    CUdeviceptr thread_code = 0, block_code = 0, shape_code = 0;
    CU_ASSERT(cuMemAlloc_v2(&thread_code, bytes));
    CU_ASSERT(cuMemAlloc_v2(&block_code, bytes));
    CU_ASSERT(cuMemAlloc_v2(&shape_code, 2 * sizeof(unsigned)));
    void* args[] = {&thread_code, &block_code, &shape_code};
    CU_ASSERT(cuLaunchKernel(kernel("where_am_i"), shape.grid[0], shape.grid[1], shape.grid[2], shape.block[0],
                             shape.block[1], shape.block[2], 0, nullptr, args, nullptr));
    std::vector<unsigned> threads_seen(blocks * threads), blocks_seen(blocks * threads), shape_seen(2);
    CU_ASSERT(cuMemcpyDtoH_v2(threads_seen.data(), thread_code, bytes));
    CU_ASSERT(cuMemcpyDtoH_v2(blocks_seen.data(), block_code, bytes));
    CU_ASSERT(cuMemcpyDtoH_v2(shape_seen.data(), shape_code, 2 * sizeof(unsigned)));
    auto code = [](unsigned x, unsigned y, unsigned z) { return x | y << 8 | z << 16; };
    EXPECT_EQ(shape_seen[0], code(shape.grid[0], shape.grid[1], shape.grid[2]));
    EXPECT_EQ(shape_seen[1], code(shape.block[0], shape.block[1], shape.block[2]));
    unsigned slot = 0;
    for (unsigned bz = 0; bz < shape.grid[2]; ++bz)
      for (unsigned by = 0; by < shape.grid[1]; ++by)
        for (unsigned bx = 0; bx < shape.grid[0]; ++bx)
          for (unsigned tz = 0; tz < shape.block[2]; ++tz)
            for (unsigned ty = 0; ty < shape.block[1]; ++ty)
              for (unsigned tx = 0; tx < shape.block[0]; ++tx, ++slot) {
                ASSERT_EQ(threads_seen[slot], code(tx, ty, tz)) << "slot " << slot;
                ASSERT_EQ(blocks_seen[slot], code(bx, by, bz)) << "slot " << slot;
              }
    for (CUdeviceptr p : {thread_code, block_code, shape_code}) CU_ASSERT(cuMemFree_v2(p));
  }
}

TEST_F(LaunchTest, AtomicsAddUpAcrossParallelBlocks) {
  constexpr unsigned n = 1 << 16;
  std::vector<unsigned> values(n);
  std::iota(values.begin(), values.end(), 1u);
  CUdeviceptr device_values = 0, total = 0;
  CU_ASSERT(cuMemAlloc_v2(&device_values, n * sizeof(unsigned)));
  CU_ASSERT(cuMemAlloc_v2(&total, sizeof(unsigned long long)));
  CU_ASSERT(cuMemcpyHtoD_v2(device_values, values.data(), n * sizeof(unsigned)));
  CU_ASSERT(cuMemsetD8_v2(total, 0, sizeof(unsigned long long)));
  unsigned count = n;
  void* args[] = {&device_values, &total, &count};
  CU_ASSERT(cuLaunchKernel(kernel("sum_into"), n / 64, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr));
  unsigned long long got = 0;
  CU_ASSERT(cuMemcpyDtoH_v2(&got, total, sizeof got));
  EXPECT_EQ(got, std::accumulate(values.begin(), values.end(), 0ull));
  CU_ASSERT(cuMemFree_v2(device_values));
  CU_ASSERT(cuMemFree_v2(total));
}

// The driver copies parameter values when cuLaunchKernel is called, with the
// sizes and alignments of the kernel's signature.
TEST_F(LaunchTest, CopiesParameterValuesAtTheCall) {
  CUdeviceptr out = 0, gate = 0;
  CU_ASSERT(cuMemAlloc_v2(&out, 4 * sizeof(unsigned long long)));
  CU_ASSERT(cuMemAlloc_v2(&gate, sizeof(unsigned)));
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  // Keep the stream busy so that the launch runs well after the call returned.
  unsigned value = 1, spins = 20'000'000;
  void* slow_args[] = {&gate, &value, &spins};
  CU_ASSERT(cuLaunchKernel(kernel("slow_store"), 1, 1, 1, 1, 1, 1, 0, stream, slow_args, nullptr));
  char c = 'z';
  double d = 2.25;
  CUdeviceptr out_param = out;
  short s = 1234;
  float f = 3.5f;
  void* args[] = {&c, &d, &out_param, &s, &f};
  CU_ASSERT(cuLaunchKernel(kernel("echo_mixed"), 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr));
  c = 'a', d = 100.0, out_param = gate, s = 7, f = 50.0f;  // changed after the call: must not matter
  CU_ASSERT(cuStreamSynchronize(stream));
  unsigned long long got[4] = {};
  CU_ASSERT(cuMemcpyDtoH_v2(got, out, sizeof got));
  EXPECT_EQ(got[0], (unsigned long long)'z');
  EXPECT_EQ(got[1], 9u);
  EXPECT_EQ(got[2], 1234u);
  EXPECT_EQ(got[3], 7u);
  CU_ASSERT(cuStreamDestroy_v2(stream));
  CU_ASSERT(cuMemFree_v2(out));
  CU_ASSERT(cuMemFree_v2(gate));
}

}  // namespace
}  // namespace softgpu_test
