#pragma once
// A cuBLAS handle and the products the layer offers on it. Every operation
// calls one cuBLAS function, so each is charged once (blas_charge.h).
// Matrices are column-major device buffers; alpha and beta are read as the
// handle's pointer mode says (host memory by default).
#include "gpu/cublas/cublas_error.h"
#include "gpu/cublas/cublas_wrappers.h"
#include "gpu/lib/vendor_handle.h"

namespace vorn::gpu::cublas {

class CublasHandle : public lib::VendorHandle<cublasHandle_t, CublasError, &sys::cublasDestroy_v2> {
 public:
  static CublasResult<CublasHandle> create();

  CublasResult<void> set_stream(CUstream stream);
  CublasResult<void> set_pointer_mode(cublasPointerMode_t mode);
  CublasResult<cublasPointerMode_t> pointer_mode() const;

  // y = alpha·op(A)·x + beta·y, A of m×n.
  CublasResult<void> sgemv(cublasOperation_t trans, int m, int n, const float* alpha, CUdeviceptr a, int lda,
                           CUdeviceptr x, int incx, const float* beta, CUdeviceptr y, int incy);
  // C = alpha·op(A)·op(B) + beta·C, C of m×n, inner dimension k.
  CublasResult<void> sgemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, const float* alpha,
                           CUdeviceptr a, int lda, CUdeviceptr b, int ldb, const float* beta, CUdeviceptr c, int ldc);

 private:
  using VendorHandle::VendorHandle;
};

}  // namespace vorn::gpu::cublas
