#pragma once
// CublasError: a failing cuBLAS status, shown as "CublasError(NAME)".
#include "gpu/cublas/cublas_status.h"
#include "gpu/lib/vendor_error.h"

namespace vorn::gpu::cublas {

using CublasError = lib::VendorError<lib::StatusTraits<cublasStatus_t, "CublasError", cublas_status_name>>;
template <class T>
using CublasResult = Result<T, CublasError>;

}  // namespace vorn::gpu::cublas
