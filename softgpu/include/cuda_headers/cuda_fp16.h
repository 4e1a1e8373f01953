// IEEE half precision (binary16) for CUDA sources: __half and its pair
// __half2, the conversions (correctly rounded in each direction named), the
// arithmetic, comparisons and math functions, shuffles and atomic addition.
#pragma once
#pragma clang system_header

#include "vector_types.h"
#include "vorn_narrow_float.h"

__VORN_NARROW_TYPES(__half, __half2, __vorn_float_to_half, __vorn_half_to_float)

typedef __half half;
typedef __half2 half2;

__VORN_NARROW_FLOAT_ROUNDINGS(__half, half, __vorn_float_to_half, __vorn_half_to_float)
__VORN_NARROW_FLOAT_CONVERSIONS(__half, __half2, half, half2)
__VORN_NARROW_FLOAT_OPERATIONS(__half, __half2, __float2half_rn, __half2float)

#ifdef __CUDA_ARCH__
__VORN_NARROW_FLOAT_DEVICE(__half, __half2)
#endif
