#pragma once
// Pieces shared by the search kernels ("exact_nearest", "example_nearest")
// and the evaluation kernel: the evaluation's distance sum, the packed
// (distance, position) answer word, slices of a grid, and the GPU's block
// arg-min.

#if !defined(__CUDACC__) && !defined(__launch_bounds__)
#define __launch_bounds__(...)  // a launch-shape hint for the GPU's register allocation
#endif

// The squared Euclidean distance as the evaluation sums it: difference,
// square, then sum, each rounded to single precision, in component order,
// never fused. Every kernel that must agree with the evaluation bit for bit
// calls this one routine.
__device__ __forceinline__ float vorn_squared_distance(const float* __restrict__ a, const float* __restrict__ b,
                                                       unsigned int dims) {
#if defined(__CUDA_ARCH__)
  float sum = 0.0f;
  for (unsigned int d = 0; d < dims; ++d) {
    const float diff = __fsub_rn(a[d], b[d]);
    sum = __fadd_rn(sum, __fmul_rn(diff, diff));
  }
  return sum;
#else
#pragma clang fp contract(off)
  float sum = 0.0f;
  for (unsigned int d = 0; d < dims; ++d) {
    const float diff = a[d] - b[d];
    const float square = diff * diff;
    sum += square;
  }
  return sum;
#endif
}

// The answer word of one query: (distance bits << 32) | position. The bits of
// a non-negative float order like the float, so the smallest word is the
// smallest distance, ties going to the lowest position; an unsigned minimum
// (atomicMin on the device) merges answers of different blocks. ~0 is "none".
__device__ __forceinline__ unsigned long long vorn_pack_nearest(float distance, unsigned int position) {
  return ((unsigned long long)__float_as_uint(distance) << 32) | position;
}

// [begin, end) of the part-th of `parts` equal slices of n items.
__device__ __forceinline__ void vorn_slice_of(unsigned int n, unsigned int parts, unsigned int part,
                                              unsigned int* begin, unsigned int* end) {
  const unsigned long long per_part = ((unsigned long long)n + parts - 1) / parts;
  const unsigned long long first = per_part * part;
  const unsigned long long last = first + per_part;
  *begin = (unsigned int)(first < n ? first : n);
  *end = (unsigned int)(last < n ? last : n);
}

#if defined(__CUDA_ARCH__)
// The smallest answer word of the warp, in every lane.
__device__ __forceinline__ unsigned long long vorn_warp_min(unsigned long long word) {
  for (int offset = 16; offset > 0; offset /= 2) {
    const unsigned long long other = __shfl_xor_sync(0xffffffffu, word, offset);
    word = other < word ? other : word;
  }
  return word;
}
#endif
