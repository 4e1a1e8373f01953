#include "module.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "context.h"
#include "memory_registry.h"
#include "metering/kernel_metering_symbols.h"

namespace softgpu {

namespace {
constexpr std::size_t kMaxStaticSharedBytes = 48 * 1024;

// LeakSanitizer walks the thread-local storage of every thread at exit and
// crashes on that of a module already unloaded, so sanitized builds keep
// module code mapped after cuModuleUnload.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr int kModuleDlopenExtraFlags = RTLD_NODELETE;
#else
constexpr int kModuleDlopenExtraFlags = 0;
#endif
#else
constexpr int kModuleDlopenExtraFlags = 0;
#endif
}  // namespace

ModuleRegistry& ModuleRegistry::instance() {
  static ModuleRegistry* registry = new ModuleRegistry;
  return *registry;
}

std::size_t elf_image_size(const void* image, std::size_t available) {
  if (available < sizeof(Elf64_Ehdr)) return 0;
  Elf64_Ehdr header;
  std::memcpy(&header, image, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  // Every header read must lie inside what is known to be there.
  if (header.e_phentsize < sizeof(Elf64_Phdr) || header.e_phoff > available ||
      header.e_phnum > (available - header.e_phoff) / header.e_phentsize)
    return 0;
  std::size_t size = std::size_t(header.e_shoff) + std::size_t(header.e_shnum) * header.e_shentsize;
  const auto* bytes = static_cast<const unsigned char*>(image);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes + header.e_phoff + std::size_t(i) * header.e_phentsize, sizeof segment);
    size = std::max<std::size_t>(size, segment.p_offset + segment.p_filesz);
  }
  return std::max<std::size_t>(size, sizeof(Elf64_Ehdr));
}

CUresult classify_unusable_image(const void* image, std::size_t available) {
  const auto* text = static_cast<const char*>(image);
  // GPU code (PTX text, a fatbin, a cubin) is valid for a GPU but not for this device.
  auto starts_with = [&](const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return available >= n && std::memcmp(text, prefix, n) == 0;
  };
  std::size_t skip = 0;
  while (skip < available && (text[skip] == ' ' || text[skip] == '\n' || text[skip] == '\t' || text[skip] == '\r'))
    ++skip;
  const char* body = text + skip;
  const std::size_t rest = available - skip;
  auto body_starts = [&](const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return rest >= n && std::memcmp(body, prefix, n) == 0;
  };
  if (body_starts("//") || body_starts(".version") || body_starts(".target")) return CUDA_ERROR_NO_BINARY_FOR_GPU;
  if (starts_with("\x50\xed\x55\xba") || starts_with("\x46\x62\xc0\x66"))
    return CUDA_ERROR_NO_BINARY_FOR_GPU;  // fatbin
  if (available >= sizeof(Elf64_Ehdr) && starts_with(ELFMAG)) {
    Elf64_Ehdr header;
    std::memcpy(&header, image, sizeof header);
    if (header.e_machine == 190) return CUDA_ERROR_NO_BINARY_FOR_GPU;  // EM_CUDA: a cubin
  }
  return CUDA_ERROR_INVALID_IMAGE;
}

CUresult ModuleRegistry::load_image(const void* image, std::size_t size, CUmodule& out) {
  // Each load gets a private copy, so two loads of one file have separate globals.
  int fd = memfd_create("softgpu-module", MFD_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_OPERATING_SYSTEM;
  const auto* bytes = static_cast<const char*>(image);
  for (std::size_t written = 0; written < size;) {
    ssize_t n = write(fd, bytes + written, size - written);
    if (n <= 0) {
      close(fd);
      return CUDA_ERROR_OPERATING_SYSTEM;
    }
    written += std::size_t(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kModuleDlopenExtraFlags);
  if (!library) {
    std::fprintf(stderr, "softgpu: cannot load the kernel module: %s\n", dlerror());
    close(fd);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  auto table_fn = reinterpret_cast<VornModuleTableFn>(dlsym(library, VORN_MODULE_TABLE_SYMBOL));
  const VornModuleTable* table = table_fn ? table_fn() : nullptr;
  if (!table || table->abi_version != VORN_KERNEL_ABI_VERSION) {
    std::fprintf(stderr, "softgpu: the image is a shared object but not a kernel module of this version\n");
    dlclose(library);
    close(fd);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  for (std::size_t i = 0; i < table->kernel_count; ++i)
    if (table->kernels[i].static_shared_bytes > kMaxStaticSharedBytes) {
      std::fprintf(stderr, "softgpu: kernel \"%s\" declares %zu bytes of static shared memory; the device has %zu\n",
                   table->kernels[i].name, table->kernels[i].static_shared_bytes, kMaxStaticSharedBytes);
      dlclose(library);
      close(fd);
      return CUDA_ERROR_INVALID_IMAGE;
    }
  auto module = std::make_unique<Module>();
  module->library = library;
  module->image_fd = fd;
  module->table = table;
  for (std::size_t i = 0; i < table->global_count; ++i) {
    const VornGlobalEntry& global = table->globals[i];
    const auto base = reinterpret_cast<uintptr_t>(global.address);
    MemoryRange range{base, global.size, MemoryKind::module_global, nullptr};
    range.module_constant = (global.flags & VORN_GLOBAL_CONSTANT) != 0;
    MemoryRegistry::instance().add(std::move(range));
    module->global_ranges.push_back(base);
    if (std::strcmp(global.name, vorn::kernel_metering::kFuelTotal) == 0 && global.size == sizeof(uint64_t))
      module->fuel_total = static_cast<const uint64_t*>(global.address);
  }
  out = modules_.add(std::move(module));
  return CUDA_SUCCESS;
}

CUresult ModuleRegistry::unload(CUmodule handle) {
  std::unique_ptr<Module> module = modules_.remove(handle, [&](Module& unloading) {
    std::lock_guard lock(functions_mutex_);
    for (auto& function : unloading.functions) functions_.erase(function.get());
    unloads_.fetch_add(1, std::memory_order_acq_rel);
  });
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  // Queued launches may still run its code: let them finish first.
  Context::primary().wait_idle();
  for (uintptr_t base : module->global_ranges) MemoryRegistry::instance().remove(base);
  dlclose(module->library);
  // The loader knows the library by its name "/proc/self/fd/N". One that stays
  // mapped (RTLD_NODELETE) keeps that name, and a later load whose image got
  // the same descriptor number would be handed this library instead: keep the
  // descriptor, and so the name, taken while the library is still there.
  const std::string path = "/proc/self/fd/" + std::to_string(module->image_fd);
  if (void* still_loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) dlclose(still_loaded);
  else close(module->image_fd);
  return CUDA_SUCCESS;
}

CUresult ModuleRegistry::get_function(CUmodule handle, const char* name, CUfunction& out) {
  // The kernel this thread looked up last, valid while no module was
  // unloaded since: a metered launch looks its finalize kernel up every time.
  struct LookedUp {
    CUmodule module = nullptr;
    uint64_t unloads = 0;
    Function* function = nullptr;
  };
  __attribute__((tls_model("initial-exec"))) thread_local LookedUp last;
  const uint64_t unloads = unloads_.load(std::memory_order_acquire);
  if (last.module == handle && last.unloads == unloads && std::strcmp(last.function->entry->name, name) == 0) {
    out = reinterpret_cast<CUfunction>(last.function);
    return CUDA_SUCCESS;
  }
  CUresult status = CUDA_ERROR_NOT_FOUND;
  auto look_up = [&](Module& module) {
    for (auto& function : module.functions)
      if (std::strcmp(function->entry->name, name) == 0) {
        out = reinterpret_cast<CUfunction>(function.get());
        last = LookedUp{handle, unloads, function.get()};
        status = CUDA_SUCCESS;
        return;
      }
    for (std::size_t i = 0; i < module.table->kernel_count; ++i) {
      const VornKernelEntry& entry = module.table->kernels[i];
      if (std::strcmp(entry.name, name) != 0) continue;
      module.functions.push_back(std::make_unique<Function>());
      Function* function = module.functions.back().get();
      function->module = &module;
      function->entry = &entry;
      {
        std::lock_guard lock(functions_mutex_);
        functions_.emplace(function, function);
      }
      out = reinterpret_cast<CUfunction>(function);
      last = LookedUp{handle, unloads, function};
      status = CUDA_SUCCESS;
      return;
    }
  };
  return modules_.with(handle, look_up) ? status : CUDA_ERROR_INVALID_HANDLE;
}

CUresult ModuleRegistry::get_global(CUmodule handle, const char* name, CUdeviceptr& address, std::size_t& bytes) {
  CUresult status = CUDA_ERROR_NOT_FOUND;
  auto look_up = [&](Module& module) {
    const VornModuleTable& table = *module.table;
    for (std::size_t i = 0; i < table.global_count; ++i)
      if (std::strcmp(table.globals[i].name, name) == 0) {
        address = reinterpret_cast<CUdeviceptr>(table.globals[i].address);
        bytes = table.globals[i].size;
        status = CUDA_SUCCESS;
        return;
      }
  };
  return modules_.with(handle, look_up) ? status : CUDA_ERROR_INVALID_HANDLE;
}

void ModuleRegistry::count_launch(Function& function) {
  function.launches.fetch_add(1, std::memory_order_relaxed);
  function.module->launches.fetch_add(1, std::memory_order_relaxed);
  launches_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ModuleRegistry::launch_count(CUmodule handle, const char* kernel) {
  if (!handle) return launches_.load(std::memory_order_relaxed);
  uint64_t count = 0;
  modules_.with(handle, [&](Module& module) {
    if (!kernel) {
      count = module.launches.load(std::memory_order_relaxed);
      return;
    }
    for (auto& function : module.functions)
      if (std::strcmp(function->entry->name, kernel) == 0) {
        count = function->launches.load(std::memory_order_relaxed);
        return;
      }
  });
  return count;
}

bool ModuleRegistry::kernel_fuel(CUmodule handle, const char* kernel, uint64_t& fuel, uint64_t& mixed_launches) {
  bool known = false;
  modules_.with(handle, [&](Module& module) {
    for (auto& function : module.functions)
      if (std::strcmp(function->entry->name, kernel) == 0) {
        fuel = function->device_fuel.load(std::memory_order_relaxed);
        mixed_launches = function->mixed_launches.load(std::memory_order_relaxed);
        known = true;
        return;
      }
  });
  return known;
}

KernelFuelWatch::KernelFuelWatch(Function* function)
    : function_(function && function->module->fuel_total ? function : nullptr) {
  if (!function_) return;
  Module& module = *function_->module;
  alone_ = module.running.fetch_add(1) == 0;
  ticket_ = module.started.fetch_add(1) + 1;
  before_ = __atomic_load_n(module.fuel_total, __ATOMIC_SEQ_CST);
}

KernelFuelWatch::~KernelFuelWatch() {
  if (!function_) return;
  Module& module = *function_->module;
  const uint64_t after = __atomic_load_n(module.fuel_total, __ATOMIC_SEQ_CST);
  // Read after the total: no launch of the module started before that read.
  const bool alone = alone_ && module.started.load() == ticket_ && after >= before_;
  module.running.fetch_sub(1);
  if (alone) function_->device_fuel.fetch_add(after - before_, std::memory_order_relaxed);
  else function_->mixed_launches.fetch_add(1, std::memory_order_relaxed);
}

const char* ModuleRegistry::kernel_name(CUmodule handle, std::size_t index) {
  const char* name = nullptr;
  modules_.with(handle, [&](Module& module) {
    if (index < module.table->kernel_count) name = module.table->kernels[index].name;
  });
  return name;
}

CUresult ModuleRegistry::function_count(CUmodule handle, unsigned& count) {
  return modules_.with(handle, [&](Module& module) { count = unsigned(module.table->kernel_count); })
             ? CUDA_SUCCESS
             : CUDA_ERROR_INVALID_HANDLE;
}

CUresult ModuleRegistry::enumerate_functions(CUmodule handle, CUfunction* out, unsigned count) {
  std::vector<const char*> names;
  bool too_many = false;
  const bool loaded = modules_.with(handle, [&](Module& module) {
    const VornModuleTable& table = *module.table;
    too_many = count > table.kernel_count;
    if (!too_many)
      for (unsigned i = 0; i < count; ++i) names.push_back(table.kernels[i].name);
  });
  if (!loaded) return CUDA_ERROR_INVALID_HANDLE;
  if (too_many) return CUDA_ERROR_INVALID_VALUE;
  for (unsigned i = 0; i < count; ++i)
    if (CUresult status = get_function(handle, names[i], out[i]); status) return status;
  return CUDA_SUCCESS;
}

bool ModuleRegistry::is_loaded(CUmodule handle) {
  return modules_.with(handle, [](Module&) {});
}

Function* ModuleRegistry::find_function(CUfunction handle) {
  // The kernels this thread found last, by handle, valid while no module was
  // unloaded since: a launch loop (a kernel and the finalize kernel, say)
  // takes no lock.
  struct Found {
    CUfunction handle = nullptr;
    uint64_t unloads = 0;
    Function* function = nullptr;
  };
  __attribute__((tls_model("initial-exec"))) thread_local Found found[4];
  Found& last = found[(reinterpret_cast<uintptr_t>(handle) >> 4) % 4];
  const uint64_t unloads = unloads_.load(std::memory_order_acquire);
  if (last.handle == handle && last.unloads == unloads) return last.function;
  std::lock_guard lock(functions_mutex_);
  auto it = functions_.find(reinterpret_cast<Function*>(handle));
  if (it == functions_.end()) return nullptr;
  last = Found{handle, unloads, it->second};
  return it->second;
}

}  // namespace softgpu
