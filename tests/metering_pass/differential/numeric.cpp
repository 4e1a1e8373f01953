// Arithmetic kernels: counted loops with constant and variable trip
// counts, loops the optimiser vectorises, floating point and bit tricks.
#include "corpus.h"

#include <cmath>
#include <vector>

namespace {

// A loop of a constant count, and one of a count known only at run time.
uint64_t mix(uint64_t value, uint32_t rounds) {
  for (int i = 0; i < 7; ++i) value = value * 6364136223846793005ull + 1442695040888963407ull;
  for (uint32_t i = 0; i < rounds; ++i) value ^= value >> 29;
  return value;
}

[[gnu::noinline]] double norm(const std::vector<double> &values) {
  double sum = 0;
  for (double value : values) sum += value * value;
  return std::sqrt(sum);
}

}  // namespace

namespace corpus {

uint64_t numeric(uint32_t size) {
  std::vector<double> values(size);
  for (uint32_t i = 0; i < size; ++i)
    values[i] = std::sin(i * 0.25) + static_cast<double>(mix(i, i % 5) % 1000) / 1000.0;
  double length = norm(values);
  uint64_t bits = 0;
  for (uint32_t i = 0; i < size; ++i) bits += static_cast<uint64_t>(__builtin_popcountll(mix(i, 3)));
  return static_cast<uint64_t>(length * 1e6) ^ bits;
}

uint64_t vector_kernels(uint32_t size) {
  std::vector<float> a(size), b(size), c(size);
  for (uint32_t i = 0; i < size; ++i) {
    a[i] = static_cast<float>(i % 13);
    b[i] = static_cast<float>(i % 7) * 0.5f;
  }
  for (uint32_t i = 0; i < size; ++i) c[i] = a[i] * b[i] + a[i];
  float dot = 0;
  for (uint32_t i = 0; i < size; ++i) dot += c[i] * b[i];
  int32_t integers = 0;
  for (uint32_t i = 0; i < size; ++i) integers += static_cast<int32_t>(i) * 3 - static_cast<int32_t>(i >> 2);
  return static_cast<uint64_t>(dot) * 31 + static_cast<uint64_t>(integers);
}

}  // namespace corpus
