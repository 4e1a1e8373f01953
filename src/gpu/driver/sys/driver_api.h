#pragma once
// The driver API's C interface as the software GPU implements it: one
// declaration per function of driver_functions.def, with C linkage. The GPU
// layer never links against these; it binds them at run time (gpu/lib).
#include "gpu/driver/sys/driver_types.h"

extern "C" {
#define VORN_DRIVER_FUNCTION(name, params, args) CUresult name params;
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION
}
