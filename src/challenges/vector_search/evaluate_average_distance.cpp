#include "challenges/vector_search/evaluate_average_distance.h"

#include <string>
#include <utility>
#include <vector>

#include "gpu/driver/result/driver_outcome.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::vector_search {
namespace {

// Every local is destroyed in reverse order of creation on every way out:
// error_code, total_distance, indexes_buffer, then the kernel handle.
Outcome<float> evaluate(const Challenge& challenge, const Solution& solution, gpu::CudaModule& module,
                        gpu::CudaStream& stream) {
  const std::uint64_t entries = solution.indexes.size();
  if (entries != std::uint64_t(challenge.num_queries))
    return fail(Error("Invalid number of indexes. Expected: " + std::to_string(challenge.num_queries) +
                      ", Actual: " + std::to_string(entries)));

  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction kernel, module.load_function("evaluate_total_distance"));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint64_t> indexes_buffer, stream.memcpy_stod(solution.indexes));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> total_distance, stream.alloc_zeros<float>(1));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint32_t> error_code, stream.alloc_zeros<std::uint32_t>(1));

  {
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg(challenge.vector_dims)
        .arg(challenge.database_size)
        .arg(challenge.num_queries)
        .arg(challenge.query_vectors)
        .arg(challenge.database_vectors)
        .arg(indexes_buffer)
        .arg_mut(total_distance)
        .arg_mut(error_code);
    VORN_GPU_TRY(launch.launch(gpu::LaunchConfig{{1, 1, 1}, {1, 1, 1}, 0}));
  }
  VORN_GPU_TRY(stream.synchronize());

  // The total is read first, so a failing copy of it is reported whatever the status.
  VORN_GPU_TRY_ASSIGN(std::vector<float> total, stream.memcpy_dtov(total_distance));
  VORN_GPU_TRY_ASSIGN(std::vector<std::uint32_t> status, stream.memcpy_dtov(error_code));

  switch (status[0]) {
    case kEvaluationOk: {
      const float num_queries = float(challenge.num_queries);
      return total[0] / num_queries;
    }
    case kEvaluationInvalidIndex: return fail(Error("Invalid index in solution"));
    default: return fail(Error("Unknown error code: " + std::to_string(status[0])));
  }
}

}  // namespace

Outcome<float> evaluate_average_distance(const Challenge& challenge, const Solution& solution,
                                         Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream) {
  // Declared in this order so that the stream reference goes before the module's.
  Shared<gpu::CudaModule> module_ref = std::move(module);
  Shared<gpu::CudaStream> stream_ref = std::move(stream);
  return evaluate(challenge, solution, *module_ref, *stream_ref);
}

}  // namespace vorn::vector_search
