#pragma once
// The example solver: for every query, the nearest of the first `scan_limit`
// database vectors (all of them by default), found by the kernel
// "example_nearest" (example_nearest.cu) of the plug-in's own kernel module.
// The solution is handed to the host through the save-solution callable.
//
// This is the interface the plug-in boundary (src/entry_point) calls: a
// solver is a namespace with these two functions, named to
// vorn_add_solver_plugin in CMakeLists.txt.
#include <optional>

#include "algorithms/hyperparameter_map.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "entry_point/plugin_abi.h"

namespace vorn::examples::example_solver {

// Hyperparameters (a JSON object, optional):
//   "scan_limit": positive integer, how many database vectors to scan
//                 from the start of the database (default: all).
// Any other key is refused, so that a misspelt name is not silently ignored.
//
// Takes one reference of the module and of the stream and releases both, the
// stream first, on every path. The instance and the callable are borrowed.
Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream,
                              const cudaDeviceProp* prop);

// Writes the solver's help text to standard output.
void help();

}  // namespace vorn::examples::example_solver
