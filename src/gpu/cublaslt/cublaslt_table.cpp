/*
 * Defines the cuBLASLt table and wrappers that forward without charging.
 */
#include "gpu/cublaslt/cublaslt_table.h"

namespace vorn::gpu::cublaslt::sys {
VORN_DEFINE_BOUND_LIBRARY(VORN_CUBLASLT_FUNCTIONS, {"cublasLt"})
VORN_CUBLASLT_FUNCTIONS(VORN_TABLE_FORWARD)
}  // namespace vorn::gpu::cublaslt::sys
