// Kernels written as for a GPU (shared memory, barriers, shuffles) on the
// software GPU, beside their peers, in one run:
//   block_reduction      a shared-memory reduction of 100 M floats (GB/s), the
//                        threads reading grid-stride or each block its own slice
//   all_core_memset      the driver's memset of the same 400 MB, on all cores
//   openmp_sum           the same sum written plainly with OpenMP (openmp_peers.cpp)
//   tiled_sgemm_1024     C = A B for 1024 x 1024 floats, 128 x 128 shared tiles of
//                        8 x 8 register patches (GFLOP/s)
//   openmp_sgemm_ikj_1024  the plain i-k-j loops with OpenMP, checked against the kernel's C
//   numpy_sgemm_1024     numpy's (OpenBLAS) sgemm of the same size on the same cores
// and the ratios the targets are about: reduction / memset (>= 0.5),
// reduction / OpenMP sum (>= 0.7), sgemm / OpenMP i-k-j (>= 0.5) and sgemm
// time / numpy's (<= 4). Run the software GPU and OpenMP on the same cores:
//   SOFTGPU_THREADS=6 OMP_NUM_THREADS=6 taskset -c 0-5 softgpu_kernel_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "openmp_peers.h"
#include "support/driver_session.h"
#include "support/timed_runs.h"

namespace {

using vorn::bench::check;

constexpr unsigned long long kReductionFloats = 100'000'000ull;
constexpr int kSgemmN = 1024;

struct Device : vorn::bench::DriverSession {
  CUfunction grid_stride = function("reduce_grid_stride"), block_slices = function("reduce_block_slices"),
             sgemm = function("sgemm");
  CUdeviceptr values = 0, total = 0, a = 0, b = 0, c = 0;
  double expected_sum = 0;
  // The OpenMP peers' own copies.
  std::unique_ptr<float[]> host_values{new float[kReductionFloats]};
  double host_sum = 0;
  std::vector<float> host_a, host_b, host_c;
  bool sgemm_ran = false;

  Device() : DriverSession(SOFTGPU_KERNEL_BENCH_MODULE) {
    check(cuMemAlloc_v2(&values, kReductionFloats * sizeof(float)), "cuMemAlloc");
    check(cuMemAlloc_v2(&total, sizeof(float)), "cuMemAlloc");
    // Small integers: the float sum is exact in any order.
    std::vector<float> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = value_at(i);
    for (unsigned long long done = 0; done < kReductionFloats; done += chunk.size()) {
      const std::size_t count = std::min<unsigned long long>(chunk.size(), kReductionFloats - done);
      check(cuMemcpyHtoD_v2(values + done * sizeof(float), chunk.data(), count * sizeof(float)), "cuMemcpyHtoD");
      for (std::size_t i = 0; i < count; ++i) expected_sum += chunk[i];
    }
    const std::size_t matrix = std::size_t(kSgemmN) * kSgemmN * sizeof(float);
    check(cuMemAlloc_v2(&a, matrix), "cuMemAlloc");
    check(cuMemAlloc_v2(&b, matrix), "cuMemAlloc");
    check(cuMemAlloc_v2(&c, matrix), "cuMemAlloc");
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> host(std::size_t(kSgemmN) * kSgemmN);
    for (float& v : host) v = uniform(random);
    check(cuMemcpyHtoD_v2(a, host.data(), matrix), "cuMemcpyHtoD");
    host_a = host;
    for (float& v : host) v = uniform(random);
    check(cuMemcpyHtoD_v2(b, host.data(), matrix), "cuMemcpyHtoD");
    host_b = host;
    vorn::bench::openmp_fill(host_values.get(), kReductionFloats, &value_at);
    host_sum = expected_sum;
    host_c.resize(host.size());
  }
  static float value_at(std::size_t i) { return float(i % (1 << 20) % 3); }
  static Device& get() { return vorn::bench::run_session<Device>(); }
};

void block_reduction(benchmark::State& state) {
  Device& d = Device::get();
  unsigned long long n = kReductionFloats;
  void* params[] = {&d.values, &d.total, &n};
  float sum = 0;
  for (auto _ : state) {
    check(cuMemsetD8_v2(d.total, 0, sizeof(float)), "cuMemsetD8");
    check(cuLaunchKernel(state.range(1) ? d.block_slices : d.grid_stride, unsigned(state.range(0)), 1, 1, 256, 1, 1, 0,
                         d.stream, params, nullptr),
          "cuLaunchKernel");
    check(cuStreamSynchronize(d.stream), "cuStreamSynchronize");
  }
  check(cuMemcpyDtoH_v2(&sum, d.total, sizeof sum), "cuMemcpyDtoH");
  // The blocks' sums are exact; their float total rounds once per block (at
  // most 8192 times 2^-24 of the total), far below what a lost block would cost.
  if (std::fabs(double(sum) - d.expected_sum) > 1e-3 * d.expected_sum) state.SkipWithError("wrong sum");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReductionFloats * sizeof(float)));
}

void openmp_sum(benchmark::State& state) {
  Device& d = Device::get();
  double sum = 0;
  for (auto _ : state) {
    sum = vorn::bench::openmp_sum(d.host_values.get(), kReductionFloats);
    benchmark::DoNotOptimize(sum);
  }
  if (std::fabs(sum - d.host_sum) > 1e-3 * d.host_sum) state.SkipWithError("wrong sum");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReductionFloats * sizeof(float)));
  state.SetLabel(std::to_string(vorn::bench::openmp_threads()) + " threads");
}

void all_core_memset(benchmark::State& state) {
  Device& d = Device::get();
  for (auto _ : state) check(cuMemsetD8_v2(d.values, 0, kReductionFloats * sizeof(float)), "cuMemsetD8");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReductionFloats * sizeof(float)));
  Device::get().expected_sum = 0;  // the values are zero from here on
}

void tiled_sgemm(benchmark::State& state) {
  Device& d = Device::get();
  int n = kSgemmN;
  void* params[] = {&d.a, &d.b, &d.c, &n};
  for (auto _ : state) {
    check(cuLaunchKernel(d.sgemm, n / 128, n / 128, 1, 256, 1, 1, 0, d.stream, params, nullptr), "cuLaunchKernel");
    check(cuStreamSynchronize(d.stream), "cuStreamSynchronize");
  }
  d.sgemm_ran = true;
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * n * n * n * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

void openmp_sgemm(benchmark::State& state) {
  Device& d = Device::get();
  for (auto _ : state) vorn::bench::openmp_sgemm_ikj(d.host_a.data(), d.host_b.data(), d.host_c.data(), kSgemmN);
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * kSgemmN * kSgemmN * kSgemmN * double(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(vorn::bench::openmp_threads()) + " threads");
  if (!d.sgemm_ran) return;
  // Sums of 1024 products of values in (-1, 1): both orders agree far closer.
  std::vector<float> kernel_c(d.host_c.size());
  check(cuMemcpyDtoH_v2(kernel_c.data(), d.c, kernel_c.size() * sizeof(float)), "cuMemcpyDtoH");
  for (std::size_t i = 0; i < kernel_c.size(); ++i)
    if (std::fabs(kernel_c[i] - d.host_c[i]) > 1e-2f) {
      state.SkipWithError("the kernel's C differs from the i-k-j loops'");
      break;
    }
}

// numpy's sgemm timed by numpy's own process: the median of 20 runs. It runs
// as its users run it, without this machine's OpenBLAS tuning variables, and
// says which kernel OpenBLAS chose (threadpoolctl's report, the label).
void numpy_sgemm(benchmark::State& state) {
  const std::string command =
      "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE " + std::string(VORN_BENCH_PYTHON) +
      " -c \"import numpy as np, time; n=" + std::to_string(kSgemmN) +
      "; a=np.random.rand(n,n).astype(np.float32); b=np.random.rand(n,n).astype(np.float32); a@b;"
      " t=[]\nfor _ in range(20):\n s=time.perf_counter(); a@b; t.append(time.perf_counter()-s)\n"
      "t.sort(); print(t[len(t)//2])\ntry:\n from threadpoolctl import threadpool_info as i\n"
      " print('kernel', ', '.join(str(x.get('architecture')) for x in i() if x.get('user_api') == 'blas'))\n"
      "except ImportError:\n print('kernel unknown (no threadpoolctl)')\"";
  double seconds = 0;
  char kernel[256] = "";
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf ", &seconds) != 1) seconds = 0;
    if (!std::fgets(kernel, sizeof kernel, pipe)) kernel[0] = 0;
    pclose(pipe);
  }
  kernel[std::strcspn(kernel, "\n")] = 0;
  state.SetLabel(kernel);
  if (seconds <= 0) {
    state.SkipWithError("python3 with numpy is not available");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * kSgemmN * kSgemmN * kSgemmN * double(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
}

// Keeps each benchmark's mean time per iteration for the ratios.
class RatioReporter : public vorn::bench::TimedRuns {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Every run named x... against the run named y...: y's time over x's.
    auto ratio = [&](const char* what, const std::string& x, const std::string& y) {
      for (auto& [peer, peer_seconds] : seconds_) {
        if (peer.rfind(y, 0) != 0) continue;
        for (auto& [name, s] : seconds_)
          if (name.rfind(x, 0) == 0) std::printf("%s, %s: %.3f\n", what, name.c_str(), peer_seconds / s);
      }
    };
    ratio("reduction bandwidth / memset bandwidth", "block_reduction", "all_core_memset");
    ratio("reduction bandwidth / OpenMP sum bandwidth", "block_reduction", "openmp_sum");
    ratio("OpenMP i-k-j time / kernel time", "tiled_sgemm_1024", "openmp_sgemm_ikj_1024");
    ratio("numpy time / kernel time", "tiled_sgemm_1024", "numpy_sgemm_1024");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto* reduction = benchmark::RegisterBenchmark("block_reduction", block_reduction);
  reduction->ArgNames({"blocks", "slices"})
      ->Args({1024, 0})
      ->Args({1024, 1})
      ->Args({8192, 1})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("openmp_sum", openmp_sum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("all_core_memset", all_core_memset)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("tiled_sgemm_1024", tiled_sgemm)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("openmp_sgemm_ikj_1024", openmp_sgemm)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("numpy_sgemm_1024", numpy_sgemm)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
