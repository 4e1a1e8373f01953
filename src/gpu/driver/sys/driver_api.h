#pragma once
// The driver API's C interface as the software GPU implements it: one
// declaration per function of driver_functions.h, with C linkage. The GPU
// layer never links against these; it binds them at run time (gpu/lib).
#include "gpu/driver/sys/driver_functions.h"
#include "gpu/lib/bound_table.h"

extern "C" {
VORN_DRIVER_FUNCTIONS(VORN_TABLE_DECLARE)
}
