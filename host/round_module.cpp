#include "host/round_module.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "host/install_layout.h"
#include "host/module_manifest.h"

#ifndef VORN_HOST_PACKAGE_VERSION
#error "the build records the package version the host belongs to"
#endif
#ifndef VORN_HOST_METERING_SEED
#error "the build records the metering seed of the host's build"
#endif

namespace vorn::host {
namespace {

// What the host launches or reads in the round's module.
constexpr const char* kHostKernels[] = {"evaluate_total_distance", "exact_nearest", "finalize_kernel",
                                        "generate_clusters", "generate_vectors"};
constexpr const char* kMeteringWords[] = {"device_fuel_total", "device_fuel_signature", "device_fuel_budget"};

Outcome<ModuleManifest> read_manifest(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf())) return fail(Error("the kernel module manifest '" + path + "' cannot be read"));
  auto manifest = parse_module_manifest(text.str());
  if (!manifest.ok())
    return fail(
        Error("the kernel module manifest '" + path + "' is refused: " + std::string(manifest.error().message())));
  return std::move(manifest).value();
}

// A module of another build of the package meters with other constants or
// lacks what this host expects.
Outcome<void> check_build(const ModuleManifest& manifest, const std::string& path) {
  if (manifest.version != VORN_HOST_PACKAGE_VERSION)
    return fail(Error("the kernel module manifest '" + path + "' was built by vorn " + manifest.version +
                      ", this host is vorn " VORN_HOST_PACKAGE_VERSION ": rebuild the plug-in against this vorn"));
  if (manifest.metering_seed != VORN_HOST_METERING_SEED)
    return fail(Error("the kernel module manifest '" + path + "' was metered with the seed " + manifest.metering_seed +
                      ", this host's build seed is " VORN_HOST_METERING_SEED
                      ": rebuild the plug-in against this vorn"));
  return {};
}

}  // namespace

Outcome<std::string> round_module_path(const std::string& plugin, DeviceKind device,
                                       const std::optional<std::string>& override_path) {
  if (override_path) {
    if (!std::filesystem::is_regular_file(*override_path))
      return fail(Error("--module: the module '" + *override_path + "' is missing"));
    const std::string manifest_path = manifest_path_of_module(*override_path);
    if (std::filesystem::exists(manifest_path)) {
      VORN_TRY_ASSIGN(const ModuleManifest manifest, read_manifest(manifest_path));
      VORN_TRY(check_build(manifest, manifest_path));
    }
    return *override_path;
  }
  const std::string manifest_path = manifest_path_of_plugin(plugin);
  if (!std::filesystem::exists(manifest_path)) return kernel_module_path(device);
  VORN_TRY_ASSIGN(const ModuleManifest manifest, read_manifest(manifest_path));
  VORN_TRY(check_build(manifest, manifest_path));
  const std::string& name = device == DeviceKind::soft ? manifest.cpu_module : manifest.ptx;
  const std::string path = (std::filesystem::path(manifest_path).parent_path() / name).string();
  if (!std::filesystem::is_regular_file(path))
    return fail(
        Error("the kernel module manifest '" + manifest_path + "' names the module '" + path + "', which is missing"));
  return path;
}

Outcome<std::string> checked_module_path(const std::string& module) {
  const std::filesystem::path path(module);
  if (path.extension() != ".so")
    return fail(Error("--check: the module '" + module + "' is not a CPU module (MODULE.so)"));
  const std::string checked = (path.parent_path() / (path.stem().string() + ".checked.so")).string();
  if (!std::filesystem::is_regular_file(checked))
    return fail(Error("--check: the checked module '" + checked + "' is missing (vorn_add_solver_plugin KERNELS " +
                      "builds it beside the plug-in's module with vorn-kcc --check)"));
  return checked;
}

Outcome<void> check_round_module(gpu::CudaModule& module, const std::string& path) {
  for (const char* kernel : kHostKernels)
    if (auto found = module.load_function(kernel); !found.ok())
      return fail(Error("the module '" + path + "' lacks the host's kernel '" + kernel + "' (" +
                        found.error().to_string() +
                        "): a plug-in's module is built with the host's kernels (vorn_add_solver_plugin KERNELS)"));
  if (auto bound = module.context()->bind_to_thread(); !bound.ok()) return fail(bound.error().to_error());
  for (const char* word : kMeteringWords) {
    CUdeviceptr address = 0;
    std::size_t bytes = 0;
    const CUresult status = gpu::sys::cuModuleGetGlobal_v2(&address, &bytes, module.handle(), word);
    if (status != CUDA_SUCCESS || bytes != sizeof(std::uint64_t))
      return fail(Error("the module '" + path + "' lacks the device-side metering word '" + word + "' (" +
                        (status != CUDA_SUCCESS ? gpu::DriverError(status).to_string() : "not 8 bytes") +
                        "): it is not built with the host's kernels (vorn_add_solver_plugin KERNELS)"));
  }
  return {};
}

}  // namespace vorn::host
