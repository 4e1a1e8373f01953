#pragma once
// A lean plug-in with one kernel of its own (fixture_nearest.cu, built
// through vorn_add_solver_plugin KERNELS) and the same search on the CPU, its
// reference: for every query, the nearest of the first `scan` database
// vectors. Hyperparameters (optional JSON object):
//   "scan": N               database vectors searched (default 64)
//   "on": "gpu" | "cpu"     where the search runs (default "gpu")
//   "outside_module": PATH  also launch "outside_touch" of the module at PATH,
//                           which the solver loads itself, once
#include <optional>

#include "algorithms/hyperparameter_map.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "entry_point/plugin_abi.h"

namespace vorn::testing::kernel_fixture {

Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream,
                              const cudaDeviceProp* prop);

void help();

}  // namespace vorn::testing::kernel_fixture
