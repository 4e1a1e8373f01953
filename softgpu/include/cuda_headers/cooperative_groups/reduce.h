// Reductions and scans over a group of one warp (a tile or a coalesced
// group), with the standard operators: every thread of the group takes part
// and gets the result (for a scan, its rank's prefix).
#pragma once
#pragma clang system_header

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <typename T>
struct plus {
  __device__ T operator()(const T& a, const T& b) const { return a + b; }
};
template <typename T>
struct less {  // the smaller operand: a reduction gives the minimum
  __device__ T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
template <typename T>
struct greater {  // the larger operand: a reduction gives the maximum
  __device__ T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
template <typename T>
struct bit_and {
  __device__ T operator()(const T& a, const T& b) const { return a & b; }
};
template <typename T>
struct bit_or {
  __device__ T operator()(const T& a, const T& b) const { return a | b; }
};
template <typename T>
struct bit_xor {
  __device__ T operator()(const T& a, const T& b) const { return a ^ b; }
};

// A tree over the ranks (the order of the operands is kept), then rank 0's
// result to every thread.
template <typename Group, typename T, typename Op>
static __device__ __forceinline__ T reduce(const Group& group, T value, Op op) {
  const unsigned int n = group.num_threads(), rank = group.thread_rank();
  for (unsigned int offset = 1; offset < n; offset *= 2) {
    const T other = group.shfl_down(value, offset);
    if (rank + offset < n) value = op(value, other);
  }
  return group.shfl(value, 0);
}

template <typename Group, typename T, typename Op>
static __device__ __forceinline__ T inclusive_scan(const Group& group, T value, Op op) {
  const unsigned int n = group.num_threads(), rank = group.thread_rank();
  for (unsigned int offset = 1; offset < n; offset *= 2) {
    const T other = group.shfl_up(value, offset);
    if (rank >= offset) value = op(other, value);
  }
  return value;
}
template <typename Group, typename T>
static __device__ __forceinline__ T inclusive_scan(const Group& group, T value) {
  return inclusive_scan(group, value, plus<T>());
}

// The prefix before each rank; rank 0 gets T() (the identity of plus, bit_or and bit_xor).
template <typename Group, typename T, typename Op>
static __device__ __forceinline__ T exclusive_scan(const Group& group, T value, Op op) {
  const T inclusive = inclusive_scan(group, value, op);
  const T before = group.shfl_up(inclusive, 1);
  return group.thread_rank() == 0 ? T() : before;
}
template <typename Group, typename T>
static __device__ __forceinline__ T exclusive_scan(const Group& group, T value) {
  return exclusive_scan(group, value, plus<T>());
}

}  // namespace cooperative_groups
