// The exact baseline's multiply-add kernel against this CPU's peak, on one core:
//   fma_peak           twelve independent chains of fused multiply-adds in the
//                      widest vector registers (fma_peak.h): the peak
//   scan_microkernel   the search's kernel alone ("scan_microkernel"), one tile
//                      against a chunk of panels, as the search runs it
// Both report GFLOP/s; the kernel also its share of the best peak measured so
// far in the same process (first at the start). Pin the run to one CPU:
//   taskset -c 14 build/release/bench/baseline/microkernel_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "baseline/fma_peak.h"
#include "softgpu/control.h"
#include "support/driver_session.h"

namespace {

using vorn::bench::check;

// The search's shapes: 250 components, a tile of 16 queries, chunks of 16 panels of 6 vectors.
constexpr unsigned kDims = 250, kTileQueries = 16, kPanels = 16, kPanelRows = 6;
constexpr unsigned kRepeats = 4000;  // about 50 ms a launch

double g_peak_gflops = 0;

struct Device : vorn::bench::DriverSession {
  CUfunction kernel = function("scan_microkernel");
  CUdeviceptr tile = 0, database = 0, out = 0;

  Device() : DriverSession(VORN_MICROKERNEL_MODULE) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1, 1);
    auto upload = [&](CUdeviceptr* to, std::size_t count) {
      std::vector<float> host(count);
      for (float& v : host) v = uniform(random);
      check(cuMemAlloc_v2(to, count * sizeof(float)), "cuMemAlloc");
      check(cuMemcpyHtoD_v2(*to, host.data(), count * sizeof(float)), "cuMemcpyHtoD");
    };
    upload(&tile, std::size_t(kTileQueries) * kDims);
    upload(&database, std::size_t(kPanels) * kPanelRows * kDims);
    check(cuMemAlloc_v2(&out, kTileQueries * sizeof(float)), "cuMemAlloc");
  }
  static Device& get() { return vorn::bench::run_session<Device>(); }
};

void fma_peak(benchmark::State& state) {
  vorn::bench::FmaPeak peak{};
  for (auto _ : state) {
    peak = vorn::bench::measure_fma_peak();
    // Other load only slows a run down: the best run is the nearest to the peak.
    g_peak_gflops = std::max(g_peak_gflops, peak.gflops);
  }
  state.counters["gflops"] = peak.gflops;
  state.SetLabel(peak.registers);
}

void scan_microkernel(benchmark::State& state) {
  Device& d = Device::get();
  unsigned dims = kDims, panels = kPanels, repeats = kRepeats;
  void* params[] = {&d.tile, &d.database, &dims, &panels, &repeats, &d.out};
  for (auto _ : state) {
    check(cuLaunchKernel(d.kernel, 1, 1, 1, 1, 1, 1, 0, d.stream, params, nullptr), "cuLaunchKernel");
    check(cuStreamSynchronize(d.stream), "cuStreamSynchronize");
  }
  const double flops = 2.0 * kPanelRows * kTileQueries * kDims * kPanels * kRepeats;
  state.counters["gflops"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["share_of_peak"] =
      benchmark::Counter(flops / 1e9 / g_peak_gflops, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  softgpu::control::set_threads(1);
  const vorn::bench::FmaPeak peak = vorn::bench::measure_fma_peak();
  g_peak_gflops = peak.gflops;
  std::printf("single-core peak: %.1f GFLOP/s (%s fused multiply-adds)\n", peak.gflops, peak.registers);
  benchmark::RegisterBenchmark("fma_peak", fma_peak)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("scan_microkernel", scan_microkernel)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
