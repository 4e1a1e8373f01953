#pragma once
// One wrapper per bound cuBLAS function, named as cuBLAS names it. Each
// charges the GPU-layer counters before anything else (blas_charge.h), then
// calls through the table and returns the status unchanged.
#include "gpu/cublas/cublas_functions.h"
#include "gpu/lib/bound_table.h"

namespace vorn::gpu::cublas::sys {
VORN_CUBLAS_FUNCTIONS(VORN_TABLE_DECLARE)
}  // namespace vorn::gpu::cublas::sys
