#pragma once
// Our own declarations of the cuBLAS types the layer passes through, with the
// vendor's values (cuBLAS and cuBLASLt share the status type).
#include <cstdint>

#include "cuda_abi/driver_types.h"
#include "cuda_abi/status_list.h"

typedef struct cublasContext* cublasHandle_t;
using cublasStatus_t = int;
using cublasOperation_t = int;
using cublasPointerMode_t = int;
using cudaDataType = int;
using cudaStream_t = CUstream;  // the runtime's stream is the driver's

// The cuBLAS statuses the layer knows (list form: cuda_abi/status_list.h).
// clang-format off
#define VORN_CUBLAS_STATUSES(X) \
  X(CUBLAS_STATUS_SUCCESS, 0) \
  X(CUBLAS_STATUS_NOT_INITIALIZED, 1) \
  X(CUBLAS_STATUS_ALLOC_FAILED, 3) \
  X(CUBLAS_STATUS_INVALID_VALUE, 7) \
  X(CUBLAS_STATUS_ARCH_MISMATCH, 8) \
  X(CUBLAS_STATUS_MAPPING_ERROR, 11) \
  X(CUBLAS_STATUS_EXECUTION_FAILED, 13) \
  X(CUBLAS_STATUS_INTERNAL_ERROR, 14) \
  X(CUBLAS_STATUS_NOT_SUPPORTED, 15) \
  X(CUBLAS_STATUS_LICENSE_ERROR, 16)
// clang-format on
VORN_STATUS_CONSTANTS(VORN_CUBLAS_STATUSES, cublasStatus_t)

inline constexpr cublasOperation_t CUBLAS_OP_N = 0;
inline constexpr cublasOperation_t CUBLAS_OP_T = 1;
inline constexpr cublasPointerMode_t CUBLAS_POINTER_MODE_HOST = 0;
inline constexpr cublasPointerMode_t CUBLAS_POINTER_MODE_DEVICE = 1;
inline constexpr cudaDataType CUDA_R_32F = 0;
