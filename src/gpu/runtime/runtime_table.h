#pragma once
// The CUDA runtime's function table ("cudart"), opened on first use.
#include "gpu/lib/bound_table.h"
#include "gpu/runtime/runtime_functions.h"

namespace vorn::gpu::runtime::sys {
VORN_DECLARE_BOUND_LIBRARY(VORN_RUNTIME_FUNCTIONS)
}  // namespace vorn::gpu::runtime::sys
