#pragma once
// CublasError of cuBLASLt (a type of its own, beside cuBLAS's) and a
// cuBLASLt handle.
#include "gpu/cublas/cublas_status.h"
#include "gpu/cublaslt/cublaslt_functions.h"
#include "gpu/lib/vendor_error.h"

namespace vorn::gpu::cublaslt {

struct CublasErrorTraits {
  using Status = cublasStatus_t;
  static constexpr const char* type_name = "CublasError";
  static const char* status_name(Status status) { return cublas::cublas_status_name(status); }
};

using CublasError = lib::VendorError<CublasErrorTraits>;
template <class T>
using CublasResult = Result<T, CublasError>;

class CublasLtHandle {
 public:
  static CublasResult<CublasLtHandle> create();
  CublasLtHandle(CublasLtHandle&& other) noexcept;
  CublasLtHandle& operator=(CublasLtHandle&& other) noexcept;
  CublasLtHandle(const CublasLtHandle&) = delete;
  CublasLtHandle& operator=(const CublasLtHandle&) = delete;
  ~CublasLtHandle();  // a failure to destroy is dropped; call destroy() to see it

  CublasResult<void> destroy();
  cublasLtHandle_t raw() const { return handle_; }

 private:
  explicit CublasLtHandle(cublasLtHandle_t handle) : handle_(handle) {}
  cublasLtHandle_t handle_ = nullptr;
};

}  // namespace vorn::gpu::cublaslt
