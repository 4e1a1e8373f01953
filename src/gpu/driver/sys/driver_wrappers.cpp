/*
 * Expands the function list into wrapper bodies, each calling its own table entry.
 */
#include "gpu/driver/sys/driver_wrappers.h"

#include "gpu/driver/sys/driver_table.h"

namespace vorn::gpu::sys {
VORN_DRIVER_FUNCTIONS(VORN_TABLE_FORWARD)
}  // namespace vorn::gpu::sys
