#include "algorithms/vector_search/vector_finder_multi.h"

#include <cstdio>

#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::algorithms::vector_finder_multi {

Outcome<void> solve_challenge(const vector_search::Challenge*, const SaveSolution*,
                              const std::optional<HyperparameterMap>&, Shared<gpu::CudaModule> module,
                              Shared<gpu::CudaStream> stream, const cudaDeviceProp*) {
  // Declared module first so that, should building the error fail, unwinding
  // releases the stream before the module, as the normal path does.
  Shared<gpu::CudaModule> held_module = std::move(module);
  Shared<gpu::CudaStream> held_stream = std::move(stream);
  Error retired("This algorithm is no longer compatible.");
  held_stream.reset();
  held_module.reset();
  return fail(std::move(retired));
}

void help() {
  std::fputs("No help information available.\n", stdout);
  std::fflush(stdout);
}

}  // namespace vorn::algorithms::vector_finder_multi
