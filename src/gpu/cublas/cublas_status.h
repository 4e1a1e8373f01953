#pragma once
// The names of cublasStatus_t values (cuBLAS and cuBLASLt share them).
#include "gpu/cublas/cublas_types.h"

namespace vorn::gpu::cublas {

// The enumerator name, or null for a value the layer does not know.
VORN_STATUS_NAME_LOOKUP(VORN_CUBLAS_STATUSES, cublas_status_name, cublasStatus_t)

}  // namespace vorn::gpu::cublas
