#pragma once
// The cuBLASLt functions this layer binds (list form: gpu/lib/bound_table.h).
// All exist in CUDA 12.x and 13.
#include <cstddef>

#include "gpu/cublas/cublas_types.h"

typedef struct cublasLtContext* cublasLtHandle_t;

// clang-format off
#define VORN_CUBLASLT_FUNCTIONS(X) \
  X(cublasStatus_t, cublasLtCreate, (cublasLtHandle_t* lightHandle), (lightHandle)) \
  X(cublasStatus_t, cublasLtDestroy, (cublasLtHandle_t lightHandle), (lightHandle)) \
  X(std::size_t, cublasLtGetCudartVersion, (), ()) \
  X(const char*, cublasLtGetStatusName, (cublasStatus_t status), (status)) \
  X(const char*, cublasLtGetStatusString, (cublasStatus_t status), (status)) \
  X(std::size_t, cublasLtGetVersion, (), ())
// clang-format on
