// PTX loaded by the software GPU: compiled for the CPU through the PTX front
// end, kept in the cache by digest, its failures refused with the driver's
// code and a log that names the line; the JIT options answered as documented.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver_test_support.h"
#include "entry_points.h"

extern "C" CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int count, int* options,
                                       void** values);

namespace softgpu_test {
namespace {

// The toolkit's CUjit_option values the tests pass.
constexpr int kWallTime = 2, kInfoLog = 3, kInfoLogSize = 4, kErrorLog = 5, kErrorLogSize = 6;

constexpr const char* kAddOne = R"(.version 7.2
.target sm_80
.address_size 64

.visible .global .align 4 .u32 bias = 5;

.visible .entry add_bias(.param .u64 out, .param .u32 n)
{
  .reg .pred %p<2>;
  .reg .b32 %r<6>;
  .reg .b64 %rd<5>;
  ld.param.u64 %rd1, [out];
  ld.param.u32 %r1, [n];
  mov.u32 %r2, %ctaid.x;
  mov.u32 %r3, %ntid.x;
  mov.u32 %r4, %tid.x;
  mad.lo.s32 %r5, %r2, %r3, %r4;
  setp.ge.u32 %p1, %r5, %r1;
  @%p1 bra DONE;
  cvta.to.global.u64 %rd2, %rd1;
  mul.wide.u32 %rd3, %r5, 4;
  add.s64 %rd4, %rd2, %rd3;
  ld.global.u32 %r2, [bias];
  add.s32 %r3, %r5, %r2;
  st.global.u32 [%rd4], %r3;
DONE:
  ret;
}
)";

class PtxModuleTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    cache_ = std::filesystem::path(::testing::TempDir()) / ("softgpu-ptx-cache-" + std::to_string(getpid()));
    std::filesystem::remove_all(cache_);
    setenv("SOFTGPU_PTX_CACHE", cache_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SOFTGPU_PTX_CACHE");
    std::filesystem::remove_all(cache_);
    DriverTest::TearDown();
  }

  // Loads with logs; the status, and the logs in `info` and `error`.
  CUresult load(const char* text, CUmodule& out, std::string& info, std::string& error, float* wall = nullptr) {
    char info_log[4096] = {}, error_log[4096] = {};
    int keys[] = {kInfoLog, kInfoLogSize, kErrorLog, kErrorLogSize, kWallTime};
    void* values[] = {info_log, reinterpret_cast<void*>(std::uintptr_t(sizeof info_log)), error_log,
                      reinterpret_cast<void*>(std::uintptr_t(sizeof error_log)), nullptr};
    const CUresult status = cuModuleLoadDataEx(&out, text, 5, keys, values);
    info = info_log;
    error = error_log;
    if (wall) std::memcpy(wall, &values[4], sizeof *wall);
    return status;
  }

  std::filesystem::path cache_;
};

// The kernel runs; the second load of the same text comes from the cache.
TEST_F(PtxModuleTest, PtxTextRunsAndLoadsAgainFromTheCache) {
  CUmodule first = nullptr, second = nullptr;
  std::string info, error;
  float wall = 0;
  CU_ASSERT(load(kAddOne, first, info, error));
  EXPECT_NE(info.find("compiled"), std::string::npos) << info;
  CU_ASSERT(load(kAddOne, second, info, error, &wall));
  EXPECT_NE(info.find("from the cache"), std::string::npos) << info;
  EXPECT_GE(wall, 0.0f);
  CUfunction function = nullptr;
  CU_ASSERT(cuModuleGetFunction(&function, second, "add_bias"));
  CUdeviceptr out = 0;
  constexpr unsigned kCount = 300;
  CU_ASSERT(cuMemAlloc_v2(&out, kCount * sizeof(unsigned)));
  unsigned n = kCount - 1;  // the last one stays untouched
  CU_ASSERT(cuMemsetD32_v2(out, 7, kCount));
  void* params[] = {&out, &n};
  CU_ASSERT(cuLaunchKernel(function, 3, 1, 1, 128, 1, 1, 0, nullptr, params, nullptr));
  unsigned values[kCount];
  CU_ASSERT(cuMemcpyDtoH_v2(values, out, sizeof values));
  for (unsigned i = 0; i < kCount - 1; ++i) ASSERT_EQ(values[i], i + 5) << i;
  EXPECT_EQ(values[kCount - 1], 7u);
  // Each load has its own globals.
  CUdeviceptr bias = 0;
  std::size_t bytes = 0;
  CU_ASSERT(cuModuleGetGlobal_v2(&bias, &bytes, first, "bias"));
  EXPECT_EQ(bytes, 4u);
  CU_ASSERT(cuMemFree_v2(out));
  CU_ASSERT(cuModuleUnload(first));
  CU_ASSERT(cuModuleUnload(second));
}

// What the front end cannot take is CUDA_ERROR_INVALID_PTX, the log naming
// the line and what was wrong; nothing is cached.
TEST_F(PtxModuleTest, PtxTheFrontEndCannotTakeIsRefusedWithItsLine) {
  struct Case {
    const char* what;
    std::string text;
    const char* log;
  };
  const std::string base = kAddOne;
  const Case cases[] = {
      {"an unknown instruction",
       [&] {
         std::string t = base;
         return t.replace(t.find("ret;"), 4, "frobnicate.b32 %r1, %r2;");
       }(),
       "ptx:27: the instruction frobnicate is not supported"},
      {"an undeclared register",
       [&] {
         std::string t = base;
         return t.replace(t.find("%r3, %r5, %r2"), 13, "%r3, %r9, %q2");
       }(),
       "ptx:24: the register %r9 is not declared"},
      {"a body that does not end", base.substr(0, base.rfind('}')), "the body of add_bias does not end"},
  };
  for (const Case& c : cases) {
    CUmodule module = nullptr;
    std::string info, error;
    EXPECT_EQ(load(c.text.c_str(), module, info, error), CUDA_ERROR_INVALID_PTX) << c.what;
    EXPECT_NE(error.find(c.log), std::string::npos) << c.what << ": " << error;
  }
  EXPECT_TRUE(std::filesystem::is_empty(cache_)) << "a failed compile leaves nothing in the cache";
}

}  // namespace
}  // namespace softgpu_test
