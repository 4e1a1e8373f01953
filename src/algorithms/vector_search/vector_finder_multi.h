#pragma once
// The retired vector-search solver: it releases the handles it is given and
// always answers "This algorithm is no longer compatible.".
#include <optional>

#include "algorithms/hyperparameter_map.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "entry_point/plugin_abi.h"

namespace vorn::algorithms::vector_finder_multi {

// The instance, callable and properties are borrowed and never read (they may
// be null). Takes one reference of the module and of the stream and releases both, the
// stream first, on every path.
Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<HyperparameterMap>& hyperparameters, Shared<gpu::CudaModule> module,
                              Shared<gpu::CudaStream> stream, const cudaDeviceProp* prop);

// Writes the solver's help line to standard output.
void help();

}  // namespace vorn::algorithms::vector_finder_multi
