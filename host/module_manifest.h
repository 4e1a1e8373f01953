#pragma once
// The manifest of a plug-in's kernel module (lib<plug-in>.kernels.json,
// written by the build beside the module): what built it and what it holds.
// The host reads it before a round to pick the round's module and to refuse
// one that another build of the package made.
#include <string>
#include <string_view>
#include <vector>

#include "common/error_object.h"

namespace vorn::host {

struct ModuleManifest {
  std::string version;        // the package version that built the module
  std::string metering_seed;  // the build seed of its device metering, as the build wrote it
  std::string cpu_module;     // file names, beside the manifest
  std::string ptx;
  std::vector<std::string> ptx_targets;    // the GPU architectures the PTX is for
  std::vector<std::string> ptxas_checked;  // those ptxas assembled it for when it was built
  std::vector<std::string> kernels;
};

// Errors name what is missing or malformed; file names must be plain names
// (no folder), so a manifest cannot point the host elsewhere.
Outcome<ModuleManifest> parse_module_manifest(std::string_view text);

// The manifest beside a plug-in: "DIR/libNAME.so" has "DIR/libNAME.kernels.json".
std::string manifest_path_of_plugin(const std::string& plugin);
// The manifest beside a module file: "DIR/X.so" or "DIR/X.ptx" has "DIR/X.json".
std::string manifest_path_of_module(const std::string& module);

}  // namespace vorn::host
