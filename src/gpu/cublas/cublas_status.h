#pragma once
// The names of cublasStatus_t values (cuBLAS and cuBLASLt share them).
#include "gpu/cublas/cublas_types.h"

namespace vorn::gpu::cublas {

// The enumerator name, or null for a value the layer does not know.
const char* cublas_status_name(cublasStatus_t status);

}  // namespace vorn::gpu::cublas
