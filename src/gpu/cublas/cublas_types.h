#pragma once
// Our own declarations of the cuBLAS types the layer passes through, with the
// vendor's values (cuBLAS and cuBLASLt share the status type).
#include <cstdint>

#include "gpu/driver/sys/driver_types.h"

typedef struct cublasContext* cublasHandle_t;
using cublasStatus_t = int;
using cublasOperation_t = int;
using cublasPointerMode_t = int;
using cudaDataType = int;
using cudaStream_t = CUstream;  // the runtime's stream is the driver's

inline constexpr cublasStatus_t CUBLAS_STATUS_SUCCESS = 0;
inline constexpr cublasStatus_t CUBLAS_STATUS_NOT_INITIALIZED = 1;
inline constexpr cublasStatus_t CUBLAS_STATUS_INVALID_VALUE = 7;
inline constexpr cublasOperation_t CUBLAS_OP_N = 0;
inline constexpr cublasOperation_t CUBLAS_OP_T = 1;
inline constexpr cublasPointerMode_t CUBLAS_POINTER_MODE_HOST = 0;
inline constexpr cublasPointerMode_t CUBLAS_POINTER_MODE_DEVICE = 1;
inline constexpr cudaDataType CUDA_R_32F = 0;
