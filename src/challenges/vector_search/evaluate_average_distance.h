#pragma once
// Scoring of a solution: the average distance between each query and the
// database vector chosen for it, computed by "evaluate_total_distance".
#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::vector_search {

// Status codes written by "evaluate_total_distance".
inline constexpr std::uint32_t kEvaluationOk = 0;
inline constexpr std::uint32_t kEvaluationInvalidIndex = 1;

Outcome<float> evaluate_average_distance(const Challenge& challenge, const Solution& solution,
                                         Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream);

}  // namespace vorn::vector_search
