/*
 * Defines the runtime's function table and the wrappers forwarding through it.
 */
#include "gpu/runtime/runtime_table.h"

#include "gpu/runtime/runtime_wrappers.h"

namespace vorn::gpu::runtime::sys {
VORN_DEFINE_BOUND_LIBRARY(VORN_RUNTIME_FUNCTIONS, {"cudart"})
VORN_RUNTIME_FUNCTIONS(VORN_TABLE_FORWARD)
}  // namespace vorn::gpu::runtime::sys
