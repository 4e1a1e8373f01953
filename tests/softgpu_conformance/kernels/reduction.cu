// Block sums as the samples' reduction writes them: grid-stride loads, a
// shared-memory tree down to a warp, then shuffles within a 32-thread tile.
#include <cooperative_groups.h>
#include <cuda_runtime.h>

namespace cg = cooperative_groups;

template <typename T, unsigned int BlockSize>
__global__ void reduce_tiles(const T* in, T* out, unsigned int n) {
  cg::thread_block block = cg::this_thread_block();
  __shared__ T partial[BlockSize];
  const unsigned int tid = threadIdx.x, grid_size = BlockSize * 2 * gridDim.x;
  T sum = 0;
  for (unsigned int i = blockIdx.x * BlockSize * 2 + tid; i < n; i += grid_size) {
    sum += in[i];
    if (i + BlockSize < n) sum += in[i + BlockSize];
  }
  partial[tid] = sum;
  cg::sync(block);
  for (unsigned int s = BlockSize / 2; s > 32; s >>= 1) {
    if (tid < s) partial[tid] = sum = sum + partial[tid + s];
    cg::sync(block);
  }
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
  if (block.thread_rank() < 32) {
    if (BlockSize >= 64) sum += partial[tid + 32];
    for (int offset = tile.size() / 2; offset > 0; offset /= 2) sum += tile.shfl_down(sum, offset);
  }
  if (block.thread_rank() == 0) out[blockIdx.x] = sum;
}

template __global__ void reduce_tiles<int, 256>(const int*, int*, unsigned int);
template __global__ void reduce_tiles<float, 128>(const float*, float*, unsigned int);

// The same with the group reduction of cooperative_groups/reduce.h.
#include <cooperative_groups/reduce.h>
extern "C" __global__ void reduce_groups(const int* in, int* out, unsigned int n) {
  cg::thread_block block = cg::this_thread_block();
  auto tile = cg::tiled_partition<32>(block);
  __shared__ int warp_sums[32];
  int sum = 0;
  for (unsigned int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) sum += in[i];
  sum = cg::reduce(tile, sum, cg::plus<int>());
  if (tile.thread_rank() == 0) warp_sums[tile.meta_group_rank()] = sum;
  block.sync();
  if (tile.meta_group_rank() == 0) {
    sum = tile.thread_rank() < tile.meta_group_size() ? warp_sums[tile.thread_rank()] : 0;
    sum = cg::reduce(tile, sum, cg::plus<int>());
    if (tile.thread_rank() == 0) out[blockIdx.x] = sum;
  }
}
