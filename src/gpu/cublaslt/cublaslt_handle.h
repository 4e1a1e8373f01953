#pragma once
// CublasError of cuBLASLt (a type of its own, beside cuBLAS's) and a
// cuBLASLt handle.
#include "gpu/cublas/cublas_status.h"
#include "gpu/cublaslt/cublaslt_table.h"
#include "gpu/lib/vendor_error.h"
#include "gpu/lib/vendor_handle.h"

namespace vorn::gpu::cublaslt {

// Derived, so that the type differs from cuBLAS's CublasError.
struct CublasLtStatusTraits : lib::StatusTraits<cublasStatus_t, "CublasError", cublas::cublas_status_name> {};
using CublasError = lib::VendorError<CublasLtStatusTraits>;
template <class T>
using CublasResult = Result<T, CublasError>;

class CublasLtHandle : public lib::VendorHandle<cublasLtHandle_t, CublasError, &sys::cublasLtDestroy> {
 public:
  static CublasResult<CublasLtHandle> create();

 private:
  using VendorHandle::VendorHandle;
};

}  // namespace vorn::gpu::cublaslt
