/*
 * Declares the CUDA runtime's integer types, the few status and attribute codes used here, and the
 * function rows that the table and wrapper headers expand separately. The codes cross the library
 * boundary as plain ints, so each must equal the runtime's own number.
 */
#pragma once
// The CUDA runtime functions this layer binds (list form: gpu/lib/bound_table.h).
// All exist in CUDA 12.x and 13.
#include "gpu/runtime/device_prop.h"

using cudaError_t = int;
using cudaDeviceAttr = int;

inline constexpr cudaError_t cudaSuccess = 0;
inline constexpr cudaError_t cudaErrorNotSupported = 801;
inline constexpr cudaDeviceAttr cudaDevAttrMaxThreadsPerBlock = 1;
inline constexpr cudaDeviceAttr cudaDevAttrMultiProcessorCount = 16;
// Compute capability takes two queries: a device of capability 8.6 gives 8 here and 6 for the
// minor attribute.
inline constexpr cudaDeviceAttr cudaDevAttrComputeCapabilityMajor = 75;
inline constexpr cudaDeviceAttr cudaDevAttrComputeCapabilityMinor = 76;

// clang-format off
#define VORN_RUNTIME_FUNCTIONS(X) \
  X(cudaError_t, cudaDeviceGetAttribute, (int* value, cudaDeviceAttr attr, int device), (value, attr, device)) \
  X(cudaError_t, cudaDriverGetVersion, (int* driverVersion), (driverVersion)) \
  X(cudaError_t, cudaGetDeviceCount, (int* count), (count)) \
  X(cudaError_t, cudaGetDeviceProperties, (cudaDeviceProp* prop, int device), (prop, device)) \
  X(const char*, cudaGetErrorName, (cudaError_t error), (error)) \
  X(const char*, cudaGetErrorString, (cudaError_t error), (error)) \
  X(cudaError_t, cudaRuntimeGetVersion, (int* runtimeVersion), (runtimeVersion))
// clang-format on
