// Compiled for the build machine's own CPU (-march=native): twelve
// independent chains of fused multiply-adds in its widest vector registers,
// enough to cover the unit's latency on every port, so the loop runs at the
// issue rate of its multiply-adds.
#include "baseline/fma_peak.h"

#include <algorithm>
#include <chrono>

namespace vorn::bench {
namespace {

#if defined(__AVX512F__)
constexpr int kLanes = 16;
constexpr const char* kRegisters = "AVX-512";
#elif defined(__AVX2__)
constexpr int kLanes = 8;
constexpr const char* kRegisters = "AVX2";
#else
constexpr int kLanes = 4;
constexpr const char* kRegisters = "SSE2";
#endif
using Floats = float __attribute__((ext_vector_type(kLanes)));

constexpr long kSteps = 20'000'000;  // twelve multiply-adds each: about 0.1 s
constexpr int kChains = 12;

// Each accumulator stays near 1, a normal number: the values never slow the
// unit down. The factors are read from memory the compiler cannot see
// through, so it cannot fold the chains.
volatile float g_factor = 0.999999f, g_term = 1e-6f, g_sums = 0;

double seconds_for_steps() {
#pragma clang fp contract(fast)
  const Floats factor = g_factor, term = g_term;
  Floats acc[kChains];
  for (Floats& a : acc) a = g_factor;
  const auto start = std::chrono::steady_clock::now();
  for (long step = 0; step < kSteps; ++step)
#pragma unroll
    for (int i = 0; i < kChains; ++i) acc[i] = acc[i] * factor + term;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  float sum = 0;
  for (const Floats& a : acc) sum += a[0];
  g_sums = sum;  // the chains are used
  return seconds;
}

}  // namespace

FmaPeak measure_fma_peak() {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) best = std::min(best, seconds_for_steps());
  return FmaPeak{kRegisters, double(kSteps) * kChains * kLanes * 2 / best / 1e9};
}

}  // namespace vorn::bench
