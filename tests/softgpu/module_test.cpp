// CPU kernel modules: loading from a file or an image, kernels and globals by
// name, images the device cannot run, and the PTX form of the same source.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using ModuleTest = DriverTest;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const kConformanceKernels[] = {"fill_index", "add_scalar", "where_am_i",   "sum_into",      "echo_mixed",
                                           "slow_store", "copy_word",  "count_launch", "needs_barrier", "wait_for_gate",
                                           "store_word", "add_one",    "intrinsics",   "wrap_counters"};

// Each load is a separate module with globals of its own, as on the device.
TEST_F(ModuleTest, ImageLoadsHaveTheirOwnGlobals) {
  const std::string image = read_file(SOFTGPU_TEST_MODULE);
  ASSERT_FALSE(image.empty());
  CUmodule from_image = nullptr;
  CU_ASSERT(cuModuleLoadData(&from_image, image.data()));
  for (const char* name : kConformanceKernels) {
    CUfunction function = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&function, from_image, name), CUDA_SUCCESS) << name;
  }
  CUfunction from_file_kernel = kernel("count_launch");
  CUfunction from_image_kernel = nullptr;
  CU_ASSERT(cuModuleGetFunction(&from_image_kernel, from_image, "count_launch"));
  CU_ASSERT(cuLaunchKernel(from_file_kernel, 3, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr));
  CU_ASSERT(cuLaunchKernel(from_image_kernel, 5, 1, 1, 2, 1, 1, 0, nullptr, nullptr, nullptr));

  auto counter_of = [](CUmodule module) {
    CUdeviceptr address = 0;
    std::size_t bytes = 0;
    EXPECT_EQ(cuModuleGetGlobal_v2(&address, &bytes, module, "launch_counter"), CUDA_SUCCESS);
    EXPECT_EQ(bytes, sizeof(unsigned long long));
    unsigned long long value = 0;
    EXPECT_EQ(cuMemcpyDtoH_v2(&value, address, sizeof value), CUDA_SUCCESS);
    return value;
  };
  EXPECT_EQ(counter_of(module()), 3u);
  EXPECT_EQ(counter_of(from_image), 10u);

  // A global is device memory: copies reach it, within its size only.
  CUdeviceptr table = 0;
  std::size_t table_bytes = 0;
  CU_ASSERT(cuModuleGetGlobal_v2(&table, &table_bytes, from_image, "global_table"));
  EXPECT_EQ(table_bytes, 4 * sizeof(unsigned));
  const unsigned values[4] = {1, 2, 3, 4};
  CU_EXPECT(cuMemcpyHtoD_v2(table, values, sizeof values));
  EXPECT_EQ(cuMemcpyHtoD_v2(table, values, sizeof values + 1), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuModuleUnload(from_image));
  EXPECT_EQ(cuMemcpyHtoD_v2(table, values, sizeof values), CUDA_ERROR_INVALID_VALUE) << "the module is gone";
  EXPECT_EQ(cuModuleUnload(from_image), CUDA_ERROR_INVALID_HANDLE);
  CUfunction stale = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&stale, from_image, "count_launch"), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuLaunchKernel(from_image_kernel, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_INVALID_HANDLE);
}

// The driver answers CUDA_ERROR_NOT_FOUND for a name the module lacks.
TEST_F(ModuleTest, UnknownNamesAreNotFound) {
  CUfunction function = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&function, module(), "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(cuModuleGetFunction(&function, module(), "launch_counter"), CUDA_ERROR_NOT_FOUND)
      << "a global is no kernel";
  CUdeviceptr address = 0;
  std::size_t bytes = 0;
  EXPECT_EQ(cuModuleGetGlobal_v2(&address, &bytes, module(), "fill_index"), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(cuModuleGetGlobal_v2(&address, &bytes, module(), "nothing"), CUDA_ERROR_NOT_FOUND);
}

// A fat binary or cubin is a valid image for a GPU but holds nothing this
// device can run: CUDA_ERROR_NO_BINARY_FOR_GPU (PTX it compiles). Bytes that
// are no image at all: CUDA_ERROR_INVALID_IMAGE. A path that cannot be read:
// CUDA_ERROR_FILE_NOT_FOUND.
TEST_F(ModuleTest, ImagesTheDeviceCannotRunAreRefused) {
  CUmodule module = nullptr;
  const unsigned char fatbin[] = {0x50, 0xed, 0x55, 0xba, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cuModuleLoadData(&module, fatbin), CUDA_ERROR_NO_BINARY_FOR_GPU);
  EXPECT_EQ(cuModuleLoadData(&module, "not a module"), CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(cuModuleLoad(&module, "/nonexistent/kernels.so"), CUDA_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cuModuleLoad(&module, SOFTGPU_NOT_A_MODULE), CUDA_ERROR_INVALID_IMAGE) << "a shared object without kernels";
  EXPECT_EQ(cuModuleLoad(&module, nullptr), CUDA_ERROR_INVALID_VALUE);
  // Truncated copies of a real module: the headers point past the file's end.
  const std::string image = read_file(SOFTGPU_TEST_MODULE);
  const std::string truncated_path = ::testing::TempDir() + "softgpu_truncated_module.so";
  for (std::size_t length : {std::size_t(10), std::size_t(64), std::size_t(200), image.size() / 2}) {
    std::ofstream(truncated_path, std::ios::binary | std::ios::trunc) << image.substr(0, length);
    EXPECT_EQ(cuModuleLoad(&module, truncated_path.c_str()), CUDA_ERROR_INVALID_IMAGE) << length << " bytes";
  }
  std::remove(truncated_path.c_str());
}

// The kernel source compiles unchanged with nvcc into PTX with an entry for
// every kernel; the build makes the PTX wherever nvcc is installed.
TEST(KernelSourcePtx, EveryKernelHasAPtxEntry) {
  if (std::string(SOFTGPU_TEST_PTX).empty()) GTEST_SKIP() << "nvcc was not found at configure time: no PTX was built";
  const std::string ptx = read_file(SOFTGPU_TEST_PTX);
  ASSERT_FALSE(ptx.empty()) << SOFTGPU_TEST_PTX;
  EXPECT_NE(ptx.find(".version"), std::string::npos);
  for (const char* name : kConformanceKernels)
    EXPECT_NE(ptx.find(".entry " + std::string(name) + "("), std::string::npos) << name;
  EXPECT_NE(ptx.find("bar.sync"), std::string::npos) << "__syncthreads is a real barrier on the GPU";
  EXPECT_NE(ptx.find(".global .align 8 .u64 launch_counter"), std::string::npos);
}

}  // namespace
}  // namespace softgpu_test
