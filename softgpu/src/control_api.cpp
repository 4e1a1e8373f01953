// The exported test controls.
#include <algorithm>
#include <cstring>
#include <string>

#include "control_state.h"
#include "live_objects.h"
#include "module.h"
#include "settings.h"
#include "softgpu/control.h"

#define SOFTGPU_EXPORT __attribute__((visibility("default")))

using namespace softgpu;

extern "C" {

SOFTGPU_EXPORT void softgpu_trace_enable(int enabled) { ControlState::instance().tracing.store(enabled != 0); }

SOFTGPU_EXPORT void softgpu_trace_clear(void) { ControlState::instance().clear_trace(); }

SOFTGPU_EXPORT size_t softgpu_trace_read(char* buffer, size_t capacity) {
  const std::string text = ControlState::instance().trace_text();
  if (buffer && capacity > 0) {
    const std::size_t n = std::min(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

SOFTGPU_EXPORT size_t softgpu_trace_releases(unsigned long long* addresses, size_t capacity) {
  const std::vector<std::uint64_t> releases = ControlState::instance().releases();
  if (addresses) std::copy_n(releases.begin(), std::min(capacity, releases.size()), addresses);
  return releases.size();
}

SOFTGPU_EXPORT void softgpu_fault_inject(const char* function, unsigned int nth, unsigned int status) {
  if (function) ControlState::instance().arm_fault(function, nth, status);
}

SOFTGPU_EXPORT void softgpu_fault_clear(void) { ControlState::instance().clear_faults(); }

SOFTGPU_EXPORT long long softgpu_live_objects(const char* kind) { return kind ? live_count_by_name(kind) : -1; }

SOFTGPU_EXPORT unsigned long long softgpu_launch_count(void* module, const char* kernel) {
  return ModuleRegistry::instance().launch_count(static_cast<CUmodule>(module), kernel);
}

SOFTGPU_EXPORT int softgpu_kernel_device_fuel(void* module, const char* kernel, unsigned long long* fuel,
                                              unsigned long long* mixed_launches) {
  uint64_t own = 0, mixed = 0;
  if (!module || !kernel || !fuel || !mixed_launches ||
      !ModuleRegistry::instance().kernel_fuel(static_cast<CUmodule>(module), kernel, own, mixed))
    return 0;
  *fuel = own;
  *mixed_launches = mixed;
  return 1;
}

SOFTGPU_EXPORT const char* softgpu_module_kernel(void* module, size_t index) {
  return module ? ModuleRegistry::instance().kernel_name(static_cast<CUmodule>(module), index) : nullptr;
}

SOFTGPU_EXPORT void softgpu_set_memory_pools(int supported) { Settings::instance().memory_pools.store(supported != 0); }

SOFTGPU_EXPORT void softgpu_set_total_memory(unsigned long long bytes) {
  Settings::instance().total_memory.store(bytes);
}

SOFTGPU_EXPORT void softgpu_set_threads(unsigned int threads) {
  Settings::instance().threads.store(threads == 0 ? 1 : threads);
}

}  // extern "C"
