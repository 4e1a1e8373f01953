#pragma once
// The driver's function table, generated from driver_functions.h: one entry
// per function, bound in the list's (ascending) order. culib() is the ready
// table ("cuda", then "nvcuda"), opened on first use; library_ready() tells
// whether it is, without opening anything.
#include "gpu/driver/sys/driver_functions.h"
#include "gpu/lib/bound_table.h"

namespace vorn::gpu::sys {
VORN_DECLARE_BOUND_LIBRARY(VORN_DRIVER_FUNCTIONS)
}  // namespace vorn::gpu::sys
