// A program that compiles CUDA C++ at run time with the toolkit's NVRTC and
// loads the PTX it gives, as programs for a GPU do, runs on the software GPU:
// the answers of a CPU reference, with NVRTC's own math (libdevice) inlined.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/driver/sys/driver_api.h"
#include "gpu/lib/library_candidates.h"
#include "gpu/nvrtc/compile.h"

namespace {

#define CU_ASSERT(expression) ASSERT_EQ((expression), CUDA_SUCCESS) << #expression

constexpr const char* kSource = R"(
extern "C" __global__ void block_sums(const float* in, float* sums, float* curve, unsigned int* bins, unsigned int n) {
  __shared__ float warp_sums[32];
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  float v = i < n ? in[i] : 0.0f;
  if (i < n) {
    curve[i] = sqrtf(in[i]) + expf(in[i] * 0.01f) + sinf(in[i]);
    atomicAdd(&bins[(unsigned int)in[i] % 16], 1u);
  }
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  if ((threadIdx.x & 31) == 0) warp_sums[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    float w = threadIdx.x < blockDim.x / 32 ? warp_sums[threadIdx.x] : 0.0f;
    for (int offset = 16; offset > 0; offset /= 2) w += __shfl_down_sync(0xffffffffu, w, offset);
    if (threadIdx.x == 0) sums[blockIdx.x] = w;
  }
}
)";

bool nvrtc_installed() {
  for (const std::string& name : vorn::gpu::lib::get_lib_name_candidates("nvrtc"))
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(handle);
      return true;
    }
  return false;
}

TEST(NvrtcPtx, AKernelCompiledByNvrtcRunsAsItsCpuReference) {
  if (!nvrtc_installed()) GTEST_SKIP() << "no NVRTC library on the loader path";
  auto ptx = vorn::gpu::nvrtc::compile_ptx_with_options(kSource, {"--gpu-architecture=compute_80"});
  ASSERT_TRUE(ptx.ok()) << ptx.error().to_string();

  CUcontext context = nullptr;
  CU_ASSERT(cuInit(0));
  CU_ASSERT(cuDevicePrimaryCtxRetain(&context, 0));
  CU_ASSERT(cuCtxSetCurrent(context));
  CUmodule module = nullptr;
  CU_ASSERT(cuModuleLoadData(&module, ptx.value().c_str()));
  CUfunction kernel = nullptr;
  CU_ASSERT(cuModuleGetFunction(&kernel, module, "block_sums"));

  constexpr unsigned kBlocks = 9, kThreads = 256, kCount = kBlocks * kThreads - 77;
  std::vector<float> in(kCount);
  for (unsigned i = 0; i < kCount; ++i) in[i] = float((i * 37u) % 101u);
  CUdeviceptr d_in = 0, d_sums = 0, d_curve = 0, d_bins = 0;
  CU_ASSERT(cuMemAlloc_v2(&d_in, kCount * sizeof(float)));
  CU_ASSERT(cuMemAlloc_v2(&d_sums, kBlocks * sizeof(float)));
  CU_ASSERT(cuMemAlloc_v2(&d_curve, kCount * sizeof(float)));
  CU_ASSERT(cuMemAlloc_v2(&d_bins, 16 * sizeof(unsigned)));
  CU_ASSERT(cuMemcpyHtoD_v2(d_in, in.data(), kCount * sizeof(float)));
  CU_ASSERT(cuMemsetD8_v2(d_bins, 0, 16 * sizeof(unsigned)));
  unsigned n = kCount;
  void* params[] = {&d_in, &d_sums, &d_curve, &d_bins, &n};
  CU_ASSERT(cuLaunchKernel(kernel, kBlocks, 1, 1, kThreads, 1, 1, 0, nullptr, params, nullptr));
  std::vector<float> sums(kBlocks), curve(kCount);
  std::vector<unsigned> bins(16);
  CU_ASSERT(cuMemcpyDtoH_v2(sums.data(), d_sums, kBlocks * sizeof(float)));
  CU_ASSERT(cuMemcpyDtoH_v2(curve.data(), d_curve, kCount * sizeof(float)));
  CU_ASSERT(cuMemcpyDtoH_v2(bins.data(), d_bins, 16 * sizeof(unsigned)));

  std::vector<unsigned> expected_bins(16);
  for (unsigned b = 0; b < kBlocks; ++b) {
    float sum = 0;  // small integers: exact in any order
    for (unsigned i = b * kThreads; i < std::min(kCount, (b + 1) * kThreads); ++i) sum += in[i];
    EXPECT_EQ(sums[b], sum) << "block " << b;
  }
  for (unsigned i = 0; i < kCount; ++i) {
    const double reference = std::sqrt(double(in[i])) + std::exp(double(in[i]) * 0.01) + std::sin(double(in[i]));
    ASSERT_NEAR(curve[i], reference, 4e-6 * std::fabs(reference) + 4e-6) << i;
    ++expected_bins[unsigned(in[i]) % 16];
  }
  EXPECT_EQ(bins, expected_bins);
  for (CUdeviceptr p : {d_in, d_sums, d_curve, d_bins}) CU_ASSERT(cuMemFree_v2(p));
  CU_ASSERT(cuModuleUnload(module));
  CU_ASSERT(cuDevicePrimaryCtxRelease_v2(0));
}

}  // namespace
