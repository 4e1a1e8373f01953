#pragma once
// The draws of challenge_random.h for N values side by side, for the CPU
// forms of the challenge kernels: the draws in 64-bit lanes, the values in
// 32-bit lanes. Every lane does what the one-value functions do for one
// value, the same integer and IEEE operations in the same order, so the bytes
// are those of the one-value form on any instruction set.
#include "challenge_random.h"
#include "kernel_form.h"

#if !defined(VORN_GPU_FORM)
VORN_CPU_FORM_BEGIN

template <unsigned int N>
using VornDraws = unsigned long long __attribute__((ext_vector_type(N)));
template <unsigned int N>
using VornSums = unsigned int __attribute__((ext_vector_type(N)));
template <unsigned int N>
using VornInts = int __attribute__((ext_vector_type(N)));
template <unsigned int N>
using VornValues = float __attribute__((ext_vector_type(N)));

template <unsigned int N>
__device__ static inline VornDraws<N> vorn_mix64_first(VornDraws<N> z) {
  return (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
}
template <unsigned int N>
__device__ static inline VornDraws<N> vorn_mix64_second(VornDraws<N> z) {
  return (z ^ (z >> 27)) * 0x94D049BB133111EBull;
}
template <unsigned int N>
__device__ static inline VornDraws<N> vorn_mix64_last(VornDraws<N> z) {
  return z ^ (z >> 31);
}

// vorn_mix64 on N values; its three steps above, for loops that overlap
// the steps of successive values (a multiply's result comes late).
template <unsigned int N>
__device__ static inline VornDraws<N> vorn_mix64_lanes(VornDraws<N> z) {
  return vorn_mix64_last<N>(vorn_mix64_second<N>(vorn_mix64_first<N>(z)));
}

// The even and the odd lanes of a vector of 2·N lanes (N = 8 or 16).
template <unsigned int N>
__device__ static inline VornSums<N> vorn_even_lanes(VornSums<2 * N> v) {
  if constexpr (N == 16)
    return __builtin_shufflevector(v, v, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  else return __builtin_shufflevector(v, v, 0, 2, 4, 6, 8, 10, 12, 14);
}
template <unsigned int N>
__device__ static inline VornSums<N> vorn_odd_lanes(VornSums<2 * N> v) {
  if constexpr (N == 16)
    return __builtin_shufflevector(v, v, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  else return __builtin_shufflevector(v, v, 1, 3, 5, 7, 9, 11, 13, 15);
}

// vorn_normal on N draws. The quarters are summed in pairs in the 32-bit
// halves of each draw, then the two halves of each draw, the low (even) lane
// with the high (odd) one: one shuffle of two registers each, where a
// narrowing of 64-bit lanes costs more. The sums stay below 2^18, so the
// conversion through signed lanes is exact, as the unsigned one is.
template <unsigned int N>
__device__ static inline VornValues<N> vorn_normal_lanes(VornDraws<N> bits) {
  const VornSums<2 * N> halves = (VornSums<2 * N>)bits;
  const VornSums<2 * N> pairs = (halves & 0xFFFFu) + (halves >> 16);
  const VornSums<N> sum = vorn_even_lanes<N>(pairs) + vorn_odd_lanes<N>(pairs);
  const VornValues<N> value = __builtin_convertvector(__builtin_convertvector(sum, VornInts<N>), VornValues<N>);
  return (value - VORN_NORMAL_OFFSET) * VORN_NORMAL_SCALE;
}

template <unsigned int N>
__device__ static inline VornValues<N> vorn_load_lanes(const float* from) {
  VornValues<N> value;
  __builtin_memcpy(&value, from, sizeof value);
  return value;
}

VORN_CPU_FORM_END
#endif
