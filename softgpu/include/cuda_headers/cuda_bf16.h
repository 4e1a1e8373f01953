// bfloat16 for CUDA sources: __nv_bfloat16 (the high 16 bits of a float) and
// its pair __nv_bfloat162, the conversions (correctly rounded in each
// direction named), the arithmetic, comparisons and math functions, shuffles
// and atomic addition.
#pragma once
#pragma clang system_header

#include "vector_types.h"
#include "vorn_narrow_float.h"

__VORN_NARROW_TYPES(__nv_bfloat16, __nv_bfloat162, __vorn_float_to_bfloat16, __vorn_bfloat16_to_float)

typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

__VORN_NARROW_FLOAT_ROUNDINGS(__nv_bfloat16, bfloat16, __vorn_float_to_bfloat16, __vorn_bfloat16_to_float)
__VORN_NARROW_FLOAT_CONVERSIONS(__nv_bfloat16, __nv_bfloat162, bfloat16, bfloat162)
__VORN_NARROW_FLOAT_OPERATIONS(__nv_bfloat16, __nv_bfloat162, __float2bfloat16_rn, __bfloat162float)

#ifdef __CUDA_ARCH__
__VORN_NARROW_FLOAT_DEVICE(__nv_bfloat16, __nv_bfloat162)
#endif
