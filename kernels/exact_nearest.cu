// "exact_nearest": for every query, the position of its nearest database
// vector, by brute force. The host's exact baseline (host/baseline) launches it.
//
// Distance: the squared Euclidean distance as the evaluation sums it
// (vorn_squared_distance: single precision, component order, never fused),
// so minimising it per query minimises the evaluated score itself; ties go
// to the lowest position.
//
// nearest[q] must hold ~0 before the launch. Blocks fold their answers in
// with atomicMin on the packed word of vorn_pack_nearest.
//
// Launch: grid (X, Y, 1), block (VORN_EXACT_NEAREST_THREADS, 1, 1). Block
// (x, y) takes the x-th of X equal slices of the queries and the y-th of Y
// equal slices of the database, so any grid covers the instance.
//
// status (one u32, 0 on entry) is set to 1 when vector_dims exceeds
// VORN_EXACT_NEAREST_MAX_DIMS; nothing else is written then.
//
// Both forms, GPU and CPU, are those of exact_nearest_block.h.
#include "exact_nearest_block.h"

extern "C" __global__ void __launch_bounds__(VORN_EXACT_NEAREST_THREADS)
    exact_nearest(unsigned int vector_dims, unsigned int database_size, unsigned int num_queries,
                  const float* query_vectors, const float* database_vectors, unsigned long long* nearest,
                  unsigned int* status) {
  if (vector_dims > VORN_EXACT_NEAREST_MAX_DIMS) {
    if (blockIdx.x == 0 && blockIdx.y == 0 && threadIdx.x == 0) *status = 1;
    return;
  }
  vorn_exact_nearest_grid(vector_dims, database_size, num_queries, query_vectors, database_vectors, nearest,
                          /*prune_across_blocks=*/true);
}
