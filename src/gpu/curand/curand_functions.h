#pragma once
// The cuRAND functions this layer binds (list form: gpu/lib/bound_table.h).
// All exist in CUDA 12.x and 13.
#include <cstddef>

#include "cuda_abi/driver_types.h"
#include "cuda_abi/status_list.h"

typedef struct curandGenerator_st* curandGenerator_t;
using curandStatus_t = int;
using curandRngType_t = int;

inline constexpr curandRngType_t CURAND_RNG_PSEUDO_DEFAULT = 100;

// The cuRAND statuses the layer knows (list form: cuda_abi/status_list.h).
// clang-format off
#define VORN_CURAND_STATUSES(X) \
  X(CURAND_STATUS_SUCCESS, 0) \
  X(CURAND_STATUS_VERSION_MISMATCH, 100) \
  X(CURAND_STATUS_NOT_INITIALIZED, 101) \
  X(CURAND_STATUS_ALLOCATION_FAILED, 102) \
  X(CURAND_STATUS_TYPE_ERROR, 103) \
  X(CURAND_STATUS_OUT_OF_RANGE, 104) \
  X(CURAND_STATUS_LENGTH_NOT_MULTIPLE, 105) \
  X(CURAND_STATUS_DOUBLE_PRECISION_REQUIRED, 106) \
  X(CURAND_STATUS_LAUNCH_FAILURE, 201) \
  X(CURAND_STATUS_PREEXISTING_FAILURE, 202) \
  X(CURAND_STATUS_INITIALIZATION_FAILED, 203) \
  X(CURAND_STATUS_ARCH_MISMATCH, 204) \
  X(CURAND_STATUS_INTERNAL_ERROR, 999)
// clang-format on
VORN_STATUS_CONSTANTS(VORN_CURAND_STATUSES, curandStatus_t)

// clang-format off
#define VORN_CURAND_FUNCTIONS(X) \
  X(curandStatus_t, curandCreateGenerator, (curandGenerator_t* generator, curandRngType_t rng_type), (generator, rng_type)) \
  X(curandStatus_t, curandDestroyGenerator, (curandGenerator_t generator), (generator)) \
  X(curandStatus_t, curandGenerateUniform, (curandGenerator_t generator, float* outputPtr, std::size_t num), (generator, outputPtr, num)) \
  X(curandStatus_t, curandGetVersion, (int* version), (version)) \
  X(curandStatus_t, curandSetPseudoRandomGeneratorSeed, (curandGenerator_t generator, unsigned long long seed), (generator, seed)) \
  X(curandStatus_t, curandSetStream, (curandGenerator_t generator, CUstream stream), (generator, stream))
// clang-format on
