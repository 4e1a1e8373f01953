/*
 * Creates a cuBLASLt handle through the uncharged table; a failed creation returns its error
 * before anything is owned.
 */
#include "gpu/cublaslt/cublaslt_handle.h"

#include "gpu/cublaslt/cublaslt_table.h"

namespace vorn::gpu::cublaslt {

CublasResult<CublasLtHandle> CublasLtHandle::create() {
  cublasLtHandle_t handle = nullptr;
  VORN_TRY(CublasError::check(sys::cublasLtCreate(&handle)));
  return CublasLtHandle(handle);
}

}  // namespace vorn::gpu::cublaslt
