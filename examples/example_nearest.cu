// "example_nearest": the kernel of the example solver plug-in, the starting
// point for a solver's own kernel. It is built into the plug-in's kernel
// module (vorn_add_solver_plugin KERNELS in CMakeLists.txt), beside the
// host's kernels, whose headers (exact_nearest_block.h, nearest_common.h) are
// on the include path.
//
// For every query q, the nearest of database vectors 0 .. scan_limit - 1 (all
// of them when scan_limit is at least database_size), by the evaluation's own
// squared Euclidean distance, ties to the lowest position. The answer word
// nearest[q] (which must hold ~0 before the launch) receives
// (distance bits << 32) | position; the low 32 bits are the answer.
//
// Launch: grid (X, Y, 1), block (VORN_EXACT_NEAREST_THREADS = 256, 1, 1).
// Block (x, y) takes the x-th of X equal slices of the queries and the y-th
// of Y equal slices of the scanned vectors, so any grid covers the instance;
// blocks of different database slices merge their answers with atomicMin on
// the answer word. A grid of ceil(queries / 256) x ceil(scanned / 2048)
// blocks keeps a GPU's multiprocessors and the software GPU's cores busy.
//
// Deterministic work: a block prunes only by what it found itself, never by
// what other blocks have published, so the work of every block, and the
// round's device fuel and signature, are the same whatever order the blocks
// run in and however many CPU threads run them (the host's own exact search
// prunes across blocks; its work varies with the order).
//
// How it is shaped (exact_nearest_block.h, shared with the host's exact
// baseline), and what to change to make it your own:
//  - GPU form: the block loads a tile of 16 queries into shared memory,
//    each thread sums its database vectors against the whole tile in
//    registers, and the block's arg-min is a warp shuffle reduction followed
//    by one over the warps in shared memory. A faster solver replaces the
//    brute force with an index (clusters, graphs, quantised codes) and keeps
//    this skeleton: shared tiles, register accumulators, warp reductions.
//  - CPU form: what the software GPU runs, a product-form scan with vector
//    registers that gives the same answers; `ptxas -v` checks the GPU form
//    (tests/kernels).
// vector_dims above VORN_EXACT_NEAREST_MAX_DIMS (256) leaves every answer word at ~0.
#include "exact_nearest_block.h"

extern "C" __global__ void __launch_bounds__(VORN_EXACT_NEAREST_THREADS)
    example_nearest(unsigned int vector_dims, unsigned int database_size, unsigned int num_queries,
                    unsigned int scan_limit, const float* query_vectors, const float* database_vectors,
                    unsigned long long* nearest) {
  if (vector_dims > VORN_EXACT_NEAREST_MAX_DIMS) return;
  const unsigned int scanned = scan_limit < database_size ? scan_limit : database_size;
  vorn_exact_nearest_grid(vector_dims, scanned, num_queries, query_vectors, database_vectors, nearest,
                          /*prune_across_blocks=*/false);
}
