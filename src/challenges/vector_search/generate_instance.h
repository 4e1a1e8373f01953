#pragma once
// Instance generation on the GPU from a 32-byte seed and a track.
#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/track.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::vector_search {

// Runs "generate_clusters" and "generate_vectors" of `module` on `stream`.
// Both references are released before it returns, after everything it made.
// A track above kMaxNumQueries is refused before anything is touched.
Outcome<Challenge> generate_instance(const Seed& seed, const Track& track, Shared<gpu::CudaModule> module,
                                     Shared<gpu::CudaStream> stream);

}  // namespace vorn::vector_search
