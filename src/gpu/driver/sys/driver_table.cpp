/*
 * Defines the driver's table object and its name list; compile-time checks reject an unsorted
 * list.
 */
#include "gpu/driver/sys/driver_table.h"

namespace vorn::gpu::sys {
VORN_DEFINE_BOUND_LIBRARY(VORN_DRIVER_FUNCTIONS, {"cuda", "nvcuda"})
}  // namespace vorn::gpu::sys
