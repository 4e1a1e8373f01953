#pragma once
// A solver for the host's end-to-end tests that does what its hyperparameters
// ask, so that every outcome the host reports can be provoked on purpose:
//   "allocate_bytes": N     allocate N bytes of device memory on the stream
//   "hold_milliseconds": T  keep that allocation T milliseconds before releasing it
//   "save_zero_solutions": K save K solutions that pick database vector 0
//   "save_short_solution": true  save one solution with a single entry
//   "abort": true           end the process with SIGABRT
//   "fail": "TEXT"          return the error TEXT
//   "report_device_fuel_budget": true  return the error "device_fuel_budget=N"
//                           with the value of the module's device global
// With none of them it returns success without saving anything.
#include <optional>

#include "algorithms/hyperparameter_map.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "entry_point/plugin_abi.h"

namespace vorn::testing::probe_solver {

Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream,
                              const cudaDeviceProp* prop);

void help();

}  // namespace vorn::testing::probe_solver
