// Text forms of the auxiliary libraries' errors (no library needed) and the
// layout of the runtime's device-properties record.
#include <cstddef>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "gpu/cublas/cublas_error.h"
#include "gpu/cublaslt/cublaslt_handle.h"
#include "gpu/curand/curand_generator.h"
#include "gpu/nvrtc/nvrtc_error.h"
#include "gpu/runtime/device_prop.h"

namespace vorn::gpu {
namespace {

// The two types share a name in different namespaces and also print the same "CublasError("
// prefix, so only the type tells them apart.
static_assert(!std::is_same_v<cublas::CublasError, cublaslt::CublasError>, "cuBLASLt has an error type of its own");

// Offsets as the installed runtime lays the record out.
static_assert(sizeof(cudaDeviceProp) == 1008);
// Checked at compile time. The offsets are spread over the record, so a field added, dropped or
// resized ahead of one of them shifts it and stops the build. From reserved at 784 to the end at
// 1008 there are 224 bytes.
static_assert(offsetof(cudaDeviceProp, totalGlobalMem) == 288);
static_assert(offsetof(cudaDeviceProp, major) == 360);
static_assert(offsetof(cudaDeviceProp, multiProcessorCount) == 384);
static_assert(offsetof(cudaDeviceProp, surfaceAlignment) == 552);
static_assert(offsetof(cudaDeviceProp, reserved) == 784);

// The text is already formatted when the parameter list is built, so one fixture serves error
// types that need no common base.
struct TextCase {
  std::string text;
  std::string expected;
};

class VendorErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(VendorErrorText, IsTypeNameAndEnumerator) { EXPECT_EQ(GetParam().text, GetParam().expected); }

// Each library gets known codes, and most also get one without a name, which prints as
// UNKNOWN_STATUS_ and the number, with its sign kept: -3 gives UNKNOWN_STATUS_-3. The NVRTC codes
// 17 and 18 lie on either side of the end of its names.
INSTANTIATE_TEST_SUITE_P(
    Libraries, VendorErrorText,
    ::testing::Values(TextCase{cublas::CublasError(1).to_string(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)"},
                      TextCase{cublas::CublasError(16).to_string(), "CublasError(CUBLAS_STATUS_LICENSE_ERROR)"},
                      TextCase{cublas::CublasError(42).to_string(), "CublasError(UNKNOWN_STATUS_42)"},
                      TextCase{cublaslt::CublasError(7).to_string(), "CublasError(CUBLAS_STATUS_INVALID_VALUE)"},
                      TextCase{curand::CurandError(101).to_string(), "CurandError(CURAND_STATUS_NOT_INITIALIZED)"},
                      TextCase{curand::CurandError(999).to_string(), "CurandError(CURAND_STATUS_INTERNAL_ERROR)"},
                      TextCase{curand::CurandError(-3).to_string(), "CurandError(UNKNOWN_STATUS_-3)"},
                      TextCase{nvrtc::NvrtcError(6).to_string(), "NvrtcError(NVRTC_ERROR_COMPILATION)"},
                      TextCase{nvrtc::NvrtcError(17).to_string(),
                               "NvrtcError(NVRTC_ERROR_TIME_TRACE_FILE_WRITE_FAILED)"},
                      TextCase{nvrtc::NvrtcError(18).to_string(), "NvrtcError(UNKNOWN_STATUS_18)"}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(CompileErrorText, EachVariantShowsItsNameAndContents) {
  using namespace nvrtc;
  // The outer nvrtc::CompileError wraps one of several structs from compile_errors. Its text
  // begins with the name of the struct it holds, followed by the nested NvrtcError, and does not
  // mention the wrapper.
  EXPECT_EQ(CompileError(compile_errors::CreationError{NvrtcError(2)}).to_string(),
            "CreationError(NvrtcError(NVRTC_ERROR_PROGRAM_CREATION_FAILURE))");
  EXPECT_EQ(CompileError(compile_errors::GetLogError{NvrtcError(4)}).to_string(),
            "GetLogError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(CompileError(compile_errors::GetPtxError{NvrtcError(4)}).to_string(),
            "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(CompileError(compile_errors::DestroyError{NvrtcError(3)}).to_string(),
            "DestroyError(NvrtcError(NVRTC_ERROR_INVALID_INPUT))");
  // The struct held here has the same name as its wrapper. It also carries the options and the
  // log, and both are printed quoted: the inner quotes of -DQ="x" appear as \" and the newline of
  // the log as \n.
  CompileError failed(
      compile_errors::CompileError{NvrtcError(6), {"-arch=compute_80", "-DQ=\"x\""}, "line 1: error\n"});
  EXPECT_EQ(failed.to_string(),
            "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [\"-arch=compute_80\", "
            "\"-DQ=\\\"x\\\"\"], log: \"line 1: error\\n\" }");
  // nvrtc() reaches the status through the wrapper, so a caller need not unpack the variant first.
  EXPECT_EQ(failed.nvrtc().status(), 6);
  // Converting to the general error type must keep the full text, options and log included.
  EXPECT_EQ(failed.to_error().message(), failed.to_string());
}

}  // namespace
}  // namespace vorn::gpu
