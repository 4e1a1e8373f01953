// A device's name as the context reports it, against a stand-in driver whose
// names are broken on purpose. Runs in its own process with the stand-in's
// folder on LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <string>

#include "common/fatal.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::gpu {
namespace {

Shared<CudaContext> context_of(std::uint64_t ordinal) {
  auto made = CudaContext::create(ordinal);
  EXPECT_TRUE(made.ok());
  return made.ok() ? std::move(made).value() : Shared<CudaContext>();
}

TEST(DeviceName, InvalidBytesBecomeReplacementCharacters) {
  auto ctx = context_of(0);
  ASSERT_TRUE(ctx);
  auto name = ctx->name();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "Soft\xEF\xBF\xBDGPU");
}

TEST(DeviceName, ANameFillingTheWholeBufferIsAFatalFailure) {
  auto ctx = context_of(1);
  ASSERT_TRUE(ctx);
  std::string message;
  try {
    (void)ctx->name();
  } catch (const FatalFailure& failure) {
    message = failure.message();
  }
  EXPECT_EQ(message, "No null byte was present");
}

}  // namespace
}  // namespace vorn::gpu
