#pragma once
// A cuBLAS handle and the products the layer offers on it. Every operation
// calls one cuBLAS function, so each is charged once (blas_charge.h).
// Matrices are column-major device buffers; alpha and beta are read as the
// handle's pointer mode says (host memory by default).
#include "gpu/cublas/cublas_error.h"

namespace vorn::gpu::cublas {

class CublasHandle {
 public:
  static CublasResult<CublasHandle> create();

  CublasHandle(CublasHandle&& other) noexcept;
  CublasHandle& operator=(CublasHandle&& other) noexcept;
  CublasHandle(const CublasHandle&) = delete;
  CublasHandle& operator=(const CublasHandle&) = delete;
  // Destroys the handle; a failure here has nowhere to go and is dropped
  // (call destroy() to see it).
  ~CublasHandle();

  // Destroys the handle now and reports cuBLAS's status.
  CublasResult<void> destroy();

  cublasHandle_t raw() const { return handle_; }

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
  explicit CublasHandle(cublasHandle_t handle) : handle_(handle) {}
  cublasHandle_t handle_ = nullptr;
};

}  // namespace vorn::gpu::cublas
