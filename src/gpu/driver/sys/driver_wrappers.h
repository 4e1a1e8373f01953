#pragma once
// One wrapper per bound driver function, named exactly as the driver names it.
// Each makes sure the driver table is ready (one acquire load; the first use
// opens the library, see gpu/lib) and calls through the table, returning the
// driver's status unchanged.
#include "gpu/driver/sys/driver_functions.h"
#include "gpu/lib/bound_table.h"

namespace vorn::gpu::sys {
VORN_DRIVER_FUNCTIONS(VORN_TABLE_DECLARE)
}  // namespace vorn::gpu::sys
