// A stand-in cuBLAS for the charge tests: every bound function exists; a call
// on a null handle fails with CUBLAS_STATUS_NOT_INITIALIZED, any other call
// succeeds, and cublasCreate_v2 hands out a fixed non-null handle.
#include "gpu/cublas/cublas_functions.h"

struct cublasContext {
  int unused;
};

namespace {

cublasContext standin_context;

template <class... Rest>
cublasStatus_t status_for(cublasHandle_t handle, const Rest&...) {
  return handle != nullptr ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_INITIALIZED;
}

cublasStatus_t status_for(cublasHandle_t* out) {
  if (out == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *out = &standin_context;
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

extern "C" {
#define VORN_STANDIN_(ret, name, params, args) \
  __attribute__((visibility("default"))) ret name params { return status_for args; }
VORN_CUBLAS_FUNCTIONS(VORN_STANDIN_)
#undef VORN_STANDIN_
}
