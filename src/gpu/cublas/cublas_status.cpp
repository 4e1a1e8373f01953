/*
 * Maps a cuBLAS status number to its enumerator name by a plain switch; the returned strings are
 * literals, so callers never free them.
 */
#include "gpu/cublas/cublas_status.h"

namespace vorn::gpu::cublas {

const char* cublas_status_name(cublasStatus_t status) {
  switch (status) {
    case 0: return "CUBLAS_STATUS_SUCCESS";
    case 1: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case 3: return "CUBLAS_STATUS_ALLOC_FAILED";
    case 7: return "CUBLAS_STATUS_INVALID_VALUE";
    case 8: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case 11: return "CUBLAS_STATUS_MAPPING_ERROR";
    case 13: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case 14: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case 15: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case 16: return "CUBLAS_STATUS_LICENSE_ERROR";
    // The numbering has gaps: 2, for example, ends here, so callers must handle null.
    default: return nullptr;
  }
}

}  // namespace vorn::gpu::cublas
