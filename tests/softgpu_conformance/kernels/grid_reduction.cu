// A reduction in one launch, synchronised across the grid (the samples'
// reductionMultiBlockCG): each block sums its grid-stride share, the grid
// synchronises, and block 0 adds the blocks' sums. Needs a cooperative launch.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>

namespace cg = cooperative_groups;

extern "C" __global__ void reduce_grid(const float* in, float* partial, float* out, unsigned n) {
  cg::grid_group grid = cg::this_grid();
  cg::thread_block block = cg::this_thread_block();
  auto tile = cg::tiled_partition<32>(block);
  __shared__ float warp_sums[32];
  float sum = 0;
  for (unsigned long long i = grid.thread_rank(); i < n; i += grid.size()) sum += in[i];
  sum = cg::reduce(tile, sum, cg::plus<float>());
  if (tile.thread_rank() == 0) warp_sums[tile.meta_group_rank()] = sum;
  block.sync();
  if (block.thread_rank() == 0) {
    float block_sum = 0;
    for (unsigned w = 0; w < tile.meta_group_size(); ++w) block_sum += warp_sums[w];
    partial[blockIdx.x] = block_sum;
  }
  grid.sync();
  if (grid.block_rank() == 0 && block.thread_rank() == 0) {
    float total = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) total += partial[b];
    *out = total;
  }
}
