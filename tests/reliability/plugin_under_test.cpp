#include "plugin_under_test.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorn::reliability {
namespace {

template <class T>
T* symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "the plug-in lacks %s\n", name);
    std::abort();
  }
  return reinterpret_cast<T*>(address);
}

template <class T>
T load_relaxed(T* counter) {
  return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

}  // namespace

PluginUnderTest& PluginUnderTest::get() {
  static PluginUnderTest plugin;
  return plugin;
}

PluginUnderTest::PluginUnderTest() {
  void* library = dlopen(VORN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load the plug-in: %s\n", dlerror());
    std::abort();
  }
  entry_point_ = reinterpret_cast<EntryPointFn>(dlsym(library, "entry_point"));
  if (entry_point_ == nullptr) std::abort();
  fuel_remaining_ = symbol<std::int64_t>(library, "__fuel_remaining");
  runtime_signature_ = symbol<std::uint64_t>(library, "__runtime_signature");
  curr_memory_usage_ = symbol<std::int64_t>(library, "__curr_memory_usage");
  total_memory_usage_ = symbol<std::uint64_t>(library, "__total_memory_usage");
  max_memory_usage_ = symbol<std::int64_t>(library, "__max_memory_usage");
  *fuel_remaining_ = std::int64_t{1} << 60;
}

std::string PluginUnderTest::call(const char* text, std::size_t length, ControlBlock<gpu::CudaModule>* module,
                                  ControlBlock<gpu::CudaStream>* stream) const {
  HyperparameterText hyperparameters{nullptr, 0, 0};
  if (text != nullptr) {
    const std::size_t capacity = length == 0 ? 1 : length;
    hyperparameters.data = static_cast<char*>(::operator new(capacity));
    if (length != 0) std::memcpy(hyperparameters.data, text, length);
    hyperparameters.length = length;
    hyperparameters.capacity = capacity;
  }
  ErrorObject* result = entry_point_(nullptr, nullptr, hyperparameters, module, stream, nullptr);
  if (result == nullptr) return "";
  Error error = Error::adopt(result);
  return std::string(error.message());
}

PluginCounters PluginUnderTest::counters() const {
  return {load_relaxed(fuel_remaining_), load_relaxed(runtime_signature_), load_relaxed(curr_memory_usage_),
          load_relaxed(total_memory_usage_), load_relaxed(max_memory_usage_)};
}

}  // namespace vorn::reliability
