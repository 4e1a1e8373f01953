// The tables bound against the vendor's real libraries, where installed: the
// toolkit's stub driver, the runtime, cuBLAS, cuBLASLt, cuRAND and NVRTC
// (NVRTC compiles for real; it needs no GPU). A library that is not
// installed makes its case skip with the reason.
#include <dlfcn.h>

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/cublas/blas_charge.h"
#include "gpu/cublas/cublas_table.h"
#include "gpu/cublas/cublas_wrappers.h"
#include "gpu/cublaslt/cublaslt_handle.h"
#include "gpu/cublaslt/cublaslt_table.h"
#include "gpu/curand/curand_generator.h"
#include "gpu/curand/curand_table.h"
#include "gpu/driver/sys/driver_table.h"
#include "gpu/lib/library_candidates.h"
#include "gpu/nvrtc/compile.h"
#include "gpu/nvrtc/nvrtc_table.h"
#include "gpu/runtime/device_query.h"
#include "gpu/runtime/runtime_table.h"
#include "gpu/runtime/runtime_wrappers.h"

namespace vorn::gpu {
namespace {

// The first candidate of `base` that the loader can open, or "".
std::string installed(const char* base) {
  // Tries the names in search order and returns the first that opens. The order decides the result
  // when several versions are installed.
  for (const std::string& name : lib::get_lib_name_candidates(base)) {
    // RTLD_LAZY puts off resolving function symbols, which is enough to learn whether the library
    // loads. The handle is closed at once because only the name is wanted.
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(handle);
      return name;
    }
  }
  return "";
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so in a helper it
// would leave the helper and the test would run on. The base must be a string literal, since it is
// joined to the message at compile time.
#define VORN_REQUIRE_INSTALLED(base)                                                       \
  do {                                                                                     \
    if (installed(base).empty()) GTEST_SKIP() << "no " base " library on the loader path"; \
  } while (0)

// Works for each library's table, as long as it has a handle and an entries array. The caller
// passes the number of entries that must be bound.
template <class Table>
void expect_fully_bound(const Table& table, std::size_t count) {
  EXPECT_NE(table.handle, nullptr);
  // EXPECT rather than ASSERT, so one run lists each unbound entry by its index.
  for (std::size_t i = 0; i < count; ++i) EXPECT_NE(table.entries[i], nullptr) << "entry " << i;
}

TEST(VendorLibraries, DriverTableBindsTheToolkitsDriver) {
  VORN_REQUIRE_INSTALLED("cuda");
  expect_fully_bound(sys::culib(), sys::entry::count);
}

TEST(VendorLibraries, RuntimeTableBindsAndNamesItsStatuses) {
  VORN_REQUIRE_INSTALLED("cudart");
  expect_fully_bound(runtime::sys::culib(), runtime::sys::entry::count);
  // The expected text is put together from what the library itself returns for status 1, so the
  // test does not depend on the wording of the installed release.
  runtime::RuntimeError error(1);
  EXPECT_EQ(error.to_string(), std::string("RuntimeError(") + runtime::sys::cudaGetErrorName(1) + ", \"" +
                                   runtime::sys::cudaGetErrorString(1) + "\")");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
  // and avoids searching the rest.
  EXPECT_EQ(std::string(error.error_name()).rfind("cudaError", 0), 0u);
  auto version = runtime::runtime_version();
  ASSERT_TRUE(version.ok()) << version.error().to_string();
  EXPECT_GE(version.value(), 12000);
  // Without a GPU the device query fails with a runtime status, never crashes.
  auto count = runtime::device_count();
  // On a machine with a GPU the query succeeds and nothing more is checked, so the test fits both
  // kinds of machine.
  if (!count.ok()) EXPECT_EQ(count.error().to_string().rfind("RuntimeError(cudaError", 0), 0u);
}

TEST(VendorLibraries, CublasTableBindsAndChargesARealCall) {
  VORN_REQUIRE_INSTALLED("cublas");
  expect_fully_bound(cublas::sys::culib(), cublas::sys::entry::count);
  // Empties the shared counter so that the value read below belongs to this one call.
  RTSigFuel::take_fuel_used();
  // A null handle: the real cuBLAS refuses the call, which is charged all the same.
  EXPECT_EQ(cublas::sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4,
                                        nullptr, nullptr, 2),
            CUBLAS_STATUS_NOT_INITIALIZED);
  // The sizes 2, 3 and 4 multiply to 24, and the expected charge is five times that, 120. The
  // refusal by cuBLAS does not lower it.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 120);
}

TEST(VendorLibraries, CublasLtTableBinds) {
  VORN_REQUIRE_INSTALLED("cublasLt");
  expect_fully_bound(cublaslt::sys::culib(), cublaslt::sys::entry::count);
  // This version comes back as the return value, while cuRAND's below is written through a pointer
  // beside a status.
  EXPECT_GT(cublaslt::sys::cublasLtGetVersion(), 0u);
  EXPECT_STREQ(cublaslt::sys::cublasLtGetStatusName(1), "CUBLAS_STATUS_NOT_INITIALIZED");
}

TEST(VendorLibraries, CurandTableBinds) {
  VORN_REQUIRE_INSTALLED("curand");
  expect_fully_bound(curand::sys::culib(), curand::sys::entry::count);
  // Starts at 0 so that the check for a positive value shows the call really wrote it.
  int version = 0;
  EXPECT_EQ(curand::sys::curandGetVersion(&version), 0);
  EXPECT_GT(version, 0);
  // Generating with no generator is refused with a cuRAND status.
  EXPECT_NE(curand::sys::curandGenerateUniform(nullptr, nullptr, 16), 0);
}

constexpr const char* kKernel = R"(
extern "C" __global__ void add_one(float* values, unsigned int count) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) values[i] += 1.0f;
}
)";

TEST(VendorLibraries, NvrtcCompilesAKernelToPtx) {
  VORN_REQUIRE_INSTALLED("nvrtc");
  expect_fully_bound(nvrtc::sys::culib(), nvrtc::sys::entry::count);
  auto ptx = nvrtc::compile_ptx_with_options(kKernel, {"--gpu-architecture=compute_80"});
  ASSERT_TRUE(ptx.ok()) << ptx.error().to_string();
  EXPECT_NE(ptx.value().find(".entry add_one"), std::string::npos) << ptx.value();
  // Shows that the option reached the compiler: compute_80 in the options becomes sm_80 in the PTX
  // target line.
  EXPECT_NE(ptx.value().find(".target sm_80"), std::string::npos);
  // NVRTC counts the terminating NUL in the PTX size it reports, so a string built from that size
  // without trimming would end in a NUL byte.
  EXPECT_EQ(ptx.value().find('\0'), std::string::npos);
}

TEST(VendorLibraries, NvrtcReportsCompileErrorsWithOptionsAndLog) {
  VORN_REQUIRE_INSTALLED("nvrtc");
  // Kept in a variable because the error must later hand back the same options in the same order.
  const std::vector<std::string> options = {"--gpu-architecture=compute_80", "-DVALUE=3"};
  // The name that is not declared makes the compile fail, whereas VALUE is defined by the second
  // option.
  auto ptx =
      nvrtc::compile_ptx_with_options("extern \"C\" __global__ void broken() { undeclared_name = VALUE; }", options);
  ASSERT_FALSE(ptx.ok());
  // get_if returns null if the error holds another variant, for instance a failure to create the
  // program; the ASSERT then prints what it was. The pointer refers into ptx and is valid only
  // while ptx lives.
  const auto* failure = std::get_if<nvrtc::compile_errors::CompileError>(&ptx.error().variant());
  ASSERT_NE(failure, nullptr) << ptx.error().to_string();
  EXPECT_EQ(failure->nvrtc.status(), NVRTC_ERROR_COMPILATION);
  EXPECT_EQ(failure->options, options);
  EXPECT_NE(failure->log.find("undeclared_name"), std::string::npos) << failure->log;
  // Only the beginning is compared, up to the opening quote of the log, because the log's wording
  // belongs to the compiler.
  EXPECT_EQ(ptx.error().to_string().rfind("CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: "
                                          "[\"--gpu-architecture=compute_80\", \"-DVALUE=3\"], log: \"",
                                          0),
            0u)
      << ptx.error().to_string();
}

TEST(VendorLibraries, NvrtcRejectsAnUnknownOption) {
  VORN_REQUIRE_INSTALLED("nvrtc");
  auto ptx = nvrtc::compile_ptx_with_options(kKernel, {"--no-such-option"});
  ASSERT_FALSE(ptx.ok());
  // Read through nvrtc(), so the test does not care which variant carries the status.
  EXPECT_EQ(ptx.error().nvrtc().status(), 5) << ptx.error().to_string();  // NVRTC_ERROR_INVALID_OPTION
}

}  // namespace
}  // namespace vorn::gpu
