#include "host/install_layout.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "gpu/lib/library_candidates.h"

#ifndef VORN_HOST_SOFTGPU_RELATIVE_DIR
#error "the build records the software GPU's folder relative to the host"
#endif
#ifndef VORN_HOST_CPU_MODULE_RELATIVE_PATH
#error "the build records the kernel module's path relative to the host"
#endif
#ifndef VORN_HOST_PTX_RELATIVE_PATH
#error "the build records the metered PTX module's path relative to the host"
#endif

namespace vorn::host {
namespace {

std::string beside_executable(const std::string& relative) {
  return (std::filesystem::path(executable_dir()) / relative).lexically_normal().string();
}

// An installed host (bin/vorn-host) keeps what ships with it in lib/vorn;
// a host in its build tree finds it where the build put it.
constexpr const char* kInstalledDir = "../lib/vorn";

bool is_installed() {
  return std::filesystem::exists(beside_executable(std::string(kInstalledDir) + "/softgpu/libcuda.so.1"));
}

// The file name of a path recorded at build time.
std::string file_name_of(const char* path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

std::string executable_dir() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

std::string softgpu_dir() {
  std::string dir = is_installed() ? beside_executable(std::string(kInstalledDir) + "/softgpu")
                                   : beside_executable(VORN_HOST_SOFTGPU_RELATIVE_DIR);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Outcome<std::string> kernel_module_path(DeviceKind device) {
  const char* relative = device == DeviceKind::soft ? VORN_HOST_CPU_MODULE_RELATIVE_PATH : VORN_HOST_PTX_RELATIVE_PATH;
  std::string path = is_installed()
                         ? beside_executable(std::string(kInstalledDir) + "/kernels/" + file_name_of(relative))
                         : beside_executable(relative);
  if (!std::filesystem::exists(path)) return fail(Error("the host's kernel module '" + path + "' is missing"));
  return path;
}

constexpr const char* kDriverNames[] = {"cuda", "nvcuda"};  // the layer's order

bool driver_library_found() {
  for (const std::string& name : gpu::lib::candidates_for(kDriverNames)) {
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(handle);
      return true;
    }
    dlerror();
  }
  return false;
}

void require_driver_library() {
  if (!driver_library_found()) gpu::lib::panic_no_lib_found(kDriverNames[0], gpu::lib::candidates_for(kDriverNames));
}

Outcome<void> ensure_softgpu_on_loader_path(char** argv) {
  const std::string dir = softgpu_dir();
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const std::string path = current ? current : "";
  if (path == dir || path.starts_with(dir + ":")) return {};
  if (!std::filesystem::exists(dir + "/libcuda.so.1"))
    return fail(Error("the software GPU is missing: no libcuda.so.1 in '" + dir + "'"));
  const std::string updated = path.empty() ? dir : dir + ":" + path;
  if (setenv("LD_LIBRARY_PATH", updated.c_str(), 1) != 0) return fail(Error("cannot set LD_LIBRARY_PATH"));
  execv("/proc/self/exe", argv);
  return fail(Error("cannot re-execute the host with the software GPU on the loader path"));
}

}  // namespace vorn::host
