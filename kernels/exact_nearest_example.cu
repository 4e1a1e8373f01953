// "example_nearest": the kernel of the example solver plug-in (examples/).
//
// One GPU thread per query: thread q scans database vectors 0 .. scan_limit − 1
// (all of them when scan_limit is at least database_size) and writes to
// indexes[q] the position of the nearest one by squared Euclidean distance,
// the lowest position among equally near ones. Plain on purpose: it is the
// starting point a solver author replaces with something clever.
//
// Launch: grid (ceil(num_queries / B), 1, 1), block (B, 1, 1) for any B.
#include "vorn_kernel.h"

extern "C" __global__ void example_nearest(unsigned int vector_dims, unsigned int database_size,
                                           unsigned int num_queries, unsigned int scan_limit,
                                           const float* query_vectors, const float* database_vectors,
                                           unsigned long long* indexes) {
  const unsigned int q = blockIdx.x * blockDim.x + threadIdx.x;
  if (q >= num_queries) return;
  const unsigned int candidates = scan_limit < database_size ? scan_limit : database_size;
  const float* query = query_vectors + (unsigned long long)q * vector_dims;

  unsigned long long nearest = 0;
  float nearest_distance = INFINITY;
  for (unsigned int j = 0; j < candidates; ++j) {
    const float* candidate = database_vectors + (unsigned long long)j * vector_dims;
    float distance = 0.0f;
    for (unsigned int d = 0; d < vector_dims; ++d) {
      const float diff = query[d] - candidate[d];
      distance += diff * diff;
    }
    if (distance < nearest_distance) {
      nearest_distance = distance;
      nearest = j;
    }
  }
  indexes[q] = nearest;
}
VORN_REGISTER_KERNEL(example_nearest)
