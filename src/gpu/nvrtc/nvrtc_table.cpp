/*
 * Defines the NVRTC table and its forwarding wrappers from one list.
 */
#include "gpu/nvrtc/nvrtc_table.h"

namespace vorn::gpu::nvrtc::sys {
VORN_DEFINE_BOUND_LIBRARY(VORN_NVRTC_FUNCTIONS, {"nvrtc"})
VORN_NVRTC_FUNCTIONS(VORN_TABLE_FORWARD)
}  // namespace vorn::gpu::nvrtc::sys
