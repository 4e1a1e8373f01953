// Warp-aggregated atomics (the samples' warpAggregatedAtomicsCG): the
// threads that reach the increment together take one atomic add for all of
// them, through coalesced_threads(), and a per-label count through
// labeled_partition.
#include <cooperative_groups.h>
#include <cuda_runtime.h>

namespace cg = cooperative_groups;

__device__ int atomicAggInc(int* counter) {
  cg::coalesced_group active = cg::coalesced_threads();
  int prev;
  if (active.thread_rank() == 0) prev = atomicAdd(counter, active.num_threads());
  prev = active.thread_rank() + active.shfl(prev, 0);
  return prev;
}

// The samples' filter: a grid-stride loop, the positive elements packed into
// dst by the aggregated increment (the lanes that take it differ each round).
extern "C" __global__ void filter_positive(int* dst, int* count, const int* src, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    if (src[i] > 0) dst[atomicAggInc(count)] = src[i];
}

// One add per label and warp: each thread's element counts in the bin of its label.
extern "C" __global__ void count_by_label(int* counts, const int* labels, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  cg::coalesced_group active = cg::coalesced_threads();
  const int label = labels[i];
  cg::coalesced_group same = cg::labeled_partition(active, label);
  if (same.thread_rank() == 0) atomicAdd(&counts[label], (int)same.num_threads());
}

// The warp-synchronous form of the increment: the leader's result reaches
// the other lanes only through the shuffle, so they leave it unset.
extern "C" __global__ void aggregated_increment(int* counter, int* slots) {
  const unsigned int mask = __activemask();
  const int leader = __ffs(mask) - 1, lane = threadIdx.x % 32;
  int res;
  if (lane == leader) res = atomicAdd(counter, __popc(mask));
  res = __shfl_sync(mask, res, leader);
  slots[blockIdx.x * blockDim.x + threadIdx.x] = res + __popc(mask & ((1u << lane) - 1));
}
