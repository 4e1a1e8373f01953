#pragma once
// One wrapper per bound driver function, named exactly as the driver names it.
// Each makes sure the driver table is ready (one acquire load; the first use
// opens the library, see gpu/lib) and calls through the table, returning the
// driver's status unchanged.
#include "gpu/driver/sys/driver_types.h"

namespace vorn::gpu::sys {

#define VORN_DRIVER_FUNCTION(name, params, args) CUresult name params;
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION

}  // namespace vorn::gpu::sys
