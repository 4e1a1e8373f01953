// bfloat16 for CUDA sources: __nv_bfloat16 (the high 16 bits of a float) and
// its pair __nv_bfloat162, the conversions (correctly rounded in each
// direction named), the arithmetic, comparisons and math functions, shuffles
// and atomic addition.
#pragma once
#pragma clang system_header

#include "vector_types.h"
#include "vorn_narrow_float.h"

struct __nv_bfloat16_raw {
  unsigned short x;
};
struct __nv_bfloat162_raw {
  unsigned short x, y;
};

struct __attribute__((aligned(2))) __nv_bfloat16 {
  unsigned short __x;

  __nv_bfloat16() = default;
  __host__ __device__ constexpr __nv_bfloat16(const __nv_bfloat16_raw& raw) : __x(raw.x) {}
  __host__ __device__ __nv_bfloat16(float f) : __x(__vorn_float_to_bfloat16(f, __vorn_round_nearest)) {}
  __host__ __device__ __nv_bfloat16(double d)
      : __x(__vorn_float_to_bfloat16(__vorn_round_to_odd(d), __vorn_round_nearest)) {}
  __host__ __device__ __nv_bfloat16(int i) : __nv_bfloat16((double)i) {}
  __host__ __device__ __nv_bfloat16(unsigned int i) : __nv_bfloat16((double)i) {}
  __host__ __device__ __nv_bfloat16(long long i) : __nv_bfloat16(__vorn_round_to_odd((double)i)) {}
  __host__ __device__ __nv_bfloat16(unsigned long long i) : __nv_bfloat16(__vorn_round_to_odd((double)i)) {}
  __host__ __device__ __nv_bfloat16(short i) : __nv_bfloat16((float)i) {}
  __host__ __device__ __nv_bfloat16(unsigned short i) : __nv_bfloat16((float)i) {}
  __host__ __device__ __nv_bfloat16& operator=(const __nv_bfloat16_raw& raw) {
    __x = raw.x;
    return *this;
  }
  __host__ __device__ __nv_bfloat16& operator=(float f) { return *this = __nv_bfloat16(f); }
  __host__ __device__ __nv_bfloat16& operator=(double d) { return *this = __nv_bfloat16(d); }
  __host__ __device__ constexpr operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
  __host__ __device__ operator float() const { return __vorn_bfloat16_to_float(__x); }
};

struct __attribute__((aligned(4))) __nv_bfloat162 {
  __nv_bfloat16 x, y;

  __nv_bfloat162() = default;
  __host__ __device__ constexpr __nv_bfloat162(const __nv_bfloat16& low, const __nv_bfloat16& high) : x(low), y(high) {}
  __host__ __device__ constexpr __nv_bfloat162(const __nv_bfloat162_raw& raw)
      : x(__nv_bfloat16_raw{raw.x}), y(__nv_bfloat16_raw{raw.y}) {}
  __host__ __device__ constexpr operator __nv_bfloat162_raw() const { return __nv_bfloat162_raw{x.__x, y.__x}; }
};

typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

#define __VORN_HD static __host__ __device__ __inline__

__VORN_HD __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16(f); }
__VORN_HD __nv_bfloat16 __float2bfloat16_rn(float f) { return __nv_bfloat16(f); }
__VORN_HD __nv_bfloat16 __float2bfloat16_rz(float f) {
  return __nv_bfloat16(__nv_bfloat16_raw{__vorn_float_to_bfloat16(f, __vorn_round_zero)});
}
__VORN_HD __nv_bfloat16 __float2bfloat16_rd(float f) {
  return __nv_bfloat16(__nv_bfloat16_raw{__vorn_float_to_bfloat16(f, __vorn_round_down)});
}
__VORN_HD __nv_bfloat16 __float2bfloat16_ru(float f) {
  return __nv_bfloat16(__nv_bfloat16_raw{__vorn_float_to_bfloat16(f, __vorn_round_up)});
}
__VORN_HD __nv_bfloat16 __double2bfloat16(double d) { return __nv_bfloat16(d); }
__VORN_HD float __bfloat162float(__nv_bfloat16 b) { return __vorn_bfloat16_to_float(b.__x); }
__VORN_NARROW_FLOAT_CONVERSIONS(__nv_bfloat16, __nv_bfloat162, bfloat16, bfloat162)
__VORN_NARROW_FLOAT_OPERATIONS(__nv_bfloat16, __nv_bfloat162, __float2bfloat16_rn, __bfloat162float)
#undef __VORN_HD

#ifdef __CUDA_ARCH__
__VORN_NARROW_FLOAT_DEVICE(__nv_bfloat16, __nv_bfloat162)
#endif
