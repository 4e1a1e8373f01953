// External memory: who owns the descriptor after an import, the bounds of a
// mapping, and device work on mapped memory seeing the descriptor's bytes.
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "gpu/driver/safe/external_memory/external_memory.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "gpu_test_support.h"
#include "memfd.h"
#include "softgpu/control.h"

namespace vorn::gpu::testing {
namespace {

constexpr std::uint64_t kBytes = 4096 * 2;

std::int64_t live_external_memory() { return softgpu::control::live_objects("external_memory"); }

using ExternalMemoryTest = GpuTest;

struct RefusedImport {
  const char* name;
  std::uint64_t size;                         // bytes the import claims
  std::function<void(CudaContext&)> arrange;  // makes the import fail
  CUresult expected;
};
void PrintTo(const RefusedImport& c, std::ostream* os) { *os << c.name; }

class RefusedImportTest : public GpuTest, public ::testing::WithParamInterface<RefusedImport> {};

TEST_P(RefusedImportTest, ClosesTheDescriptor) {
  const RefusedImport& c = GetParam();
  const int fd = memfd_with(kBytes);
  ASSERT_GE(fd, 0);
  const std::int64_t before = live_external_memory();
  c.arrange(*ctx);
  auto imported = import_external_memory(*ctx, fd, c.size);
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().code(), c.expected);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(live_external_memory(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RefusedImportTest,
    ::testing::Values(RefusedImport{"DriverFault", kBytes,
                                    [](CudaContext&) {
                                      fail_call("cuImportExternalMemory", 1, CUDA_ERROR_OUT_OF_MEMORY);
                                    },
                                    CUDA_ERROR_OUT_OF_MEMORY},
                      RefusedImport{"LargerThanTheMemory", kBytes + 1, [](CudaContext&) {}, CUDA_ERROR_INVALID_VALUE},
                      RefusedImport{"PendingErrorAtBinding", kBytes,
                                    [](CudaContext& context) { context.record_err(CUDA_ERROR_LAUNCH_FAILED); },
                                    CUDA_ERROR_LAUNCH_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExternalMemoryTest, SuccessfulImportLeavesTheDescriptorToTheDriver) {
  const int fd = memfd_with(kBytes);
  ASSERT_GE(fd, 0);
  const std::int64_t before = live_external_memory();
  {
    auto imported = import_external_memory(*ctx, fd, kBytes);
    ASSERT_TRUE(imported.ok()) << imported.error().to_string();
    EXPECT_EQ(imported->fd(), fd);
    EXPECT_EQ(imported->size(), kBytes);
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(live_external_memory(), before + 1);
  }
  // The driver released it when the memory was destroyed.
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(live_external_memory(), before);
  EXPECT_TRUE(ctx->check_err().ok());
}

TEST_F(ExternalMemoryTest, TeardownNeverClosesTheDescriptorItself) {
  const int fd = memfd_with(kBytes);
  ASSERT_GE(fd, 0);
  CUexternalMemory handle = nullptr;
  {
    auto imported = import_external_memory(*ctx, fd, kBytes);
    ASSERT_TRUE(imported.ok());
    handle = imported->handle();
    fail_call("cuDestroyExternalMemory", 1, CUDA_ERROR_INVALID_HANDLE);
  }
  // The driver kept the memory, so the descriptor must still be open.
  EXPECT_TRUE(is_open(fd));
  auto pending = ctx->check_err();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), CUDA_ERROR_INVALID_HANDLE);
  clear_faults();
  EXPECT_EQ(sys::cuDestroyExternalMemory(handle), CUDA_SUCCESS);
  EXPECT_FALSE(is_open(fd));
}

struct OutOfBounds {
  const char* name;
  std::uint64_t start;
  std::uint64_t end;
  const char* message;
};
void PrintTo(const OutOfBounds& c, std::ostream* os) { *os << c.name; }

class MapRangeBoundsTest : public GpuTest, public ::testing::WithParamInterface<OutOfBounds> {};

TEST_P(MapRangeBoundsTest, NamesTheFirstViolatedBound) {
  const OutOfBounds& c = GetParam();
  const int fd = memfd_with(kBytes);
  ASSERT_GE(fd, 0);
  const std::int64_t before = live_external_memory();
  auto imported = import_external_memory(*ctx, fd, kBytes);
  ASSERT_TRUE(imported.ok());
  std::string message;
  try {
    (void)std::move(imported.value()).map_range(c.start, c.end);
  } catch (const FatalFailure& failure) {
    message = failure.message();
  }
  EXPECT_EQ(message, c.message);
  // The memory was consumed: its teardown ran on the way out.
  EXPECT_EQ(live_external_memory(), before);
  EXPECT_FALSE(is_open(fd));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, MapRangeBoundsTest,
    ::testing::Values(OutOfBounds{"StartAndEndBeyond", kBytes + 1, kBytes + 2, "assertion failed: start <= size"},
                      OutOfBounds{"StartBeyondEndInside", kBytes + 1, 8, "assertion failed: start <= size"},
                      OutOfBounds{"EndBeyond", 0, kBytes + 1, "assertion failed: end <= size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExternalMemoryTest, KernelsAndCopiesSeeTheDescriptorsBytes) {
  constexpr std::uint32_t kN = 1000;
  constexpr off_t kOffset = 4100;  // not page aligned
  std::vector<std::uint32_t> words(kN);
  std::iota(words.begin(), words.end(), 40u);
  const int fd = memfd_with(kBytes, words, kOffset);
  ASSERT_GE(fd, 0);
  auto imported = import_external_memory(*ctx, fd, kBytes);
  ASSERT_TRUE(imported.ok());
  auto mapped = std::move(imported.value()).map_range(kOffset, kOffset + kN * sizeof(std::uint32_t));
  ASSERT_TRUE(mapped.ok()) << mapped.error().to_string();
  EXPECT_EQ(mapped->len(), kN * sizeof(std::uint32_t));
  EXPECT_EQ(mapped->stream()->handle(), nullptr);
  EXPECT_FALSE(mapped->stream()->fuel_check());

  auto module = load(test_kernels_path());
  ASSERT_TRUE(module);
  auto add = module->load_function("add_u32");
  auto fill = module->load_function("fill_u32");
  ASSERT_TRUE(add.ok() && fill.ok());
  Shared<CudaStream> stream = mapped->stream();
  auto out = stream->alloc_zeros<std::uint32_t>(kN);
  ASSERT_TRUE(out.ok());
  const LaunchConfig shape{{(kN + 255) / 256, 1, 1}, {256, 1, 1}, 0};

  // A kernel reads the mapped bytes.
  ASSERT_TRUE(
      stream->launch_builder(add.value()).arg(mapped->device_ptr()).arg_mut(out.value()).arg(kN).launch(shape).ok());
  auto read = stream->memcpy_dtov(out.value());
  ASSERT_TRUE(read.ok());
  std::vector<std::uint32_t> expected(kN);
  std::iota(expected.begin(), expected.end(), 41u);
  EXPECT_EQ(read.value(), expected);

  // A copy reads them too.
  std::vector<std::uint32_t> copied(kN);
  ASSERT_EQ(sys::cuMemcpyDtoH_v2(copied.data(), mapped->device_ptr(), mapped->len()), CUDA_SUCCESS);
  EXPECT_EQ(copied, words);

  // And a kernel's writes come out through the descriptor.
  const std::uint32_t seven = 7;
  ASSERT_TRUE(stream->launch_builder(fill.value()).arg(mapped->device_ptr()).arg(seven).arg(kN).launch(shape).ok());
  ASSERT_TRUE(stream->synchronize().ok());
  std::vector<std::uint32_t> written(kN);
  ASSERT_EQ(pread(fd, written.data(), kN * sizeof(std::uint32_t), kOffset), ssize_t(kN * sizeof(std::uint32_t)));
  EXPECT_EQ(written, std::vector<std::uint32_t>(kN, seven));
}

TEST_F(ExternalMemoryTest, MapAllCoversTheWholeMemory) {
  const int fd = memfd_with(kBytes, {5, 6, 7}, kBytes - 12);
  ASSERT_GE(fd, 0);
  auto imported = import_external_memory(*ctx, fd, kBytes);
  ASSERT_TRUE(imported.ok());
  auto mapped = std::move(imported.value()).map_all();
  ASSERT_TRUE(mapped.ok()) << mapped.error().to_string();
  EXPECT_EQ(mapped->len(), kBytes);
  std::uint32_t tail[3] = {};
  ASSERT_EQ(sys::cuMemcpyDtoH_v2(tail, mapped->device_ptr() + kBytes - 12, sizeof tail), CUDA_SUCCESS);
  EXPECT_EQ(std::vector<std::uint32_t>(tail, tail + 3), (std::vector<std::uint32_t>{5, 6, 7}));
}

struct FailedMapping {
  const char* name;
  const char* failing_call;
  std::vector<std::string> calls;  // of the mapping and its release, in order
};
void PrintTo(const FailedMapping& c, std::ostream* os) { *os << c.name; }

class FailedMappingTest : public GpuTest, public ::testing::WithParamInterface<FailedMapping> {};

TEST_P(FailedMappingTest, ReleasesTheMemoryAndReturnsTheError) {
  const int fd = memfd_with(kBytes);
  ASSERT_GE(fd, 0);
  const std::int64_t before = live_external_memory();
  auto imported = import_external_memory(*ctx, fd, kBytes);
  ASSERT_TRUE(imported.ok());
  fail_call(GetParam().failing_call, 1, CUDA_ERROR_OUT_OF_MEMORY);
  std::vector<std::string> calls = traced([&] {
    auto mapped = std::move(imported.value()).map_all();
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().code(), CUDA_ERROR_OUT_OF_MEMORY);
  });
  EXPECT_EQ(live_external_memory(), before);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(only(calls, {"cuExternalMemoryGetMappedBuffer", "cuMemFree_v2", "cuDestroyExternalMemory"}),
            GetParam().calls);
  EXPECT_TRUE(ctx->check_err().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedMappingTest,
    ::testing::Values(FailedMapping{"Mapping",
                                    "cuExternalMemoryGetMappedBuffer",
                                    {"cuExternalMemoryGetMappedBuffer", "cuDestroyExternalMemory"}},
                      // A mapping that was made is freed before its memory goes.
                      FailedMapping{"Event",
                                    "cuEventCreate",
                                    {"cuExternalMemoryGetMappedBuffer", "cuMemFree_v2", "cuDestroyExternalMemory"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gpu::testing
