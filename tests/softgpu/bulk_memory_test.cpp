// Large sets and copies, which run in pieces on every pool thread and stream
// past the caches: every element lands, the bytes around the range stay, and
// the results are the same on one thread and on six.
#include <cstring>
#include <vector>

#include "driver_test_support.h"
#include "entry_points.h"

namespace {

using softgpu_test::DriverTest;

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kGuard = 64;  // bytes checked on each side of a range
constexpr unsigned char kUntouched = 0xee;

// The byte at index i of a source: no period a piece boundary could hide.
unsigned char pattern_byte(std::size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); }

class BulkMemoryTest : public DriverTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    softgpu::control::set_threads(GetParam());
  }
  void TearDown() override {
    softgpu::control::set_threads(std::thread::hardware_concurrency());
    for (CUdeviceptr buffer : buffers_) CU_EXPECT(cuMemFree_v2(buffer));
    DriverTest::TearDown();
  }

  // A device buffer of `bytes` plus guards on both sides, all kUntouched;
  // the address returned is `offset` bytes past the first guard.
  CUdeviceptr guarded(std::size_t bytes, std::size_t offset = 0) {
    CUdeviceptr base = 0;
    EXPECT_EQ(cuMemAlloc_v2(&base, bytes + offset + 2 * kGuard), CUDA_SUCCESS);
    EXPECT_EQ(cuMemsetD8_v2(base, kUntouched, bytes + offset + 2 * kGuard), CUDA_SUCCESS);
    buffers_.push_back(base);
    return base + kGuard + offset;
  }

  static std::vector<unsigned char> read(CUdeviceptr address, std::size_t bytes) {
    std::vector<unsigned char> out(bytes);
    EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), address, bytes), CUDA_SUCCESS);
    return out;
  }

  // Asserts the guards around [address, address + bytes) still hold kUntouched.
  static void expect_guards(CUdeviceptr address, std::size_t bytes) {
    const std::vector<unsigned char> untouched(kGuard, kUntouched);
    EXPECT_EQ(read(address - kGuard, kGuard), untouched) << "bytes before the range changed";
    EXPECT_EQ(read(address + bytes, kGuard), untouched) << "bytes after the range changed";
  }

  // The index of the first byte of `actual` that differs from the source's pattern, or npos.
  static std::size_t first_wrong(const std::vector<unsigned char>& actual) {
    for (std::size_t i = 0; i < actual.size(); ++i)
      if (actual[i] != pattern_byte(i)) return i;
    return std::string::npos;
  }

  static std::vector<unsigned char> source(std::size_t bytes) {
    std::vector<unsigned char> bytes_out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) bytes_out[i] = pattern_byte(i);
    return bytes_out;
  }

  std::vector<CUdeviceptr> buffers_;
};

struct SetCase {
  const char* name;
  unsigned element_size;
  std::size_t offset;  // bytes past an allocation's start: not at a 16-byte boundary
  std::size_t count;   // elements
  bool async;
};

// Pieces without streaming (3 MiB) and streamed (40 MiB), each starting and
// ending off a 16-byte boundary.
const SetCase kSetCases[] = {
    {"bytes_in_pieces", 1, 3, 3 * kMiB + 5, false},      {"bytes_streamed", 1, 7, 40 * kMiB + 9, false},
    {"halves_in_pieces", 2, 6, 3 * kMiB / 2 + 3, false}, {"halves_streamed", 2, 2, 40 * kMiB / 2 + 7, true},
    {"words_in_pieces", 4, 4, 3 * kMiB / 4 + 1, true},   {"words_streamed", 4, 12, 40 * kMiB / 4 + 3, false},
};

TEST_P(BulkMemoryTest, LargeSetsWriteEveryElementAndNothingElse) {
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  for (const SetCase& set : kSetCases) {
    SCOPED_TRACE(set.name);
    const std::size_t bytes = set.count * set.element_size;
    const CUdeviceptr dst = guarded(bytes, set.offset);
    const uint32_t value = set.element_size == 1 ? 0x5a : set.element_size == 2 ? 0xa55a : 0x01a2b3c4u;
    CUresult status = CUDA_ERROR_UNKNOWN;
    if (set.element_size == 1)
      status = set.async ? cuMemsetD8Async(dst, 0x5a, set.count, stream) : cuMemsetD8_v2(dst, 0x5a, set.count);
    if (set.element_size == 2)
      status = set.async ? cuMemsetD16Async(dst, 0xa55a, set.count, stream) : cuMemsetD16_v2(dst, 0xa55a, set.count);
    if (set.element_size == 4)
      status = set.async ? cuMemsetD32Async(dst, value, set.count, stream) : cuMemsetD32_v2(dst, value, set.count);
    ASSERT_EQ(status, CUDA_SUCCESS);
    CU_ASSERT(cuStreamSynchronize(stream));
    const std::vector<unsigned char> written = read(dst, bytes);
    std::size_t wrong = std::string::npos;
    for (std::size_t i = 0; i < bytes && wrong == std::string::npos; ++i)
      if (written[i] != static_cast<unsigned char>(value >> (8 * (i % set.element_size)))) wrong = i;
    EXPECT_EQ(wrong, std::string::npos) << "first wrong byte";
    expect_guards(dst, bytes);
  }
  CU_EXPECT(cuStreamDestroy_v2(stream));
}

TEST_P(BulkMemoryTest, LargeCopiesOfEveryDirectionCarryEveryByte) {
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  for (const std::size_t bytes : {3 * kMiB + 11, 40 * kMiB + 13}) {
    SCOPED_TRACE(bytes);
    std::vector<unsigned char> host = source(bytes);
    const CUdeviceptr first = guarded(bytes, 5), second = guarded(bytes, 9), third = guarded(bytes, 1);
    CU_ASSERT(cuMemcpyHtoD_v2(first, host.data(), bytes));  // pageable, synchronous
    // Pageable, queued: the data is taken before the call returns.
    CU_ASSERT(cuMemcpyHtoDAsync_v2(third, host.data(), bytes, stream));
    std::fill(host.begin(), host.end(), 0);
    CU_ASSERT(cuStreamSynchronize(stream));
    CU_ASSERT(cuMemcpyDtoD_v2(second, first, bytes));
    std::vector<unsigned char> back(bytes);
    CU_ASSERT(cuMemcpyDtoHAsync_v2(back.data(), second, bytes, stream));  // pageable: done on return
    EXPECT_EQ(first_wrong(back), std::string::npos) << "host to device to device to host";
    EXPECT_EQ(first_wrong(read(third, bytes)), std::string::npos) << "queued copy from pageable memory";
    for (CUdeviceptr written : {first, second, third}) expect_guards(written, bytes);
  }
  CU_EXPECT(cuStreamDestroy_v2(stream));
}

TEST_P(BulkMemoryTest, OverlappingDeviceCopyMovesAsMemmove) {
  const std::size_t bytes = 40 * kMiB + 3, shift = kMiB + 7;
  const CUdeviceptr buffer = guarded(bytes + shift);
  std::vector<unsigned char> expected = source(bytes + shift);
  CU_ASSERT(cuMemcpyHtoD_v2(buffer, expected.data(), expected.size()));
  CU_ASSERT(cuMemcpyDtoD_v2(buffer + shift, buffer, bytes));  // forward over itself
  std::memmove(expected.data() + shift, expected.data(), bytes);
  EXPECT_EQ(read(buffer, expected.size()), expected);
  CU_ASSERT(cuMemcpyDtoD_v2(buffer, buffer + shift, bytes));  // and back
  std::memmove(expected.data(), expected.data() + shift, bytes);
  EXPECT_EQ(read(buffer, expected.size()), expected);
}

TEST_P(BulkMemoryTest, LargePitchedCopyWritesEachRowAndLeavesThePitchGaps) {
  constexpr std::size_t kWidth = 4001, kSourcePitch = 4096, kDestinationPitch = 4160, kRows = 10'000;  // ~40 MB
  const CUdeviceptr src = guarded(kSourcePitch * kRows), dst = guarded(kDestinationPitch * kRows);
  const std::vector<unsigned char> rows = source(kSourcePitch * kRows);
  CU_ASSERT(cuMemcpyHtoD_v2(src, rows.data(), rows.size()));
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = copy.dstMemoryType = kMemoryTypeDevice;
  copy.srcDevice = src;
  copy.dstDevice = dst;
  copy.srcPitch = kSourcePitch;
  copy.dstPitch = kDestinationPitch;
  copy.WidthInBytes = kWidth;
  copy.Height = kRows;
  CU_ASSERT(cuMemcpy2D_v2(&copy));
  const std::vector<unsigned char> out = read(dst, kDestinationPitch * kRows);
  std::size_t wrong_row = kRows, touched_gap = kRows;
  for (std::size_t row = 0; row < kRows; ++row) {
    const unsigned char* got = out.data() + row * kDestinationPitch;
    if (wrong_row == kRows && std::memcmp(got, rows.data() + row * kSourcePitch, kWidth) != 0) wrong_row = row;
    for (std::size_t i = kWidth; i < kDestinationPitch && touched_gap == kRows; ++i)
      if (got[i] != kUntouched) touched_gap = row;
  }
  EXPECT_EQ(wrong_row, kRows) << "first row copied wrongly";
  EXPECT_EQ(touched_gap, kRows) << "first row whose gap past the width was written";
}

INSTANTIATE_TEST_SUITE_P(Threads, BulkMemoryTest, ::testing::Values(1u, 6u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

}  // namespace
