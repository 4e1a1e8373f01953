// A runtime-API program built with the toolkit and its libcudart, run over
// the software GPU: the runtime finds the driver, takes its entry points and
// its version; it stops at the driver's private tables, which are no part of
// the published interface, and must then fail clearly, never crash or claim
// an older driver.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

namespace {

TEST(RuntimeClient, FindsTheDriverOfTheToolkitsVersion) {
  int driver = 0, runtime = 0;
  ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(driver, CUDART_VERSION) << "the driver must answer the toolkit's version";
  EXPECT_GE(driver, runtime) << "the runtime would refuse an older driver";
}

TEST(RuntimeClient, StopsClearlyWhereTheDriverHasNoPrivateTables) {
  int count = -1;
  const cudaError_t status = cudaGetDeviceCount(&count);
  EXPECT_EQ(status, cudaErrorNotSupported) << cudaGetErrorName(status);
  void* memory = nullptr;
  EXPECT_EQ(cudaMalloc(&memory, 16), cudaErrorNotSupported);
  EXPECT_EQ(memory, nullptr);
}

}  // namespace
