#pragma once
// The cuRAND functions this layer binds (list form: gpu/lib/bound_table.h).
// All exist in CUDA 12.x and 13.
#include <cstddef>

#include "gpu/driver/sys/driver_types.h"

typedef struct curandGenerator_st* curandGenerator_t;
using curandStatus_t = int;
using curandRngType_t = int;

inline constexpr curandRngType_t CURAND_RNG_PSEUDO_DEFAULT = 100;

// clang-format off
#define VORN_CURAND_FUNCTIONS(X) \
  X(curandStatus_t, curandCreateGenerator, (curandGenerator_t* generator, curandRngType_t rng_type), (generator, rng_type)) \
  X(curandStatus_t, curandDestroyGenerator, (curandGenerator_t generator), (generator)) \
  X(curandStatus_t, curandGenerateUniform, (curandGenerator_t generator, float* outputPtr, std::size_t num), (generator, outputPtr, num)) \
  X(curandStatus_t, curandGetVersion, (int* version), (version)) \
  X(curandStatus_t, curandSetPseudoRandomGeneratorSeed, (curandGenerator_t generator, unsigned long long seed), (generator, seed)) \
  X(curandStatus_t, curandSetStream, (curandGenerator_t generator, CUstream stream), (generator, stream))
// clang-format on
