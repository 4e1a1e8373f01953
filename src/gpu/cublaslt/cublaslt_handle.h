#pragma once
// CublasError of cuBLASLt (a type of its own, beside cuBLAS's) and a
// cuBLASLt handle.
#include "gpu/cublas/cublas_status.h"
#include "gpu/cublaslt/cublaslt_functions.h"
#include "gpu/lib/vendor_error.h"
#include "gpu/lib/vendor_handle.h"

namespace vorn::gpu::cublaslt {

struct CublasErrorTraits {
  using Status = cublasStatus_t;
  static constexpr const char* type_name = "CublasError";
  static const char* status_name(Status status) { return cublas::cublas_status_name(status); }
};

using CublasError = lib::VendorError<CublasErrorTraits>;
template <class T>
using CublasResult = Result<T, CublasError>;

struct CublasLtHandleTraits {
  using Raw = cublasLtHandle_t;
  using Error = CublasError;
  static cublasStatus_t destroy(Raw handle);
};

class CublasLtHandle : public lib::VendorHandle<CublasLtHandleTraits> {
 public:
  static CublasResult<CublasLtHandle> create();

 private:
  using VendorHandle::VendorHandle;
};

}  // namespace vorn::gpu::cublaslt
