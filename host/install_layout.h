#pragma once
// Where the host finds what ships with it: the software GPU's folder and the
// host's kernel module. Installed (bin/vorn-host) they are in ../lib/vorn;
// in the build tree, where the build recorded them relative to the
// executable. Either way a tree can be moved as a whole.
#include <string>

#include "common/error_object.h"
#include "host/arguments.h"

namespace vorn::host {

// The folder of the running executable (from /proc/self/exe).
std::string executable_dir();
// The folder holding the software GPU's libcuda.so.1.
std::string softgpu_dir();
// The host's module: the CPU kernel module on the software GPU, its metered
// PTX (the GPU form, kernels/kernel_form.h) on a real GPU. An error when the
// file is missing.
Outcome<std::string> kernel_module_path(DeviceKind device);

// With the software GPU, the host runs with its folder first on the loader's
// path so that the GPU layer's ordinary search finds its libcuda.so.1. When it
// is not there yet, this re-executes the host once with the path prepended
// and does not return; errors are returned.
Outcome<void> ensure_softgpu_on_loader_path(char** argv);

// With a real GPU: the driver library must be found by the GPU layer's own
// search. Checked once, before any process is forked, so that a machine
// without a driver gets the layer's report (a fatal failure) once per host
// run rather than once per child.
void require_driver_library();
// Whether the GPU layer's search would find a driver library (no report when not).
bool driver_library_found();

}  // namespace vorn::host
