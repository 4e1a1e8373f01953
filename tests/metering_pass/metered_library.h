// A metered test library loaded with dlopen, and its exported counters.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

struct Counters {
  int64_t fuel_remaining;
  uint64_t signature;
  int64_t current_memory;
  uint64_t total_memory;
  int64_t peak_memory;
};

class MeteredLibrary {
 public:
  explicit MeteredLibrary(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
  }
  ~MeteredLibrary() {
    if (handle_) dlclose(handle_);
  }
  MeteredLibrary(const MeteredLibrary &) = delete;
  MeteredLibrary &operator=(const MeteredLibrary &) = delete;

  template <typename Signature>
  Signature *function(const char *name) const {
    void *symbol = handle_ ? dlsym(handle_, name) : nullptr;
    if (!symbol) throw std::runtime_error(std::string("missing symbol ") + name);
    return reinterpret_cast<Signature *>(symbol);
  }

  template <typename T>
  T &counter(const char *name) const {
    return *function<T>(name);
  }

  Counters read() const {
    return {counter<int64_t>("__fuel_remaining"), counter<uint64_t>("__runtime_signature"),
            counter<int64_t>("__curr_memory_usage"), counter<uint64_t>("__total_memory_usage"),
            counter<int64_t>("__max_memory_usage")};
  }

  // Fuel and signature that one call adds to the counters.
  template <typename Call>
  std::pair<int64_t, uint64_t> charge_of(Call &&call) const {
    Counters before = read();
    call();
    Counters after = read();
    return {before.fuel_remaining - after.fuel_remaining, before.signature ^ after.signature};
  }

 private:
  void *handle_;
};
