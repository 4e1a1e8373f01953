#include "host/kernel_work.h"

#include <dlfcn.h>

namespace vorn::host {
namespace {

using LaunchCountFn = unsigned long long (*)(void* module, const char* kernel);
using KernelFuelFn = int (*)(void* module, const char* kernel, unsigned long long* fuel,
                             unsigned long long* mixed_launches);
using ModuleKernelFn = const char* (*)(void* module, std::size_t index);

struct SoftgpuControls {
  LaunchCountFn launch_count = nullptr;
  KernelFuelFn kernel_fuel = nullptr;
  ModuleKernelFn module_kernel = nullptr;
};

// Found in the driver the GPU layer already loaded, never loading one.
const SoftgpuControls& controls() {
  static const SoftgpuControls found = [] {
    SoftgpuControls controls;
    if (void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
      controls.launch_count = reinterpret_cast<LaunchCountFn>(dlsym(driver, "softgpu_launch_count"));
      controls.kernel_fuel = reinterpret_cast<KernelFuelFn>(dlsym(driver, "softgpu_kernel_device_fuel"));
      controls.module_kernel = reinterpret_cast<ModuleKernelFn>(dlsym(driver, "softgpu_module_kernel"));
      if (!controls.launch_count || !controls.kernel_fuel || !controls.module_kernel) controls = {};
      dlclose(driver);  // the layer keeps it loaded
    }
    return controls;
  }();
  return found;
}

}  // namespace

std::optional<LaunchCounts> read_launch_counts(gpu::CudaModule& module) {
  const SoftgpuControls& soft = controls();
  if (!soft.launch_count) return std::nullopt;
  LaunchCounts counts;
  counts.all = soft.launch_count(nullptr, nullptr);
  counts.module = soft.launch_count(module.handle(), nullptr);
  for (std::size_t i = 0;; ++i) {
    const char* name = soft.module_kernel(module.handle(), i);
    if (!name) break;
    KernelCounts kernel{name, soft.launch_count(module.handle(), name), 0, 0};
    unsigned long long fuel = 0, mixed = 0;
    if (soft.kernel_fuel(module.handle(), name, &fuel, &mixed))
      kernel.device_fuel = fuel, kernel.mixed_launches = mixed;
    counts.kernels.push_back(std::move(kernel));
  }
  return counts;
}

RoundKernelWork kernel_work_since(gpu::CudaModule& module, const std::optional<LaunchCounts>& before) {
  RoundKernelWork work;
  const std::optional<LaunchCounts> after = read_launch_counts(module);
  if (!before || !after) return work;
  work.outside_launches = (after->all - before->all) - (after->module - before->module);
  for (std::size_t i = 0; i < after->kernels.size(); ++i) {
    const KernelCounts& now = after->kernels[i];
    const KernelCounts earlier = i < before->kernels.size() ? before->kernels[i] : KernelCounts{};
    if (now.launches == earlier.launches) continue;
    KernelWork kernel{now.name, now.launches - earlier.launches, std::nullopt};
    // Only where every launch of the round ran alone on the module.
    if (now.mixed_launches == earlier.mixed_launches) kernel.device_fuel = now.device_fuel - earlier.device_fuel;
    work.kernels.push_back(std::move(kernel));
  }
  return work;
}

}  // namespace vorn::host
