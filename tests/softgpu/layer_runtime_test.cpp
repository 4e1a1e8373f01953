// The GPU layer's runtime bindings against our runtime library over the
// software GPU: the layer finds libcudart.so.13 on the loader path as it
// finds the vendor's, and its device queries answer the software GPU's device.
#include <gtest/gtest.h>

#include <string>

#include "gpu/runtime/device_query.h"
#include "gpu/runtime/runtime_table.h"
#include "gpu/runtime/runtime_wrappers.h"

namespace vorn::gpu::runtime {
namespace {

TEST(LayerRuntimeBindings, DeviceQueriesAnswerTheSoftwareGpu) {
  auto count = device_count();
  ASSERT_TRUE(count.ok()) << count.error().to_string();
  EXPECT_EQ(count.value(), 1);
  auto runtime = runtime_version();
  auto driver = driver_version();
  ASSERT_TRUE(runtime.ok() && driver.ok());
  EXPECT_GE(driver.value(), runtime.value());
  auto major = device_attribute(cudaDevAttrComputeCapabilityMajor, 0);
  ASSERT_TRUE(major.ok());
  EXPECT_EQ(major.value(), 8);
  auto properties = device_properties(0);
  ASSERT_TRUE(properties.ok()) << properties.error().to_string();
  EXPECT_EQ(std::string(properties.value().name), "Vorn Software GPU");
  EXPECT_EQ(properties.value().minor, 6);
  auto threads = device_attribute(cudaDevAttrMaxThreadsPerBlock, 0);
  ASSERT_TRUE(threads.ok());
  EXPECT_EQ(threads.value(), 1024);
  // A device the machine does not have is refused with the runtime's status.
  auto missing = device_properties(3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string().rfind("RuntimeError(cudaErrorInvalidDevice", 0), 0u)
      << missing.error().to_string();
}

}  // namespace
}  // namespace vorn::gpu::runtime
