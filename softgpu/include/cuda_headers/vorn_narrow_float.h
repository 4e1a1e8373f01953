// What cuda_fp16.h and cuda_bf16.h share: rounding a float or double to a
// 16-bit floating format, and the arithmetic, comparisons and math functions
// that both formats overload under the same names.
//
// Every operation computes in float (or, for fused multiply-adds, exactly in
// double) and rounds once to the narrow format. For addition, subtraction,
// multiplication, division and square root a float carries at least 2p + 2
// bits of a p-bit format, so rounding the float result again gives the
// correctly rounded narrow result.
#pragma once
#pragma clang system_header

#define __VORN_NARROW_HD static __host__ __device__ __inline__

// The rounding directions of the conversions.
enum { __vorn_round_nearest = 0, __vorn_round_zero = 1, __vorn_round_down = 2, __vorn_round_up = 3 };

__VORN_NARROW_HD unsigned int __vorn_bits_of(float f) {
  unsigned int u;
  __builtin_memcpy(&u, &f, 4);
  return u;
}
__VORN_NARROW_HD float __vorn_float_of(unsigned int u) {
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}

// A float that rounds the same way as `d` to any format of at most 22 bits:
// `d` rounded toward zero, with the last bit set when that was inexact.
__VORN_NARROW_HD float __vorn_round_to_odd(double d) {
  float f = (float)d;
  if ((double)f == d || d != d) return f;
  if (__builtin_fabs((double)f) > __builtin_fabs(d)) f = __builtin_nextafterf(f, 0.0f);
  return __vorn_float_of(__vorn_bits_of(f) | 1u);
}

// The exact a * b + c of two narrow values' product and a third, rounded to
// odd as a float (the product is exact in double, the sum's error is known).
__VORN_NARROW_HD float __vorn_exact_fma(float a, float b, float c) {
  const double p = (double)a * (double)b, s = p + (double)c;
  const double pp = s - (double)c;
  const double error = (p - pp) + ((double)c - (s - pp));
  double odd = s;
  if (error != 0 && s == s && __builtin_fabs(s) != __builtin_inf()) {
    unsigned long long bits;
    __builtin_memcpy(&bits, &s, 8);
    if ((bits & 1) == 0) odd = __builtin_nextafter(s, error > 0 ? __builtin_inf() : -__builtin_inf());
  }
  return __vorn_round_to_odd(odd);
}

// The IEEE binary16 bits of f, rounded in `mode`.
__VORN_NARROW_HD unsigned short __vorn_float_to_half(float f, int mode) {
  const unsigned int u = __vorn_bits_of(f);
  const unsigned int sign = (u >> 16) & 0x8000u, magnitude = u & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) return (unsigned short)(sign | (magnitude > 0x7f800000u ? 0x7e00u : 0x7c00u));
  const int exponent = (int)(magnitude >> 23) - 127;
  const bool negative = sign != 0;
  if (exponent >= 16) {  // beyond the largest finite half
    const bool to_infinity = mode == __vorn_round_nearest || (mode == __vorn_round_up && !negative) ||
                             (mode == __vorn_round_down && negative);
    return (unsigned short)(sign | (to_infinity ? 0x7c00u : 0x7bffu));
  }
  // The significand with its leading bit, and how many of its low bits go.
  unsigned long long significand = magnitude & 0x7fffffu;
  if (magnitude >= 0x00800000u) significand |= 0x800000u;
  unsigned int shift = 13, result_base = 0;
  if (exponent < -14) {
    shift = 13u + (unsigned int)(-14 - exponent);
    if (shift > 40) shift = 40;
  } else {
    result_base = (unsigned int)(exponent + 14) << 10;
  }
  unsigned int result = result_base + (unsigned int)(significand >> shift);
  const unsigned long long rest = significand & ((1ull << shift) - 1), halfway = 1ull << (shift - 1);
  if (mode == __vorn_round_nearest) {
    if (rest > halfway || (rest == halfway && (result & 1u))) ++result;
  } else if (rest != 0 && ((mode == __vorn_round_up && !negative) || (mode == __vorn_round_down && negative))) {
    ++result;
  }
  return (unsigned short)(sign | result);
}

__VORN_NARROW_HD float __vorn_half_to_float(unsigned short h) {
  const unsigned int sign = (unsigned int)(h & 0x8000u) << 16, exponent = (h >> 10) & 0x1fu, fraction = h & 0x3ffu;
  if (exponent == 0x1f) return __vorn_float_of(sign | 0x7f800000u | (fraction << 13));
  if (exponent == 0) {
    const float value = (float)fraction * 5.9604644775390625e-8f;  // 2^-24, exact
    return sign ? -value : value;
  }
  return __vorn_float_of(sign | ((exponent + 112u) << 23) | (fraction << 13));
}

// The bfloat16 bits of f (the high half of a float), rounded in `mode`.
__VORN_NARROW_HD unsigned short __vorn_float_to_bfloat16(float f, int mode) {
  const unsigned int u = __vorn_bits_of(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return (unsigned short)((u >> 16) | 0x40u);  // quiet NaN
  const bool negative = (u >> 31) != 0, inexact = (u & 0xffffu) != 0;
  unsigned int high = u >> 16;
  if (mode == __vorn_round_nearest) return (unsigned short)((u + 0x7fffu + (high & 1u)) >> 16);
  if (inexact && ((mode == __vorn_round_up && !negative) || (mode == __vorn_round_down && negative))) ++high;
  return (unsigned short)high;
}

__VORN_NARROW_HD float __vorn_bfloat16_to_float(unsigned short b) { return __vorn_float_of((unsigned int)b << 16); }

// A 16-bit type H with its raw form, and its pair H2: conversions from every
// arithmetic type round to nearest (doubles and 64-bit integers through a
// float rounded to odd, so once), TO_BITS(float, mode) gives H's bits and
// TO_FLOAT(bits) its value.
#define __VORN_NARROW_TYPES(H, H2, TO_BITS, TO_FLOAT)                                               \
  struct H##_raw {                                                                                  \
    unsigned short x;                                                                               \
  };                                                                                                \
  struct H2##_raw {                                                                                 \
    unsigned short x, y;                                                                            \
  };                                                                                                \
  struct __attribute__((aligned(2))) H {                                                            \
    unsigned short __x;                                                                             \
    H() = default;                                                                                  \
    __host__ __device__ constexpr H(const H##_raw& raw) : __x(raw.x) {}                             \
    __host__ __device__ H(float f) : __x(TO_BITS(f, __vorn_round_nearest)) {}                       \
    __host__ __device__ H(double d) : __x(TO_BITS(__vorn_round_to_odd(d), __vorn_round_nearest)) {} \
    __host__ __device__ H(int i) : H((double)i) {}                                                  \
    __host__ __device__ H(unsigned int i) : H((double)i) {}                                         \
    __host__ __device__ H(long long i) : H(__vorn_round_to_odd((double)i)) {}                       \
    __host__ __device__ H(unsigned long long i) : H(__vorn_round_to_odd((double)i)) {}              \
    __host__ __device__ H(short i) : H((float)i) {}                                                 \
    __host__ __device__ H(unsigned short i) : H((float)i) {}                                        \
    __host__ __device__ H& operator=(const H##_raw& raw) {                                          \
      __x = raw.x;                                                                                  \
      return *this;                                                                                 \
    }                                                                                               \
    __host__ __device__ H& operator=(float f) { return *this = H(f); }                              \
    __host__ __device__ H& operator=(double d) { return *this = H(d); }                             \
    __host__ __device__ constexpr operator H##_raw() const { return H##_raw{__x}; }                 \
    __host__ __device__ operator float() const { return TO_FLOAT(__x); }                            \
  };                                                                                                \
  struct __attribute__((aligned(4))) H2 {                                                           \
    H x, y;                                                                                         \
    H2() = default;                                                                                 \
    __host__ __device__ constexpr H2(const H& low, const H& high) : x(low), y(high) {}              \
    __host__ __device__ constexpr H2(const H2##_raw& raw) : x(H##_raw{raw.x}), y(H##_raw{raw.y}) {} \
    __host__ __device__ constexpr operator H2##_raw() const { return H2##_raw{x.__x, y.__x}; }      \
  };

// The conversions of float and double to H in each rounding direction, and of H to float.
#define __VORN_NARROW_FLOAT_ROUNDINGS(H, name, TO_BITS, TO_FLOAT)                                       \
  __VORN_NARROW_HD H __float2##name(float f) { return H(f); }                                           \
  __VORN_NARROW_HD H __float2##name##_rn(float f) { return H(f); }                                      \
  __VORN_NARROW_HD H __float2##name##_rz(float f) { return H(H##_raw{TO_BITS(f, __vorn_round_zero)}); } \
  __VORN_NARROW_HD H __float2##name##_rd(float f) { return H(H##_raw{TO_BITS(f, __vorn_round_down)}); } \
  __VORN_NARROW_HD H __float2##name##_ru(float f) { return H(H##_raw{TO_BITS(f, __vorn_round_up)}); }   \
  __VORN_NARROW_HD H __double2##name(double d) { return H(d); }                                         \
  __VORN_NARROW_HD float __##name##2float(H h) { return TO_FLOAT(h.__x); }

// The conversions between a 16-bit type H (its functions named after `name`,
// its pair H2 after `name2`: half and half2, bfloat16 and bfloat162) and the
// integers, its bits, and the making and taking apart of pairs.
#define __VORN_NARROW_INTEGER_CONVERSIONS(H, name, T, t, low, high)                                                    \
  __VORN_NARROW_HD H __##t##2##name##_rn(T i) { return H(__vorn_round_to_odd((double)i)); }                            \
  __VORN_NARROW_HD H __##t##2##name##_rz(T i) { return __float2##name##_rz(__vorn_round_to_odd((double)i)); }          \
  __VORN_NARROW_HD H __##t##2##name##_rd(T i) { return __float2##name##_rd(__vorn_round_to_odd((double)i)); }          \
  __VORN_NARROW_HD H __##t##2##name##_ru(T i) { return __float2##name##_ru(__vorn_round_to_odd((double)i)); }          \
  /* to integers: NaN gives 0, values beyond the type saturate */                                                      \
  __VORN_NARROW_HD T __vorn_##name##_to_##t(float f) {                                                                 \
    return f != f ? (T)0 : f <= (float)(low) ? (T)(low) : f >= (float)(high) ? (T)(high) : (T)f;                       \
  }                                                                                                                    \
  __VORN_NARROW_HD T __##name##2##t##_rn(H h) { return __vorn_##name##_to_##t(__builtin_rintf(__##name##2float(h))); } \
  __VORN_NARROW_HD T __##name##2##t##_rz(H h) {                                                                        \
    return __vorn_##name##_to_##t(__builtin_truncf(__##name##2float(h)));                                              \
  }                                                                                                                    \
  __VORN_NARROW_HD T __##name##2##t##_rd(H h) {                                                                        \
    return __vorn_##name##_to_##t(__builtin_floorf(__##name##2float(h)));                                              \
  }                                                                                                                    \
  __VORN_NARROW_HD T __##name##2##t##_ru(H h) { return __vorn_##name##_to_##t(__builtin_ceilf(__##name##2float(h))); }

#define __VORN_NARROW_FLOAT_CONVERSIONS(H, H2, name, name2)                                                    \
  __VORN_NARROW_INTEGER_CONVERSIONS(H, name, int, int, -2147483648.0, 2147483647)                              \
  __VORN_NARROW_INTEGER_CONVERSIONS(H, name, unsigned int, uint, 0, 4294967295u)                               \
  __VORN_NARROW_INTEGER_CONVERSIONS(H, name, short, short, -32768, 32767)                                      \
  __VORN_NARROW_INTEGER_CONVERSIONS(H, name, unsigned short, ushort, 0, 65535)                                 \
  __VORN_NARROW_INTEGER_CONVERSIONS(H, name, long long, ll, -9223372036854775807.0 - 1, 9223372036854775807ll) \
  __VORN_NARROW_INTEGER_CONVERSIONS(H, name, unsigned long long, ull, 0, 18446744073709551615ull)              \
  __VORN_NARROW_HD signed char __##name##2char_rz(H h) {                                                       \
    const float f = __builtin_truncf(__##name##2float(h));                                                     \
    return f != f ? 0 : f <= -128.0f ? -128 : f >= 127.0f ? 127 : (signed char)f;                              \
  }                                                                                                            \
  __VORN_NARROW_HD unsigned char __##name##2uchar_rz(H h) {                                                    \
    const float f = __builtin_truncf(__##name##2float(h));                                                     \
    return f != f ? 0 : f <= 0.0f ? 0 : f >= 255.0f ? 255 : (unsigned char)f;                                  \
  }                                                                                                            \
  __VORN_NARROW_HD short __##name##_as_short(H h) { return (short)h.__x; }                                     \
  __VORN_NARROW_HD unsigned short __##name##_as_ushort(H h) { return h.__x; }                                  \
  __VORN_NARROW_HD H __short_as_##name(short bits) { return H(H##_raw{(unsigned short)bits}); }                \
  __VORN_NARROW_HD H __ushort_as_##name(unsigned short bits) { return H(H##_raw{bits}); }                      \
  __VORN_NARROW_HD H2 make_##name2(H low, H high) { return H2(low, high); }                                    \
  __VORN_NARROW_HD H2 __halves2##name2(H low, H high) { return H2(low, high); }                                \
  __VORN_NARROW_HD H2 __##name##2##name2(H h) { return H2(h, h); }                                             \
  __VORN_NARROW_HD H __low2##name(H2 h) { return h.x; }                                                        \
  __VORN_NARROW_HD H __high2##name(H2 h) { return h.y; }                                                       \
  __VORN_NARROW_HD H2 __low2##name2(H2 h) { return H2(h.x, h.x); }                                             \
  __VORN_NARROW_HD H2 __high2##name2(H2 h) { return H2(h.y, h.y); }                                            \
  __VORN_NARROW_HD H2 __lows2##name2(H2 a, H2 b) { return H2(a.x, b.x); }                                      \
  __VORN_NARROW_HD H2 __highs2##name2(H2 a, H2 b) { return H2(a.y, b.y); }                                     \
  __VORN_NARROW_HD H2 __lowhigh2highlow(H2 h) { return H2(h.y, h.x); }                                         \
  __VORN_NARROW_HD float __low2float(H2 h) { return __##name##2float(h.x); }                                   \
  __VORN_NARROW_HD float __high2float(H2 h) { return __##name##2float(h.y); }                                  \
  __VORN_NARROW_HD H2 __float2##name2##_rn(float f) { return H2(H(f), H(f)); }                                 \
  __VORN_NARROW_HD H2 __floats2##name2##_rn(float low, float high) { return H2(H(low), H(high)); }             \
  __VORN_NARROW_HD H2 __float22##name2##_rn(float2 f) { return H2(H(f.x), H(f.y)); }                           \
  __VORN_NARROW_HD float2 __##name2##2float2(H2 h) { return make_float2(__##name##2float(h.x), __##name##2float(h.y)); }

// The arithmetic, comparisons and math functions of a 16-bit type H and its
// pair H2, given the rounding of a float to H (TO_H) and back (TO_FLOAT).
// The formatter does not settle on this long macro.
// clang-format off
#define __VORN_NARROW_FLOAT_OPERATIONS(H, H2, TO_H, TO_FLOAT)                                                         \
  __VORN_NARROW_HD H2 __vorn_pair(H low, H high) {                                                                    \
    H2 pair;                                                                                                          \
    pair.x = low;                                                                                                     \
    pair.y = high;                                                                                                    \
    return pair;                                                                                                      \
  }                                                                                                                   \
  __VORN_NARROW_HD bool __vorn_isnan(H a) { return TO_FLOAT(a) != TO_FLOAT(a); }                                      \
  __VORN_NARROW_HD H __vorn_saturate(H a) {                                                                           \
    const float f = TO_FLOAT(a);                                                                                      \
    return TO_H(f > 0.0f ? (f < 1.0f ? f : 1.0f) : (f == f ? 0.0f : f));                                              \
  }                                                                                                                   \
  __VORN_NARROW_HD H __hadd(H a, H b) { return TO_H(TO_FLOAT(a) + TO_FLOAT(b)); }                                     \
  __VORN_NARROW_HD H __hsub(H a, H b) { return TO_H(TO_FLOAT(a) - TO_FLOAT(b)); }                                     \
  __VORN_NARROW_HD H __hmul(H a, H b) { return TO_H(TO_FLOAT(a) * TO_FLOAT(b)); }                                     \
  __VORN_NARROW_HD H __hdiv(H a, H b) { return TO_H(TO_FLOAT(a) / TO_FLOAT(b)); }                                     \
  __VORN_NARROW_HD H __hadd_rn(H a, H b) { return __hadd(a, b); }                                                     \
  __VORN_NARROW_HD H __hsub_rn(H a, H b) { return __hsub(a, b); }                                                     \
  __VORN_NARROW_HD H __hmul_rn(H a, H b) { return __hmul(a, b); }                                                     \
  __VORN_NARROW_HD H __hfma(H a, H b, H c) { return TO_H(__vorn_exact_fma(TO_FLOAT(a), TO_FLOAT(b), TO_FLOAT(c))); }  \
  __VORN_NARROW_HD H __hadd_sat(H a, H b) { return __vorn_saturate(__hadd(a, b)); }                                   \
  __VORN_NARROW_HD H __hsub_sat(H a, H b) { return __vorn_saturate(__hsub(a, b)); }                                   \
  __VORN_NARROW_HD H __hmul_sat(H a, H b) { return __vorn_saturate(__hmul(a, b)); }                                   \
  __VORN_NARROW_HD H __hfma_sat(H a, H b, H c) { return __vorn_saturate(__hfma(a, b, c)); }                           \
  __VORN_NARROW_HD H __hfma_relu(H a, H b, H c) {                                                                     \
    const H r = __hfma(a, b, c);                                                                                      \
    return TO_FLOAT(r) < 0.0f ? TO_H(0.0f) : r;                                                                       \
  }                                                                                                                   \
  __VORN_NARROW_HD H __hneg(H a) { return TO_H(-TO_FLOAT(a)); }                                                       \
  __VORN_NARROW_HD H __habs(H a) { return TO_H(__builtin_fabsf(TO_FLOAT(a))); }                                       \
  __VORN_NARROW_HD bool __heq(H a, H b) { return TO_FLOAT(a) == TO_FLOAT(b); }                                        \
  __VORN_NARROW_HD bool __hne(H a, H b) { return TO_FLOAT(a) < TO_FLOAT(b) || TO_FLOAT(a) > TO_FLOAT(b); }            \
  __VORN_NARROW_HD bool __hlt(H a, H b) { return TO_FLOAT(a) < TO_FLOAT(b); }                                         \
  __VORN_NARROW_HD bool __hle(H a, H b) { return TO_FLOAT(a) <= TO_FLOAT(b); }                                        \
  __VORN_NARROW_HD bool __hgt(H a, H b) { return TO_FLOAT(a) > TO_FLOAT(b); }                                         \
  __VORN_NARROW_HD bool __hge(H a, H b) { return TO_FLOAT(a) >= TO_FLOAT(b); }                                        \
  __VORN_NARROW_HD bool __hequ(H a, H b) { return !__hne(a, b); }                                                     \
  __VORN_NARROW_HD bool __hneu(H a, H b) { return !__heq(a, b); }                                                     \
  __VORN_NARROW_HD bool __hltu(H a, H b) { return !__hge(a, b); }                                                     \
  __VORN_NARROW_HD bool __hleu(H a, H b) { return !__hgt(a, b); }                                                     \
  __VORN_NARROW_HD bool __hgtu(H a, H b) { return !__hle(a, b); }                                                     \
  __VORN_NARROW_HD bool __hgeu(H a, H b) { return !__hlt(a, b); }                                                     \
  __VORN_NARROW_HD bool __hisnan(H a) { return __vorn_isnan(a); }                                                     \
  __VORN_NARROW_HD int __hisinf(H a) {                                                                                \
    const float f = TO_FLOAT(a);                                                                                      \
    return f == __builtin_inff() ? 1 : f == -__builtin_inff() ? -1 : 0;                                               \
  }                                                                                                                   \
  /* max and min give the other operand when one is NaN (the canonical NaN when both are); */                        \
  /* the _nan forms give the canonical NaN when either is */                                                          \
  __VORN_NARROW_HD H __vorn_canonical_nan(H) { return H(H##_raw{0x7fff}); }                                          \
  __VORN_NARROW_HD H __hmax(H a, H b) {                                                                               \
    if (__vorn_isnan(a) && __vorn_isnan(b)) return __vorn_canonical_nan(a);                                          \
    return __vorn_isnan(a) ? b : __vorn_isnan(b) ? a : TO_FLOAT(a) > TO_FLOAT(b) ? a : b;                             \
  }                                                                                                                   \
  __VORN_NARROW_HD H __hmin(H a, H b) {                                                                               \
    if (__vorn_isnan(a) && __vorn_isnan(b)) return __vorn_canonical_nan(a);                                          \
    return __vorn_isnan(a) ? b : __vorn_isnan(b) ? a : TO_FLOAT(a) < TO_FLOAT(b) ? a : b;                             \
  }                                                                                                                   \
  __VORN_NARROW_HD H __hmax_nan(H a, H b) {                                                                           \
    return __vorn_isnan(a) || __vorn_isnan(b) ? __vorn_canonical_nan(a) : __hmax(a, b);                                \
  }                                                                                                                   \
  __VORN_NARROW_HD H __hmin_nan(H a, H b) {                                                                           \
    return __vorn_isnan(a) || __vorn_isnan(b) ? __vorn_canonical_nan(a) : __hmin(a, b);                                \
  }                                                                                                                   \
  __VORN_NARROW_HD H hsqrt(H a) { return TO_H(__builtin_sqrtf(TO_FLOAT(a))); }                                        \
  __VORN_NARROW_HD H hrsqrt(H a) { return TO_H((float)(1.0 / __builtin_sqrt((double)TO_FLOAT(a)))); }                 \
  __VORN_NARROW_HD H hrcp(H a) { return TO_H(1.0f / TO_FLOAT(a)); }                                                   \
  __VORN_NARROW_HD H hexp(H a) { return TO_H(__builtin_expf(TO_FLOAT(a))); }                                          \
  __VORN_NARROW_HD H hexp2(H a) { return TO_H(__builtin_exp2f(TO_FLOAT(a))); }                                        \
  __VORN_NARROW_HD H hexp10(H a) { return TO_H(__builtin_powf(10.0f, TO_FLOAT(a))); }                                 \
  __VORN_NARROW_HD H hlog(H a) { return TO_H(__builtin_logf(TO_FLOAT(a))); }                                          \
  __VORN_NARROW_HD H hlog2(H a) { return TO_H(__builtin_log2f(TO_FLOAT(a))); }                                        \
  __VORN_NARROW_HD H hlog10(H a) { return TO_H(__builtin_log10f(TO_FLOAT(a))); }                                      \
  __VORN_NARROW_HD H hsin(H a) { return TO_H(__builtin_sinf(TO_FLOAT(a))); }                                          \
  __VORN_NARROW_HD H hcos(H a) { return TO_H(__builtin_cosf(TO_FLOAT(a))); }                                          \
  __VORN_NARROW_HD H htanh(H a) { return TO_H(__builtin_tanhf(TO_FLOAT(a))); }                                        \
  __VORN_NARROW_HD H htanh_approx(H a) { return htanh(a); }                                                           \
  __VORN_NARROW_HD H hceil(H a) { return TO_H(__builtin_ceilf(TO_FLOAT(a))); }                                        \
  __VORN_NARROW_HD H hfloor(H a) { return TO_H(__builtin_floorf(TO_FLOAT(a))); }                                      \
  __VORN_NARROW_HD H htrunc(H a) { return TO_H(__builtin_truncf(TO_FLOAT(a))); }                                      \
  __VORN_NARROW_HD H hrint(H a) { return TO_H(__builtin_rintf(TO_FLOAT(a))); }                                        \
  __VORN_NARROW_HD H operator+(const H& a, const H& b) { return __hadd(a, b); }                                       \
  __VORN_NARROW_HD H operator-(const H& a, const H& b) { return __hsub(a, b); }                                       \
  __VORN_NARROW_HD H operator*(const H& a, const H& b) { return __hmul(a, b); }                                       \
  __VORN_NARROW_HD H operator/(const H& a, const H& b) { return __hdiv(a, b); }                                       \
  __VORN_NARROW_HD H& operator+=(H& a, const H& b) { return a = __hadd(a, b); }                                       \
  __VORN_NARROW_HD H& operator-=(H& a, const H& b) { return a = __hsub(a, b); }                                       \
  __VORN_NARROW_HD H& operator*=(H& a, const H& b) { return a = __hmul(a, b); }                                       \
  __VORN_NARROW_HD H& operator/=(H& a, const H& b) { return a = __hdiv(a, b); }                                       \
  __VORN_NARROW_HD H operator+(const H& a) { return a; }                                                              \
  __VORN_NARROW_HD H operator-(const H& a) { return __hneg(a); }                                                      \
  __VORN_NARROW_HD bool operator==(const H& a, const H& b) { return __heq(a, b); }                                    \
  __VORN_NARROW_HD bool operator!=(const H& a, const H& b) { return __hneu(a, b); }                                   \
  __VORN_NARROW_HD bool operator<(const H& a, const H& b) { return __hlt(a, b); }                                     \
  __VORN_NARROW_HD bool operator<=(const H& a, const H& b) { return __hle(a, b); }                                    \
  __VORN_NARROW_HD bool operator>(const H& a, const H& b) { return __hgt(a, b); }                                     \
  __VORN_NARROW_HD bool operator>=(const H& a, const H& b) { return __hge(a, b); }                                    \
  /* pairs: each operation on both halves */                                                                          \
  __VORN_NARROW_HD H2 __hadd2(H2 a, H2 b) { return __vorn_pair(__hadd(a.x, b.x), __hadd(a.y, b.y)); }                 \
  __VORN_NARROW_HD H2 __hsub2(H2 a, H2 b) { return __vorn_pair(__hsub(a.x, b.x), __hsub(a.y, b.y)); }                 \
  __VORN_NARROW_HD H2 __hmul2(H2 a, H2 b) { return __vorn_pair(__hmul(a.x, b.x), __hmul(a.y, b.y)); }                 \
  __VORN_NARROW_HD H2 __h2div(H2 a, H2 b) { return __vorn_pair(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }                 \
  __VORN_NARROW_HD H2 __hadd2_rn(H2 a, H2 b) { return __hadd2(a, b); }                                                \
  __VORN_NARROW_HD H2 __hsub2_rn(H2 a, H2 b) { return __hsub2(a, b); }                                                \
  __VORN_NARROW_HD H2 __hmul2_rn(H2 a, H2 b) { return __hmul2(a, b); }                                                \
  __VORN_NARROW_HD H2 __hadd2_sat(H2 a, H2 b) { return __vorn_pair(__hadd_sat(a.x, b.x), __hadd_sat(a.y, b.y)); }     \
  __VORN_NARROW_HD H2 __hsub2_sat(H2 a, H2 b) { return __vorn_pair(__hsub_sat(a.x, b.x), __hsub_sat(a.y, b.y)); }     \
  __VORN_NARROW_HD H2 __hmul2_sat(H2 a, H2 b) { return __vorn_pair(__hmul_sat(a.x, b.x), __hmul_sat(a.y, b.y)); }     \
  __VORN_NARROW_HD H2 __hfma2(H2 a, H2 b, H2 c) { return __vorn_pair(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)); } \
  __VORN_NARROW_HD H2 __hfma2_sat(H2 a, H2 b, H2 c) {                                                                 \
    return __vorn_pair(__hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y));                                         \
  }                                                                                                                   \
  __VORN_NARROW_HD H2 __hfma2_relu(H2 a, H2 b, H2 c) {                                                                \
    return __vorn_pair(__hfma_relu(a.x, b.x, c.x), __hfma_relu(a.y, b.y, c.y));                                       \
  }                                                                                                                   \
  /* complex multiply-add: (a.x + i a.y)(b.x + i b.y) + c, the halves as real and imaginary parts */                  \
  __VORN_NARROW_HD H2 __hcmadd(H2 a, H2 b, H2 c) {                                                                    \
    return __vorn_pair(__hfma(__hneg(a.y), b.y, __hfma(a.x, b.x, c.x)), __hfma(a.y, b.x, __hfma(a.x, b.y, c.y)));     \
  }                                                                                                                   \
  __VORN_NARROW_HD H2 __hneg2(H2 a) { return __vorn_pair(__hneg(a.x), __hneg(a.y)); }                                 \
  __VORN_NARROW_HD H2 __habs2(H2 a) { return __vorn_pair(__habs(a.x), __habs(a.y)); }                                 \
  __VORN_NARROW_HD H2 __hmax2(H2 a, H2 b) { return __vorn_pair(__hmax(a.x, b.x), __hmax(a.y, b.y)); }                 \
  __VORN_NARROW_HD H2 __hmin2(H2 a, H2 b) { return __vorn_pair(__hmin(a.x, b.x), __hmin(a.y, b.y)); }                 \
  __VORN_NARROW_HD H2 __hmax2_nan(H2 a, H2 b) { return __vorn_pair(__hmax_nan(a.x, b.x), __hmax_nan(a.y, b.y)); }     \
  __VORN_NARROW_HD H2 __hmin2_nan(H2 a, H2 b) { return __vorn_pair(__hmin_nan(a.x, b.x), __hmin_nan(a.y, b.y)); }     \
  __VORN_NARROW_HD H2 __hisnan2(H2 a) {                                                                               \
    return __vorn_pair(TO_H(__vorn_isnan(a.x) ? 1.0f : 0.0f), TO_H(__vorn_isnan(a.y) ? 1.0f : 0.0f));                 \
  }                                                                                                                   \
  __VORN_NARROW_HD H2 operator+(const H2& a, const H2& b) { return __hadd2(a, b); }                                   \
  __VORN_NARROW_HD H2 operator-(const H2& a, const H2& b) { return __hsub2(a, b); }                                   \
  __VORN_NARROW_HD H2 operator*(const H2& a, const H2& b) { return __hmul2(a, b); }                                   \
  __VORN_NARROW_HD H2 operator/(const H2& a, const H2& b) { return __h2div(a, b); }                                   \
  __VORN_NARROW_HD H2& operator+=(H2& a, const H2& b) { return a = __hadd2(a, b); }                                   \
  __VORN_NARROW_HD H2& operator-=(H2& a, const H2& b) { return a = __hsub2(a, b); }                                   \
  __VORN_NARROW_HD H2& operator*=(H2& a, const H2& b) { return a = __hmul2(a, b); }                                   \
  __VORN_NARROW_HD H2& operator/=(H2& a, const H2& b) { return a = __h2div(a, b); }                                   \
  __VORN_NARROW_HD H2 operator-(const H2& a) { return __hneg2(a); }                                                   \
  __VORN_NARROW_HD bool operator==(const H2& a, const H2& b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }           \
  __VORN_NARROW_HD bool operator!=(const H2& a, const H2& b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }         \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, eq, ) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, ne, ) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, lt, ) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, le, ) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, gt, ) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, ge, ) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, eq, u) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, ne, u) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, lt, u) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, le, u) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, gt, u) \
  __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, ge, u) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, sqrt) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, rsqrt) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, rcp) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, exp) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, exp2) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, exp10) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, log) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, log2) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, log10) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, sin) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, cos) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, tanh) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, tanh_approx) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, ceil) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, floor) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, trunc) \
  __VORN_NARROW_FLOAT_PAIR_MATH(H2, rint)
// clang-format on

// __heq2 (1.0 or 0.0 in each half), __hbeq2 (both true) and __heq2_mask
// (all ones or zeros in each half), and the same for every comparison and
// its unordered form (suffix u).
#define __VORN_NARROW_FLOAT_PAIR_COMPARISONS(H, H2, TO_H, name, u)                                                \
  __VORN_NARROW_HD H2 __h##name##u##2(H2 a, H2 b) {                                                               \
    return __vorn_pair(TO_H(__h##name##u(a.x, b.x) ? 1.0f : 0.0f), TO_H(__h##name##u(a.y, b.y) ? 1.0f : 0.0f));   \
  }                                                                                                               \
  __VORN_NARROW_HD bool __hb##name##u##2(H2 a, H2 b) { return __h##name##u(a.x, b.x) && __h##name##u(a.y, b.y); } \
  __VORN_NARROW_HD unsigned int __h##name##u##2_mask(H2 a, H2 b) {                                                \
    return (__h##name##u(a.x, b.x) ? 0xffffu : 0u) | (__h##name##u(a.y, b.y) ? 0xffff0000u : 0u);                 \
  }

#define __VORN_NARROW_FLOAT_PAIR_MATH(H2, name) \
  __VORN_NARROW_HD H2 h2##name(H2 a) { return __vorn_pair(h##name(a.x), h##name(a.y)); }

// Warp shuffles move the 16 or 32 bits; atomic addition rounds each sum.
#define __VORN_NARROW_SHUFFLE(T, name, Lane)                                                           \
  static __device__ __inline__ T name(unsigned int mask, T value, Lane lane, int width = warpSize) {   \
    return __vorn_shuffle<T>(mask, value, [&](unsigned int v) { return name(mask, v, lane, width); }); \
  }
#define __VORN_NARROW_FLOAT_DEVICE(H, H2)                                              \
  __VORN_NARROW_SHUFFLE(H, __shfl_sync, int)                                           \
  __VORN_NARROW_SHUFFLE(H, __shfl_up_sync, unsigned int)                               \
  __VORN_NARROW_SHUFFLE(H, __shfl_down_sync, unsigned int)                             \
  __VORN_NARROW_SHUFFLE(H, __shfl_xor_sync, int)                                       \
  __VORN_NARROW_SHUFFLE(H2, __shfl_sync, int)                                          \
  __VORN_NARROW_SHUFFLE(H2, __shfl_up_sync, unsigned int)                              \
  __VORN_NARROW_SHUFFLE(H2, __shfl_down_sync, unsigned int)                            \
  __VORN_NARROW_SHUFFLE(H2, __shfl_xor_sync, int)                                      \
  static __device__ __inline__ H2 atomicAdd(H2* address, H2 value) {                   \
    return __vorn_atomic_update(address, [&](H2 old) { return __hadd2(old, value); }); \
  }                                                                                    \
  static __device__ __inline__ H atomicAdd(H* address, H value) {                      \
    return __vorn_atomic_update(address, [&](H old) { return __hadd(old, value); });   \
  }
