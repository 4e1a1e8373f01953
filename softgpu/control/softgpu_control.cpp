// Finds the test controls in the loaded software GPU at run time.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "softgpu/control.h"

namespace softgpu::control {

namespace {

void* driver_library() {
  // The driver is normally loaded already (by the GPU layer or the test);
  // otherwise load it here, and the layer's later search finds this copy.
  static void* library = [] {
    void* handle = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) handle = dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
    return handle;
  }();
  return library;
}

template <typename Fn>
Fn resolve(const char* name) {
  void* library = driver_library();
  void* symbol = library ? dlsym(library, name) : nullptr;
  if (!symbol) {
    std::fprintf(stderr, "softgpu control: %s not found; is the software GPU's libcuda.so.1 on the loader path?\n",
                 name);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

#define SOFTGPU_CONTROL(name) static const auto name##_fn = resolve<decltype(&::name)>(#name)

}  // namespace

bool available() {
  void* library = driver_library();
  return library && dlsym(library, "softgpu_live_objects");
}

void set_tracing(bool enabled) {
  SOFTGPU_CONTROL(softgpu_trace_enable);
  softgpu_trace_enable_fn(enabled ? 1 : 0);
}

void clear_trace() {
  SOFTGPU_CONTROL(softgpu_trace_clear);
  softgpu_trace_clear_fn();
}

std::vector<std::string> trace() {
  SOFTGPU_CONTROL(softgpu_trace_read);
  std::string text(softgpu_trace_read_fn(nullptr, 0) + 1, '\0');
  text.resize(softgpu_trace_read_fn(text.data(), text.size()));
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(text.substr(start, end - start));
  return names;
}

std::vector<uint64_t> traced_releases() {
  SOFTGPU_CONTROL(softgpu_trace_releases);
  std::vector<unsigned long long> addresses(softgpu_trace_releases_fn(nullptr, 0));
  addresses.resize(softgpu_trace_releases_fn(addresses.data(), addresses.size()));
  return {addresses.begin(), addresses.end()};
}

void fail_call(std::string_view function, unsigned nth, unsigned status) {
  SOFTGPU_CONTROL(softgpu_fault_inject);
  softgpu_fault_inject_fn(std::string(function).c_str(), nth, status);
}

void clear_faults() {
  SOFTGPU_CONTROL(softgpu_fault_clear);
  softgpu_fault_clear_fn();
}

int64_t live_objects(std::string_view kind) {
  SOFTGPU_CONTROL(softgpu_live_objects);
  return softgpu_live_objects_fn(std::string(kind).c_str());
}

void set_memory_pools(bool supported) {
  SOFTGPU_CONTROL(softgpu_set_memory_pools);
  softgpu_set_memory_pools_fn(supported ? 1 : 0);
}

void set_total_memory(uint64_t bytes) {
  SOFTGPU_CONTROL(softgpu_set_total_memory);
  softgpu_set_total_memory_fn(bytes);
}

void set_threads(unsigned threads) {
  SOFTGPU_CONTROL(softgpu_set_threads);
  softgpu_set_threads_fn(threads);
}

}  // namespace softgpu::control
