// Copies by a whole group: every thread of the group copies its share, and
// wait() (a barrier of the group) makes the copy visible to all of them. On
// the CPU the copy is done when memcpy_async returns; the barrier remains.
#pragma once
#pragma clang system_header

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <typename Group>
static __device__ __forceinline__ void memcpy_async(const Group& group, void* to, const void* from,
                                                    unsigned long bytes) {
  const unsigned long n = group.num_threads(), rank = group.thread_rank();
  if ((((unsigned long)to | (unsigned long)from | bytes) & 3ul) == 0) {
    unsigned int* words_to = (unsigned int*)to;
    const unsigned int* words_from = (const unsigned int*)from;
    for (unsigned long i = rank; i < bytes / 4; i += n) words_to[i] = words_from[i];
    return;
  }
  for (unsigned long i = rank; i < bytes; i += n) ((char*)to)[i] = ((const char*)from)[i];
}
// The element-count form: dst_count elements of T, of which src_count are copied.
template <typename Group, typename T>
static __device__ __forceinline__ void memcpy_async(const Group& group, T* to, unsigned long to_count, const T* from,
                                                    unsigned long from_count) {
  memcpy_async(group, (void*)to, (const void*)from, (to_count < from_count ? to_count : from_count) * sizeof(T));
}

template <typename Group>
static __device__ __forceinline__ void wait(const Group& group) {
  group.sync();
}
template <unsigned int Stages, typename Group>
static __device__ __forceinline__ void wait_prior(const Group& group) {
  group.sync();
}

}  // namespace cooperative_groups
