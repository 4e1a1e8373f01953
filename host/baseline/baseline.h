#pragma once
// The exact baseline: for every query, the position of its nearest database
// vector, found by brute force with the module's "exact_nearest" kernel. Its
// average distance is the floor that every solver's score is measured against.
#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"
#include "common/error_object.h"
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::host {

// Runs on `stream` and waits for it. Both references are released before it
// returns, the stream's first, after everything it made. Among equally near
// database vectors the lowest position is chosen. GPU failures come back as
// their DriverError text; an instance with queries but no database, with
// buffers shorter than its sizes, or with vectors longer than the kernel
// supports, is refused.
Outcome<vector_search::Solution> compute_exact_baseline(const vector_search::Challenge& challenge,
                                                        Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream);

}  // namespace vorn::host
