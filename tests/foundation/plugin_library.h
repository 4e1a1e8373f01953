#pragma once
// The test host's view of the built plug-in: loaded with dlopen as the
// benchmarking host loads it (never linked), its two functions and its
// exported counters found by name.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "entry_point/plugin_abi.h"

namespace vorn::testing {

struct PluginCounters {
  std::int64_t fuel_remaining;
  std::uint64_t signature;
  std::int64_t current_memory;
  std::uint64_t total_memory;
  std::int64_t peak_memory;
};

class PluginLibrary {
 public:
  // The plug-in stays loaded for the rest of the process, like in the host.
  static PluginLibrary& instance() {
    static PluginLibrary library(VORN_PLUGIN_PATH);
    return library;
  }

  bool loaded() const { return handle_ != nullptr; }
  const std::string& load_error() const { return load_error_; }

  template <class T>
  T* symbol(const char* name) const {
    return handle_ ? reinterpret_cast<T*>(dlsym(handle_, name)) : nullptr;
  }
  template <class T>
  T& counter(const char* name) const {
    T* found = symbol<T>(name);
    if (found == nullptr) std::abort();
    return *found;
  }

  PluginCounters read() const {
    return {counter<std::int64_t>("__fuel_remaining"), counter<std::uint64_t>("__runtime_signature"),
            counter<std::int64_t>("__curr_memory_usage"), counter<std::uint64_t>("__total_memory_usage"),
            counter<std::int64_t>("__max_memory_usage")};
  }

  EntryPointFn entry_point() const { return reinterpret_cast<EntryPointFn>(symbol<void>("entry_point")); }
  HelpFn help() const { return reinterpret_cast<HelpFn>(symbol<void>("help")); }

 private:
  explicit PluginLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) load_error_ = dlerror();
  }
  void* handle_;
  std::string load_error_;
};

// Hyperparameter text as the host hands it over: storage from the shared heap
// (with some spare capacity, so a release with the wrong size is caught by the
// sanitizer), whose ownership passes to the library.
inline constexpr std::uint64_t kSpareCapacity = 9;
inline std::uint64_t host_capacity(std::string_view text) { return text.size() + kSpareCapacity; }
inline HyperparameterText host_text(std::optional<std::string_view> text) {
  if (!text) return {nullptr, 0, 0};
  const std::uint64_t capacity = host_capacity(*text);
  char* data = static_cast<char*>(::operator new(capacity));
  if (!text->empty()) std::memcpy(data, text->data(), text->size());
  return {data, text->size(), capacity};
}

// Takes the error object of a result (null for success) and frees it as the
// host does; returns its message, or nothing for success.
inline std::optional<std::string> take_result(ErrorObject* result) {
  if (result == nullptr) return std::nullopt;
  Error error = Error::adopt(result);
  return std::string(error.message());
}

}  // namespace vorn::testing
