// Single and double complex numbers as float2 and double2, with the
// arithmetic of the CUDA math API's cuComplex. The quotient and the absolute
// value scale their operands, so that neither overflows nor underflows where
// the result is representable.
#pragma once
#pragma clang system_header

#include <math.h>

#include "vector_types.h"

typedef float2 cuFloatComplex;
typedef double2 cuDoubleComplex;
typedef cuFloatComplex cuComplex;

#define __VORN_HD static __host__ __device__ __inline__

#define __VORN_COMPLEX(T, C, suffix, make, fabs_, sqrt_)                                              \
  __VORN_HD T cuCreal##suffix(C z) { return z.x; }                                                    \
  __VORN_HD T cuCimag##suffix(C z) { return z.y; }                                                    \
  __VORN_HD C make(T re, T im) {                                                                      \
    C z;                                                                                              \
    z.x = re;                                                                                         \
    z.y = im;                                                                                         \
    return z;                                                                                         \
  }                                                                                                   \
  __VORN_HD C cuConj##suffix(C z) { return make(z.x, -z.y); }                                         \
  __VORN_HD C cuCadd##suffix(C a, C b) { return make(a.x + b.x, a.y + b.y); }                         \
  __VORN_HD C cuCsub##suffix(C a, C b) { return make(a.x - b.x, a.y - b.y); }                         \
  __VORN_HD C cuCmul##suffix(C a, C b) { return make(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); } \
  __VORN_HD C cuCdiv##suffix(C a, C b) {                                                              \
    const T scale = 1 / (fabs_(b.x) + fabs_(b.y));                                                    \
    const T ar = a.x * scale, ai = a.y * scale, br = b.x * scale, bi = b.y * scale;                   \
    const T inverse = 1 / (br * br + bi * bi);                                                        \
    return make((ar * br + ai * bi) * inverse, (ai * br - ar * bi) * inverse);                        \
  }                                                                                                   \
  __VORN_HD T cuCabs##suffix(C z) {                                                                   \
    T a = fabs_(z.x), b = fabs_(z.y);                                                                 \
    if (a < b) {                                                                                      \
      const T t = a;                                                                                  \
      a = b;                                                                                          \
      b = t;                                                                                          \
    }                                                                                                 \
    if (a == 0 || a + b == a || a > (T)INFINITY) return a + b;                                        \
    const T r = b / a;                                                                                \
    return a * sqrt_(1 + r * r);                                                                      \
  }                                                                                                   \
  __VORN_HD C cuCfma##suffix(C a, C b, C c) { return make(a.x * b.x - a.y * b.y + c.x, a.x * b.y + a.y * b.x + c.y); }

__VORN_COMPLEX(float, cuFloatComplex, f, make_cuFloatComplex, fabsf, sqrtf)
__VORN_COMPLEX(double, cuDoubleComplex, , make_cuDoubleComplex, fabs, sqrt)
#undef __VORN_COMPLEX

__VORN_HD cuComplex make_cuComplex(float re, float im) { return make_cuFloatComplex(re, im); }
__VORN_HD cuDoubleComplex cuComplexFloatToDouble(cuFloatComplex z) {
  return make_cuDoubleComplex((double)z.x, (double)z.y);
}
__VORN_HD cuFloatComplex cuComplexDoubleToFloat(cuDoubleComplex z) {
  return make_cuFloatComplex((float)z.x, (float)z.y);
}
#undef __VORN_HD
