#pragma once
// The NVRTC function table ("nvrtc"), opened on first use.
#include "gpu/lib/bound_table.h"
#include "gpu/nvrtc/nvrtc_functions.h"

namespace vorn::gpu::nvrtc::sys {
VORN_DECLARE_BOUND_LIBRARY(VORN_NVRTC_FUNCTIONS)
VORN_NVRTC_FUNCTIONS(VORN_TABLE_DECLARE)
}  // namespace vorn::gpu::nvrtc::sys
