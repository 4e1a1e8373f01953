/*
 * Creates a cuBLAS handle and runs its settings and matrix products through the charging wrappers,
 * turning each returned status into a result. Stream and pointer mode are state of the handle, so
 * set them before the products that rely on them. Success of a product means cuBLAS accepted it;
 * the GPU may still be working on the output.
 */
#include "gpu/cublas/cublas_handle.h"

#include <utility>

#include "gpu/cublas/cublas_wrappers.h"

namespace vorn::gpu::cublas {
namespace {

// CUdeviceptr is an integer, while cuBLAS takes typed pointers. The result still holds a device
// address, so host code must not dereference it.
template <class T>
T* device(CUdeviceptr pointer) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(pointer));
}

}  // namespace

CublasResult<CublasHandle> CublasHandle::create() {
  cublasHandle_t handle = nullptr;
  // A failing status returns here, before any CublasHandle exists, so there is nothing to destroy.
  VORN_TRY(CublasError::check(sys::cublasCreate_v2(&handle)));
  return CublasHandle(handle);
}

CublasResult<void> CublasHandle::set_stream(CUstream stream) {
  return CublasError::check(sys::cublasSetStream_v2(raw(), stream));
}

CublasResult<void> CublasHandle::set_pointer_mode(cublasPointerMode_t mode) {
  return CublasError::check(sys::cublasSetPointerMode_v2(raw(), mode));
}

CublasResult<cublasPointerMode_t> CublasHandle::pointer_mode() const {
  cublasPointerMode_t mode = CUBLAS_POINTER_MODE_HOST;
  VORN_TRY(CublasError::check(sys::cublasGetPointerMode_v2(raw(), &mode)));
  return mode;
}

CublasResult<void> CublasHandle::sgemv(cublasOperation_t trans, int m, int n, const float* alpha, CUdeviceptr a,
                                       int lda, CUdeviceptr x, int incx, const float* beta, CUdeviceptr y, int incy) {
  return CublasError::check(sys::cublasSgemv_v2(raw(), trans, m, n, alpha, device<const float>(a), lda,
                                                device<const float>(x), incx, beta, device<float>(y), incy));
}

// op(A) is m×k and op(B) is k×n, whatever the transposes; the wrapper derives the fuel from these
// same m, n and k.
CublasResult<void> CublasHandle::sgemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                                       const float* alpha, CUdeviceptr a, int lda, CUdeviceptr b, int ldb,
                                       const float* beta, CUdeviceptr c, int ldc) {
  return CublasError::check(sys::cublasSgemm_v2(raw(), transa, transb, m, n, k, alpha, device<const float>(a), lda,
                                                device<const float>(b), ldb, beta, device<float>(c), ldc));
}

}  // namespace vorn::gpu::cublas
