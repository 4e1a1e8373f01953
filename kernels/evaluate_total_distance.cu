// "evaluate_total_distance": the score of a solution, on one thread.
//
// total_distance = Σ over queries q, in query order, of the Euclidean distance
// between query q and database vector indexes[q], accumulated in single
// precision (each distance summed by vorn_squared_distance, the routine the
// exact baseline's sums share). error_code: 0 when every entry is below
// database_size; 1 at the first entry that is not (the total is then not
// written). The launch shape is one thread, on the GPU as on the CPU.
#include "nearest_common.h"

extern "C" __global__ void evaluate_total_distance(unsigned int vector_dims, unsigned int database_size,
                                                   unsigned int num_queries, const float* query_vectors,
                                                   const float* database_vectors, const unsigned long long* indexes,
                                                   float* total_distance, unsigned int* error_code) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  float total = 0.0f;
  for (unsigned int q = 0; q < num_queries; ++q) {
    const unsigned long long index = indexes[q];
    if (index >= database_size) {
      *error_code = 1;
      return;
    }
    const float* query = query_vectors + (unsigned long long)q * vector_dims;
    const float* chosen = database_vectors + index * vector_dims;
    total += sqrtf(vorn_squared_distance(query, chosen, vector_dims));
  }
  *total_distance = total;
  *error_code = 0;
}
