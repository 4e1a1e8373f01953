#pragma once
// The benchmark's kernels written plainly for the CPU with OpenMP, as their
// users write them (clang++-14 -O3 -march=native -fopenmp), on the threads
// OpenMP starts (OMP_NUM_THREADS, else one per CPU of the affinity mask).
#include <cstddef>

namespace vorn::bench {

// The values written in parallel (each thread first touches its share).
void openmp_fill(float* values, std::size_t n, float (*value_of)(std::size_t));
// Their sum: a parallel loop with a reduction (its float additions in order,
// which clang does not vectorise; with `simd` clang 14 does not either).
double openmp_sum(const float* values, std::size_t n);
// C = A B, n x n row-major: the i-k-j loops, rows of C split between threads.
void openmp_sgemm_ikj(const float* a, const float* b, float* c, int n);
// The threads a parallel region runs on.
int openmp_threads();

}  // namespace vorn::bench
