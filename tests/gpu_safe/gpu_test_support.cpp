#include "gpu_test_support.h"

#include <algorithm>

#include "gpu/driver/sys/driver_wrappers.h"
#include "softgpu/control.h"

namespace vorn::gpu::testing {

LiveCounts live_counts() {
  LiveCounts counts;
  for (const std::string& kind : kObjectKinds) counts[kind] = softgpu::control::live_objects(kind);
  return counts;
}

namespace {

// What `read` takes from the trace of `work`, which starts empty and is
// emptied after.
template <class Read>
auto trace_of(const std::function<void()>& work, Read read) {
  softgpu::control::clear_trace();
  softgpu::control::set_tracing(true);
  work();
  softgpu::control::set_tracing(false);
  auto taken = read();
  softgpu::control::clear_trace();
  return taken;
}

}  // namespace

std::vector<std::string> traced(const std::function<void()>& work) {
  return trace_of(work, [] { return softgpu::control::trace(); });
}

std::vector<std::uint64_t> released_while(const std::function<void()>& work) {
  return trace_of(work, [] { return softgpu::control::traced_releases(); });
}

std::vector<std::string> only(const std::vector<std::string>& calls, const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& call : calls) {
    if (std::find(names.begin(), names.end(), call) != names.end()) kept.push_back(call);
  }
  return kept;
}

void fail_call(const std::string& function, unsigned nth, CUresult status) {
  softgpu::control::fail_call(function, nth, status);
}

void clear_faults() { softgpu::control::clear_faults(); }

std::string test_kernels_path() { return VORN_TEST_KERNELS_MODULE; }
std::string scripted_finalize_path() { return VORN_SCRIPTED_FINALIZE_MODULE; }
std::string host_kernels_path() { return VORN_HOST_KERNELS_MODULE; }

namespace {
CUdeviceptr global_address(CudaModule& module, const char* name) {
  CUdeviceptr address = 0;
  std::size_t bytes = 0;
  EXPECT_EQ(sys::cuModuleGetGlobal_v2(&address, &bytes, module.handle(), name), CUDA_SUCCESS) << name;
  EXPECT_EQ(bytes, sizeof(std::uint64_t)) << name;
  return address;
}
}  // namespace

std::uint64_t read_global(CudaModule& module, const char* name) {
  EXPECT_TRUE(module.context()->synchronize().ok());
  std::uint64_t value = 0;
  EXPECT_EQ(sys::cuMemcpyDtoH_v2(&value, global_address(module, name), sizeof value), CUDA_SUCCESS) << name;
  return value;
}

void write_global(CudaModule& module, const char* name, std::uint64_t value) {
  EXPECT_TRUE(module.context()->synchronize().ok());
  EXPECT_EQ(sys::cuMemcpyHtoD_v2(global_address(module, name), &value, sizeof value), CUDA_SUCCESS) << name;
}

void GpuTest::SetUp() {
  auto created = CudaContext::create(0);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  ASSERT_TRUE(softgpu::control::available()) << "the driver loaded is not the software GPU";
  ctx = std::move(created).value();
}

void GpuTest::TearDown() {
  clear_faults();
  softgpu::control::set_tracing(false);
  if (ctx) {
    (void)ctx->check_err();  // some tests leave an error pending on purpose
    EXPECT_TRUE(ctx->synchronize().ok());
    ctx.reset();
  }
}

Shared<CudaModule> GpuTest::load(const std::string& path) {
  auto loaded = ctx->load_module(Ptx::from_file(path));
  EXPECT_TRUE(loaded.ok()) << path;
  return loaded.ok() ? std::move(loaded).value() : Shared<CudaModule>();
}

}  // namespace vorn::gpu::testing
