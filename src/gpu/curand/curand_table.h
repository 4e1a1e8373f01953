#pragma once
// The cuRAND function table ("curand"), opened on first use.
#include "gpu/curand/curand_functions.h"
#include "gpu/lib/bound_table.h"

namespace vorn::gpu::curand::sys {
VORN_DECLARE_BOUND_LIBRARY(VORN_CURAND_FUNCTIONS)
VORN_CURAND_FUNCTIONS(VORN_TABLE_DECLARE)
}  // namespace vorn::gpu::curand::sys
