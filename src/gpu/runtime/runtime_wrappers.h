#pragma once
// One wrapper per bound runtime function, named as the runtime names it.
#include "gpu/lib/bound_table.h"
#include "gpu/runtime/runtime_functions.h"

namespace vorn::gpu::runtime::sys {
VORN_RUNTIME_FUNCTIONS(VORN_TABLE_DECLARE)
}  // namespace vorn::gpu::runtime::sys
