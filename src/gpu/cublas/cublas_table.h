#pragma once
// The cuBLAS function table ("cublas"), opened on first use.
#include "gpu/cublas/cublas_functions.h"
#include "gpu/lib/bound_table.h"

namespace vorn::gpu::cublas::sys {
VORN_DECLARE_BOUND_LIBRARY(VORN_CUBLAS_FUNCTIONS)
}  // namespace vorn::gpu::cublas::sys
