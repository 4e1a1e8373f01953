#pragma once
// Loaded CPU kernel modules and their kernels.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cuda_abi/driver_types.h"
#include "handle_registry.h"
#include "softgpu/kernel_abi.h"

namespace softgpu {

struct Module;

struct Function {
  Module* module;
  const VornKernelEntry* entry;
  // Set by cuFuncSetAttribute while other threads may be launching it.
  std::atomic<int> max_dynamic_shared{0};
  std::atomic<uint64_t> launches{0};  // submitted launches
  // Device fuel of its launches that ran alone on its module (the module's
  // total across the launch), and the launches whose fuel other launches of
  // the module, running at the same time, mixed into the total.
  std::atomic<uint64_t> device_fuel{0};
  std::atomic<uint64_t> mixed_launches{0};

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
  std::atomic<uint64_t> launches{0};     // of all its kernels
  const uint64_t* fuel_total = nullptr;  // its device_fuel_total, in metered modules
  std::atomic<uint64_t> running{0};      // launches running now
  std::atomic<uint64_t> started{0};      // launches started so far
};

// Around one launch's run: adds its device fuel to its kernel's when no other
// launch of the module ran meanwhile, else counts it as mixed.
class KernelFuelWatch {
 public:
  explicit KernelFuelWatch(Function* function);
  ~KernelFuelWatch();
  KernelFuelWatch(const KernelFuelWatch&) = delete;
  KernelFuelWatch& operator=(const KernelFuelWatch&) = delete;

 private:
  Function* function_;
  bool alone_ = false;
  uint64_t ticket_ = 0;
  uint64_t before_ = 0;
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
  // The module's kernels: how many, and the first `count` of them in the module's order.
  CUresult function_count(CUmodule handle, unsigned& count);
  CUresult enumerate_functions(CUmodule handle, CUfunction* out, unsigned count);
  bool is_loaded(CUmodule handle);

  // Launch counts (the controls' softgpu_launch_count): a submitted launch
  // counts for its kernel, its module and the process.
  void count_launch(Function& function);
  // Of every module (null), of one module (kernel null) or of one of its
  // kernels; 0 for a handle or name it does not know.
  uint64_t launch_count(CUmodule handle, const char* kernel);
  // A kernel's device fuel (KernelFuelWatch) and its mixed launches; false
  // for a handle or name it does not know.
  bool kernel_fuel(CUmodule handle, const char* kernel, uint64_t& fuel, uint64_t& mixed_launches);
  // The name of the module's index-th kernel, null past the last one.
  const char* kernel_name(CUmodule handle, std::size_t index);

 private:
  HandleRegistry<Module, CUmodule> modules_{ObjectKind::modules};
  std::mutex functions_mutex_;  // taken inside modules_'s lock, never around it
  std::unordered_map<Function*, Function*> functions_;
  // Counts unloads: the kernels a thread found stay good while it stands.
  std::atomic<uint64_t> unloads_{0};
  std::atomic<uint64_t> launches_{0};
};

// Size of an ELF image from its headers, reading no more than `available`
// bytes; 0 when it is not one or its headers lie past what is available.
// cuModuleLoad and cuModuleLoadData without the entry point's prologue, for
// the other loaders (libraries). PTX is compiled as by those calls; loading
// data needs a current context.
CUresult load_module_file(const char* path, CUmodule& out);
CUresult load_module_data(const void* image, CUmodule& out);

std::size_t elf_image_size(const void* image, std::size_t available);
// What a buffer holds, to answer the right error for images we cannot run.
CUresult classify_unusable_image(const void* image, std::size_t available);

}  // namespace softgpu
