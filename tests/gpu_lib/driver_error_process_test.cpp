// DriverError against a driver (the stand-in, or the software GPU) and with
// no driver at all. Each suite runs in its own process (CMakeLists.txt).
#include <string>

#include <gtest/gtest.h>

#include "dlopen_log.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_table.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu {
namespace {

TEST(OutOfFuelWithoutDriver, FormatsWithoutOpeningAnyLibrary) {
  DriverError error(VORN_ERROR_OUT_OF_FUEL);
  auto name = error.error_name();
  auto description = error.error_string();
  ASSERT_TRUE(name.ok());
  ASSERT_TRUE(description.ok());
  EXPECT_STREQ(name.value(), "VORN_ERROR_OUT_OF_FUEL");
  EXPECT_STREQ(description.value(), "ran out of fuel");
  EXPECT_EQ(error.to_string(), "DriverError(VORN_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(error.to_error().message(), error.to_string());
  EXPECT_TRUE(testing::dlopen_calls().empty());
  EXPECT_FALSE(sys::library_ready());
}

std::string driver_description(CUresult status) {
  const char* text = nullptr;
  EXPECT_EQ(sys::cuGetErrorString(status, &text), CUDA_SUCCESS);
  return text != nullptr ? text : "";
}

// Runs against any driver that knows status 1.
TEST(DriverErrorWithDriver, RealStatusCarriesTheDriversDescription) {
  DriverError error(CUDA_ERROR_INVALID_VALUE);
  const std::string description = driver_description(CUDA_ERROR_INVALID_VALUE);
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(error.to_string(), "DriverError(CUDA_ERROR_INVALID_VALUE, \"" + description + "\")");
  auto name = error.error_name();
  ASSERT_TRUE(name.ok());
  EXPECT_STREQ(name.value(), "CUDA_ERROR_INVALID_VALUE");
}

// The driver rejects statuses it does not know; the text form falls back.
TEST(DriverErrorWithDriver, FallbackWhenTheDriverRejectsTheStatus) {
  DriverError error(4242);
  EXPECT_EQ(error.to_string(), "DriverError(UNKNOWN_STATUS_4242, \"<Failure when calling cuGetErrorString()>\")");
  auto description = error.error_string();
  ASSERT_FALSE(description.ok());
  EXPECT_EQ(description.error().code(), CUDA_ERROR_INVALID_VALUE);
  auto name = error.error_name();
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().code(), CUDA_ERROR_INVALID_VALUE);
}

// The stand-in's description of status 2 holds a quote, a newline, a control
// byte and a backslash.
TEST(DriverErrorWithStandIn, EscapesNonPrintableBytesInTheDescription) {
  EXPECT_EQ(DriverError(CUDA_ERROR_OUT_OF_MEMORY).to_string(),
            "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of \\\"memory\\\"\\n\\x01\\\\\")");
}

}  // namespace
}  // namespace vorn::gpu
