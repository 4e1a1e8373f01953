#pragma once
// The round's module: the one GPU module that the instance's generation, the
// plug-in's entry_point and the device-side metering of a round use. A
// plug-in built with kernels of its own (vorn_add_solver_plugin KERNELS) has
// its module beside it, named by its manifest; any other plug-in runs on the
// host's module; `--module PATH` overrides both. The file is chosen and
// checked by the host before the round, and opened in the round's child
// before the file system is confined.
#include <optional>
#include <string>

#include "common/error_object.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "host/arguments.h"

namespace vorn::host {

// The module file of a round (for the device: the CPU module on the software
// GPU, the PTX on a real one). Refused, naming the file and what is wrong: a
// manifest that cannot be read, one made by another package version or
// metering seed, a module file that is missing.
Outcome<std::string> round_module_path(const std::string& plugin, DeviceKind device,
                                       const std::optional<std::string>& override_path);

// The checked form of a round's CPU module (vorn-kcc --check), built beside
// it: MODULE.so gives MODULE.checked.so. Refused when it is missing.
Outcome<std::string> checked_module_path(const std::string& module);

// A loaded round module must hold what the host itself launches and reads:
// its kernels and the device-side metering words.
Outcome<void> check_round_module(gpu::CudaModule& module, const std::string& path);

}  // namespace vorn::host
