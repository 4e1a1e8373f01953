// The single-core peak of fused multiply-adds on this CPU, measured.
#pragma once

namespace vorn::bench {

struct FmaPeak {
  const char* registers;  // "AVX-512", "AVX2" or "SSE2": the widest the build machine has
  double gflops;          // one core, two operations per lane and multiply-add
};

// The best of five runs on the calling thread (pin it to one CPU first).
FmaPeak measure_fma_peak();

}  // namespace vorn::bench
