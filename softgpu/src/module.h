#pragma once
// Loaded CPU kernel modules and their kernels.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/driver/sys/driver_types.h"
#include "softgpu/kernel_abi.h"

namespace softgpu {

struct Module;

struct Function {
  Module* module;
  const VornKernelEntry* entry;
  // Set by cuFuncSetAttribute while other threads may be launching it.
  std::atomic<int> max_dynamic_shared{0};

  int dynamic_shared_limit(int default_limit) const {
    const int set = max_dynamic_shared.load(std::memory_order_relaxed);
    return set > 0 ? set : default_limit;
  }
};

struct Module {
  void* library = nullptr;  // dlopen handle
  int image_fd = -1;        // the private copy the library was loaded from
  const VornModuleTable* table = nullptr;
  std::vector<std::unique_ptr<Function>> functions;
  std::vector<uintptr_t> global_ranges;
};

class ModuleRegistry {
 public:
  static ModuleRegistry& instance();

  // Loads an image (the bytes of a CPU kernel module).
  CUresult load_image(const void* image, std::size_t size, CUmodule& out);
  CUresult unload(CUmodule handle);
  CUresult get_function(CUmodule handle, const char* name, CUfunction& out);
  CUresult get_global(CUmodule handle, const char* name, CUdeviceptr& address, std::size_t& bytes);
  // Null when the handle is not a kernel of a loaded module.
  Function* find_function(CUfunction handle);

 private:
  std::mutex mutex_;
  std::unordered_map<Module*, std::unique_ptr<Module>> modules_;
  std::unordered_map<Function*, Function*> functions_;
  // Counts unloads: the kernels a thread found stay good while it stands.
  std::atomic<uint64_t> unloads_{0};
};

// Size of an ELF image from its headers, reading no more than `available`
// bytes; 0 when it is not one or its headers lie past what is available.
std::size_t elf_image_size(const void* image, std::size_t available);
// What a buffer holds, to answer the right error for images we cannot run.
CUresult classify_unusable_image(const void* image, std::size_t available);

}  // namespace softgpu
