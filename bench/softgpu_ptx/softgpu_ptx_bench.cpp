// PTX on the software GPU, in one run:
//   ptx_load/compiled     cuModuleLoad of the host's metered PTX into an empty cache folder
//   ptx_load/cached       the same load again, from the cache
//   reduction/cpu_module  a grid-stride sum of 16 M floats on the CPU module of its source
//   reduction/ptx         the same kernel from the metered PTX of the same source
//   sgemm/cpu_module      C = A B, 512 x 512, shared tiles and barriers, on the CPU module
//   sgemm/ptx             the same from the PTX
// and the ratios: PTX time / CPU module time per kernel (target: within 1.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/driver_session.h"
#include "support/timed_runs.h"

namespace {

using vorn::bench::check;

constexpr unsigned long long kFloats = 16ull << 20;
constexpr int kN = 512;

// The cache the run uses: a folder of its own, emptied for each compiled load.
const std::filesystem::path& cache_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("softgpu-ptx-bench-" + std::to_string(getpid()));
    setenv("SOFTGPU_PTX_CACHE", path.c_str(), 1);
    return path;
  }();
  return folder;
}

struct Modules : vorn::bench::DriverSession {
  CUmodule ptx = nullptr;
  CUdeviceptr values = 0, total = 0, a = 0, b = 0, c = 0;
  Modules() : DriverSession((cache_folder(), SOFTGPU_PTX_BENCH_MODULE)) {
    check(cuModuleLoad(&ptx, SOFTGPU_PTX_BENCH_PTX), "cuModuleLoad (PTX)");
    check(cuMemAlloc_v2(&values, kFloats * sizeof(float)), "cuMemAlloc");
    check(cuMemAlloc_v2(&total, sizeof(float)), "cuMemAlloc");
    check(cuMemsetD8_v2(values, 0, kFloats * sizeof(float)), "cuMemsetD8");
    const std::size_t matrix = std::size_t(kN) * kN * sizeof(float);
    for (CUdeviceptr* m : {&a, &b, &c}) check(cuMemAlloc_v2(m, matrix), "cuMemAlloc");
    std::vector<float> host(std::size_t(kN) * kN);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (float& v : host) v = uniform(random);
    check(cuMemcpyHtoD_v2(a, host.data(), matrix), "cuMemcpyHtoD");
    check(cuMemcpyHtoD_v2(b, host.data(), matrix), "cuMemcpyHtoD");
  }
  CUfunction kernel(bool from_ptx, const char* name) const {
    CUfunction found = nullptr;
    check(cuModuleGetFunction(&found, from_ptx ? ptx : module, name), "cuModuleGetFunction");
    return found;
  }
  static Modules& get() { return vorn::bench::run_session<Modules>(); }
};

void ptx_load(benchmark::State& state) {
  Modules::get();
  const bool cached = state.range(0) != 0;
  CUmodule module = nullptr;
  if (cached) {  // the cache holds it before the first timed load
    check(cuModuleLoad(&module, SOFTGPU_PTX_BENCH_HOST_PTX), "cuModuleLoad");
    check(cuModuleUnload(module), "cuModuleUnload");
  }
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      std::filesystem::remove_all(cache_folder());
      state.ResumeTiming();
    }
    check(cuModuleLoad(&module, SOFTGPU_PTX_BENCH_HOST_PTX), "cuModuleLoad");
    state.PauseTiming();
    check(cuModuleUnload(module), "cuModuleUnload");
    state.ResumeTiming();
  }
  state.SetLabel(cached ? "cached" : "compiled");
}

void reduction(benchmark::State& state) {
  Modules& m = Modules::get();
  CUfunction kernel = m.kernel(state.range(0) != 0, "reduce_grid_stride");
  unsigned long long n = kFloats;
  void* params[] = {&m.values, &m.total, &n};
  for (auto _ : state) {
    check(cuLaunchKernel(kernel, 1024, 1, 1, 256, 1, 1, 0, m.stream, params, nullptr), "cuLaunchKernel");
    check(cuStreamSynchronize(m.stream), "cuStreamSynchronize");
  }
  state.SetLabel(state.range(0) ? "ptx" : "cpu_module");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFloats * sizeof(float)));
}

void sgemm(benchmark::State& state) {
  Modules& m = Modules::get();
  CUfunction kernel = m.kernel(state.range(0) != 0, "sgemm");
  int n = kN;
  void* params[] = {&m.a, &m.b, &m.c, &n};
  for (auto _ : state) {
    check(cuLaunchKernel(kernel, n / 128, n / 128, 1, 256, 1, 1, 0, m.stream, params, nullptr), "cuLaunchKernel");
    check(cuStreamSynchronize(m.stream), "cuStreamSynchronize");
  }
  state.SetLabel(state.range(0) ? "ptx" : "cpu_module");
}

// PTX time over CPU module time, for each kernel measured both ways.
class RatioReporter : public vorn::bench::TimedRuns {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kernel : {"reduction", "sgemm"}) {
      const auto cpu = seconds_.find(std::string(kernel) + "/0/real_time");
      const auto ptx = seconds_.find(std::string(kernel) + "/1/real_time");
      if (cpu != seconds_.end() && ptx != seconds_.end())
        std::printf("%s: PTX time / CPU module time %.3f\n", kernel, ptx->second / cpu->second);
    }
    std::error_code ignored;
    std::filesystem::remove_all(cache_folder(), ignored);
  }
};

}  // namespace

BENCHMARK(ptx_load)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reduction)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sgemm)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
