// A stand-in "evaluate_total_distance" for tests: it reports what the test
// planted, the total from query_vectors[0] and the status code from
// the bits of database_vectors[0], so every outcome of the evaluation can be produced.
#include "vorn_kernel.h"

extern "C" __global__ void evaluate_total_distance(unsigned int vector_dims, unsigned int database_size,
                                                   unsigned int num_queries, const float* query_vectors,
                                                   const float* database_vectors, const unsigned long long* indexes,
                                                   float* total_distance, unsigned int* error_code) {
  *total_distance = query_vectors[0];
  *error_code = __float_as_uint(database_vectors[0]);
}
VORN_REGISTER_KERNEL(evaluate_total_distance)
