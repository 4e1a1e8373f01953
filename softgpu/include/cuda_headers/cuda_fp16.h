// IEEE half precision (binary16) for CUDA sources: __half and its pair
// __half2, the conversions (correctly rounded in each direction named), the
// arithmetic, comparisons and math functions, shuffles and atomic addition.
#pragma once
#pragma clang system_header

#include "vector_types.h"
#include "vorn_narrow_float.h"

struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x, y;
};

struct __attribute__((aligned(2))) __half {
  unsigned short __x;

  __half() = default;
  __host__ __device__ constexpr __half(const __half_raw& raw) : __x(raw.x) {}
  __host__ __device__ __half(float f) : __x(__vorn_float_to_half(f, __vorn_round_nearest)) {}
  __host__ __device__ __half(double d) : __x(__vorn_float_to_half(__vorn_round_to_odd(d), __vorn_round_nearest)) {}
  __host__ __device__ __half(int i) : __half((double)i) {}
  __host__ __device__ __half(unsigned int i) : __half((double)i) {}
  __host__ __device__ __half(long long i) : __half(__vorn_round_to_odd((double)i)) {}
  __host__ __device__ __half(unsigned long long i) : __half(__vorn_round_to_odd((double)i)) {}
  __host__ __device__ __half(short i) : __half((float)i) {}
  __host__ __device__ __half(unsigned short i) : __half((float)i) {}
  __host__ __device__ __half& operator=(const __half_raw& raw) {
    __x = raw.x;
    return *this;
  }
  __host__ __device__ __half& operator=(float f) { return *this = __half(f); }
  __host__ __device__ __half& operator=(double d) { return *this = __half(d); }
  __host__ __device__ constexpr operator __half_raw() const { return __half_raw{__x}; }
  __host__ __device__ operator float() const { return __vorn_half_to_float(__x); }
};

struct __attribute__((aligned(4))) __half2 {
  __half x, y;

  __half2() = default;
  __host__ __device__ constexpr __half2(const __half& low, const __half& high) : x(low), y(high) {}
  __host__ __device__ constexpr __half2(const __half2_raw& raw) : x(__half_raw{raw.x}), y(__half_raw{raw.y}) {}
  __host__ __device__ constexpr operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }
};

typedef __half half;
typedef __half2 half2;

#define __VORN_HD static __host__ __device__ __inline__

// Conversions from float and double, and from integers, in each rounding direction.
__VORN_HD __half __float2half(float f) { return __half(f); }
__VORN_HD __half __float2half_rn(float f) { return __half(f); }
__VORN_HD __half __float2half_rz(float f) { return __half(__half_raw{__vorn_float_to_half(f, __vorn_round_zero)}); }
__VORN_HD __half __float2half_rd(float f) { return __half(__half_raw{__vorn_float_to_half(f, __vorn_round_down)}); }
__VORN_HD __half __float2half_ru(float f) { return __half(__half_raw{__vorn_float_to_half(f, __vorn_round_up)}); }
__VORN_HD __half __double2half(double d) { return __half(d); }
__VORN_HD float __half2float(__half h) { return __vorn_half_to_float(h.__x); }
__VORN_NARROW_FLOAT_CONVERSIONS(__half, __half2, half, half2)
__VORN_NARROW_FLOAT_OPERATIONS(__half, __half2, __float2half_rn, __half2float)

#undef __VORN_HD

#ifdef __CUDA_ARCH__
__VORN_NARROW_FLOAT_DEVICE(__half, __half2)
#endif
