#pragma once
// A plug-in that runs the computed-goto interpreter (interp.cpp) for "steps"
// steps (hyperparameter, default 1000) and saves an all-zero solution: its
// round's fuel is the interpreter's plus a fixed amount.
#include <optional>

#include "algorithms/hyperparameter_map.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "entry_point/plugin_abi.h"

namespace vorn::testing::interp_solver {

Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream,
                              const cudaDeviceProp* prop);

void help();

}  // namespace vorn::testing::interp_solver
