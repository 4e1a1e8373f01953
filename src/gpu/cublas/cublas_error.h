#pragma once
// CublasError: a failing cuBLAS status, shown as "CublasError(NAME)".
#include "gpu/cublas/cublas_status.h"
#include "gpu/lib/vendor_error.h"

namespace vorn::gpu::cublas {

struct CublasErrorTraits {
  using Status = cublasStatus_t;
  static constexpr const char* type_name = "CublasError";
  static const char* status_name(Status status) { return cublas_status_name(status); }
};

using CublasError = lib::VendorError<CublasErrorTraits>;
template <class T>
using CublasResult = Result<T, CublasError>;

}  // namespace vorn::gpu::cublas
