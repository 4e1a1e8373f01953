#pragma once
// The cuBLASLt function table ("cublasLt"), opened on first use. Its calls
// are not charged.
#include "gpu/cublaslt/cublaslt_functions.h"
#include "gpu/lib/bound_table.h"

namespace vorn::gpu::cublaslt::sys {
VORN_DECLARE_BOUND_LIBRARY(VORN_CUBLASLT_FUNCTIONS)
VORN_CUBLASLT_FUNCTIONS(VORN_TABLE_DECLARE)
}  // namespace vorn::gpu::cublaslt::sys
