#include "openmp_peers.h"

#include <omp.h>

namespace vorn::bench {

void openmp_fill(float* values, std::size_t n, float (*value_of)(std::size_t)) {
#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < n; ++i) values[i] = value_of(i);
}

double openmp_sum(const float* values, std::size_t n) {
  float sum = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
  for (std::size_t i = 0; i < n; ++i) sum += values[i];
  return sum;
}

void openmp_sgemm_ikj(const float* a, const float* b, float* c, int n) {
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i) {
    float* row = c + std::size_t(i) * n;
    for (int j = 0; j < n; ++j) row[j] = 0;
    for (int k = 0; k < n; ++k) {
      const float aik = a[std::size_t(i) * n + k];
      const float* b_row = b + std::size_t(k) * n;
      for (int j = 0; j < n; ++j) row[j] += aik * b_row[j];
    }
  }
}

int openmp_threads() { return omp_get_max_threads(); }

}  // namespace vorn::bench
