// "fixture_nearest": one thread per query, the nearest of the first `scanned`
// database vectors by the evaluation's own distance, ties to the lowest
// position. No block depends on another, so its device fuel is the same
// whatever order the blocks run in.
#include "nearest_common.h"

extern "C" __global__ void fixture_nearest(unsigned int vector_dims, unsigned int scanned, unsigned int num_queries,
                                           const float* query_vectors, const float* database_vectors,
                                           unsigned int* answers) {
  const unsigned int q = blockIdx.x * blockDim.x + threadIdx.x;
  if (q >= num_queries || scanned == 0) return;
  const float* query = query_vectors + (unsigned long long)q * vector_dims;
  unsigned int best = 0;
  float best_distance = vorn_squared_distance(query, database_vectors, vector_dims);
  for (unsigned int j = 1; j < scanned; ++j) {
    const float distance =
        vorn_squared_distance(query, database_vectors + (unsigned long long)j * vector_dims, vector_dims);
    if (distance < best_distance) best_distance = distance, best = j;
  }
  answers[q] = best;
}
