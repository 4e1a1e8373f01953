/*
 * Defines the lazily opened cuBLAS table that the charging wrappers call through.
 */
#include "gpu/cublas/cublas_table.h"

namespace vorn::gpu::cublas::sys {
VORN_DEFINE_BOUND_LIBRARY(VORN_CUBLAS_FUNCTIONS, {"cublas"})
}  // namespace vorn::gpu::cublas::sys
