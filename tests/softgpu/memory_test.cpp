// Device memory: allocation, release, set, copies and address checking.
#include <cstring>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using MemoryTest = DriverTest;

TEST_F(MemoryTest, CopiesRoundTripThroughEveryDirection) {
  constexpr std::size_t kBytes = 4096 + 3;
  std::vector<unsigned char> source(kBytes), back(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
  CUdeviceptr a = 0, b = 0;
  CU_ASSERT(cuMemAlloc_v2(&a, kBytes));
  CU_ASSERT(cuMemAllocAsync(&b, kBytes, nullptr));
  EXPECT_EQ(a % 256, 0u) << "device allocations are 256-byte aligned";
  CU_ASSERT(cuMemcpyHtoD_v2(a, source.data(), kBytes));
  CU_ASSERT(cuMemcpyDtoDAsync_v2(b, a, kBytes, nullptr));
  CU_ASSERT(cuMemcpyDtoHAsync_v2(back.data(), b, kBytes, nullptr));
  EXPECT_EQ(back, source);
  CU_ASSERT(cuMemsetD8Async(b + 10, 0xAB, 100, nullptr));
  CU_ASSERT(cuMemcpyDtoD_v2(a, b, kBytes));
  CU_ASSERT(cuMemcpyDtoH_v2(back.data(), a, kBytes));
  for (std::size_t i = 0; i < kBytes; ++i) ASSERT_EQ(back[i], i >= 10 && i < 110 ? 0xAB : source[i]) << "byte " << i;
  CU_ASSERT(cuMemFreeAsync(b, nullptr));
  CU_ASSERT(cuMemFree_v2(a));
}

// Every address handed to a free, copy or set is checked against the live
// allocations; the driver's answer for a bad one is CUDA_ERROR_INVALID_VALUE.
TEST_F(MemoryTest, RejectsUnknownFreedAndOutOfRangeAddresses) {
  constexpr std::size_t kBytes = 1024;
  CUdeviceptr live = 0, freed = 0;
  CU_ASSERT(cuMemAlloc_v2(&live, kBytes));
  CU_ASSERT(cuMemAlloc_v2(&freed, kBytes));
  CU_ASSERT(cuMemFree_v2(freed));
  std::vector<char> host(2 * kBytes);
  const CUdeviceptr stack_address = reinterpret_cast<CUdeviceptr>(host.data());
  struct Case {
    const char* what;
    CUdeviceptr address;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"freed allocation", freed, 16},
      {"host memory the driver never gave out", stack_address, 16},
      {"null", 0, 16},
      {"past the end", live + kBytes, 1},
      {"overruns the end", live + kBytes - 8, 16},
      {"larger than the allocation", live, kBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cuMemsetD8_v2(c.address, 0, c.bytes), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemsetD8Async(c.address, 0, c.bytes, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyHtoD_v2(c.address, host.data(), c.bytes), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyHtoDAsync_v2(c.address, host.data(), c.bytes, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyDtoH_v2(host.data(), c.address, c.bytes), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyDtoHAsync_v2(host.data(), c.address, c.bytes, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyDtoD_v2(c.address, live, c.bytes), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyDtoDAsync_v2(live, c.address, c.bytes, nullptr), CUDA_ERROR_INVALID_VALUE);
  }
  // Only the start of a live allocation can be freed, and only once.
  for (CUdeviceptr bad : {freed, live + 256, stack_address, CUdeviceptr(0)}) {
    EXPECT_EQ(cuMemFree_v2(bad), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemFreeAsync(bad, nullptr), CUDA_ERROR_INVALID_VALUE);
  }
  EXPECT_EQ(cuMemFreeHost(reinterpret_cast<void*>(live)), CUDA_ERROR_INVALID_VALUE);
  // A range inside the allocation is fine.
  CU_EXPECT(cuMemsetD8_v2(live + 8, 1, kBytes - 8));
  CU_ASSERT(cuMemFree_v2(live));
}

TEST_F(MemoryTest, AllocationBeyondCapacityIsOutOfMemoryAndInfoIsTruthful) {
  std::size_t total = 0, free_before = 0, reported_total = 0;
  CU_ASSERT(cuDeviceTotalMem_v2(&total, 0));
  CU_ASSERT(cuMemGetInfo_v2(&free_before, &reported_total));
  EXPECT_EQ(reported_total, total);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc_v2(&p, total + 1), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuMemAllocAsync(&p, total + 1, nullptr), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuMemAllocManaged(&p, total + 1, CU_MEM_ATTACH_GLOBAL), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuMemAlloc_v2(&p, 0), CUDA_ERROR_INVALID_VALUE) << "the driver refuses empty allocations";

  constexpr std::size_t kMegabyte = 1 << 20;
  CU_ASSERT(cuMemAlloc_v2(&p, kMegabyte));
  std::size_t free_during = 0;
  CU_ASSERT(cuMemGetInfo_v2(&free_during, &reported_total));
  EXPECT_EQ(free_before - free_during, kMegabyte);
  CU_ASSERT(cuMemFree_v2(p));
  std::size_t free_after = 0;
  CU_ASSERT(cuMemGetInfo_v2(&free_after, &reported_total));
  EXPECT_EQ(free_after, free_before);
}

TEST_F(MemoryTest, SmallerCapacityFromTheControlsLimitsAllocations) {
  std::size_t original = 0;
  CU_ASSERT(cuDeviceTotalMem_v2(&original, 0));
  softgpu::control::set_total_memory(1 << 20);
  CUdeviceptr first = 0, second = 0;
  EXPECT_EQ(cuMemAlloc_v2(&first, 768 << 10), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc_v2(&second, 512 << 10), CUDA_ERROR_OUT_OF_MEMORY);
  CU_EXPECT(cuMemFree_v2(first));
  EXPECT_EQ(cuMemAlloc_v2(&second, 512 << 10), CUDA_SUCCESS) << "freed memory is available again";
  CU_EXPECT(cuMemFree_v2(second));
  softgpu::control::set_total_memory(original);
}

// Stream-ordered free: work queued before the free still sees the memory; the
// address is invalid for anything issued after the call.
TEST_F(MemoryTest, StreamOrderedFreeWaitsForEarlierWork) {
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  CUdeviceptr scratch = 0, result = 0;
  CU_ASSERT(cuMemAllocAsync(&scratch, sizeof(unsigned), stream));
  CU_ASSERT(cuMemAlloc_v2(&result, sizeof(unsigned)));
  unsigned value = 77, spins = 5'000'000;
  void* slow_args[] = {&scratch, &value, &spins};
  CU_ASSERT(cuLaunchKernel(kernel("slow_store"), 1, 1, 1, 1, 1, 1, 0, stream, slow_args, nullptr));
  void* copy_args[] = {&scratch, &result};
  CU_ASSERT(cuLaunchKernel(kernel("copy_word"), 1, 1, 1, 1, 1, 1, 0, stream, copy_args, nullptr));
  CU_ASSERT(cuMemFreeAsync(scratch, stream));
  unsigned host = 0;
  EXPECT_EQ(cuMemcpyDtoHAsync_v2(&host, scratch, sizeof host, stream), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuMemcpyDtoHAsync_v2(&host, result, sizeof host, stream));
  EXPECT_EQ(host, 77u);
  CU_ASSERT(cuStreamSynchronize(stream));
  CU_ASSERT(cuMemFree_v2(result));
  CU_ASSERT(cuStreamDestroy_v2(stream));
}

// A small block released on a stream may serve that stream's next
// allocations at once, but its storage stays untouched by any work queued
// after the release, on that stream or another, until the stream's earlier
// work has read it.
TEST_F(MemoryTest, ReleasedSmallBlocksServeOnlyTheStreamsLaterWork) {
  CUstream held = nullptr, other = nullptr;
  CU_ASSERT(cuStreamCreate(&held, CU_STREAM_NON_BLOCKING));
  CU_ASSERT(cuStreamCreate(&other, CU_STREAM_NON_BLOCKING));
  CUdeviceptr total = 0;
  CU_ASSERT(cuMemAlloc_v2(&total, sizeof(unsigned long long)));
  CU_ASSERT(cuMemsetD8_v2(total, 0, sizeof(unsigned long long)));
  constexpr unsigned kBlocks = 4;  // several, so every kept block is handed out again
  CUdeviceptr words[kBlocks] = {};
  for (CUdeviceptr& word : words) {
    CU_ASSERT(cuMemAllocAsync(&word, sizeof(unsigned), held));
    CU_ASSERT(cuMemsetD8Async(word, 0x4d, sizeof(unsigned), held));
  }
  Gate gate(kernel("wait_for_gate"));
  CU_ASSERT(gate.hold(held));
  unsigned one = 1;
  for (CUdeviceptr& word : words) {
    void* sum_args[] = {&word, &total, &one};
    CU_ASSERT(cuLaunchKernel(kernel("sum_into"), 1, 1, 1, 1, 1, 1, 0, held, sum_args, nullptr));
    CU_ASSERT(cuMemFreeAsync(word, held));
  }
  // New small blocks on both streams, written at once on the other stream
  // and after the reads on the held one.
  CUdeviceptr again[kBlocks] = {}, elsewhere[kBlocks] = {};
  for (unsigned i = 0; i < kBlocks; ++i) {
    CU_ASSERT(cuMemAllocAsync(&elsewhere[i], sizeof(unsigned), other));
    CU_ASSERT(cuMemsetD8Async(elsewhere[i], 0xff, sizeof(unsigned), other));
    CU_ASSERT(cuMemAllocAsync(&again[i], sizeof(unsigned), held));
    CU_ASSERT(cuMemsetD8Async(again[i], 0x05, sizeof(unsigned), held));
  }
  CU_ASSERT(cuStreamSynchronize(other));
  gate.open();
  CU_ASSERT(cuStreamSynchronize(held));
  unsigned long long sum = 0;
  CU_ASSERT(cuMemcpyDtoH_v2(&sum, total, sizeof sum));
  EXPECT_EQ(sum, kBlocks * 0x4d4d4d4dull) << "a released block was written before the stream's earlier work read it";
  for (unsigned i = 0; i < kBlocks; ++i) {
    unsigned value = 0;
    CU_ASSERT(cuMemcpyDtoH_v2(&value, again[i], sizeof value));
    EXPECT_EQ(value, 0x05050505u);
    CU_ASSERT(cuMemFreeAsync(again[i], held));
    CU_ASSERT(cuMemFreeAsync(elsewhere[i], other));
  }
  CU_ASSERT(cuStreamSynchronize(held));
  CU_ASSERT(cuStreamSynchronize(other));
  CU_ASSERT(cuMemFree_v2(total));
  CU_ASSERT(cuStreamDestroy_v2(held));
  CU_ASSERT(cuStreamDestroy_v2(other));
}

TEST_F(MemoryTest, HostAndManagedAllocationsAreUsableByTheDevice) {
  constexpr unsigned kN = 1000;
  void* pinned = nullptr;
  CU_ASSERT(cuMemHostAlloc(&pinned, kN * sizeof(unsigned), CU_MEMHOSTALLOC_PORTABLE));
  CUdeviceptr managed = 0;
  CU_ASSERT(cuMemAllocManaged(&managed, kN * sizeof(unsigned), CU_MEM_ATTACH_GLOBAL));
  unsigned count = kN;
  void* args[] = {&managed, &count};
  CU_ASSERT(cuLaunchKernel(kernel("fill_index"), 4, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr));
  CUmemLocation device{1, 0};
  CU_EXPECT(cuMemAdvise_v2(managed, kN * sizeof(unsigned), 1, device));
  CU_EXPECT(cuMemPrefetchAsync_v2(managed, kN * sizeof(unsigned), device, 0, nullptr));
  CU_EXPECT(cuStreamAttachMemAsync(nullptr, managed, 0, CU_MEM_ATTACH_GLOBAL));
  // Into page-locked memory the copy is asynchronous: complete after a synchronize.
  CU_ASSERT(cuMemcpyDtoHAsync_v2(pinned, managed, kN * sizeof(unsigned), nullptr));
  CU_ASSERT(cuCtxSynchronize());
  const auto* values = static_cast<const unsigned*>(pinned);
  for (unsigned i = 0; i < kN; ++i) ASSERT_EQ(values[i], i);
  EXPECT_EQ(cuMemAllocManaged(&managed, 16, 0), CUDA_ERROR_INVALID_VALUE) << "attach flags are required";
  CU_ASSERT(cuMemFreeHost(pinned));
  EXPECT_EQ(cuMemFreeHost(pinned), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuMemFree_v2(managed));
}

}  // namespace
}  // namespace softgpu_test
