// What the checker costs: each kernel on the software GPU from a plain
// module and from its checked form (vorn-kcc --check), and the ratio of the
// checked time to the plain one (target: at most 10):
//   reduction   a shared-memory reduction of 16 M floats: global loads, a
//               shared tree with barriers, shuffles
//   axpy        y = a x + y over 16 M floats: global memory only (a block runner)
//   histogram   256 bins of 64 MB: shared-memory atomics between barriers
//   sgemm_512   C = A B for 512 x 512 floats, 128 x 128 shared tiles: shared
//               loads in the inner loop, each watched for races
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/driver_session.h"
#include "support/timed_runs.h"

namespace {

using vorn::bench::check;

constexpr unsigned long long kFloats = 16'000'000ull;
constexpr unsigned long long kBytes = 64'000'000ull;
constexpr int kSgemmN = 512;

struct Device : vorn::bench::DriverSession {
  CUmodule checked = nullptr;
  CUdeviceptr x = 0, y = 0, total = 0, bytes = 0, bins = 0, a = 0, b = 0, c = 0;

  Device() : DriverSession(SOFTGPU_CHECKER_BENCH_PLAIN) {
    check(cuModuleLoad(&checked, SOFTGPU_CHECKER_BENCH_CHECKED), "cuModuleLoad");
    check(cuMemAlloc_v2(&x, kFloats * sizeof(float)), "cuMemAlloc");
    check(cuMemAlloc_v2(&y, kFloats * sizeof(float)), "cuMemAlloc");
    check(cuMemAlloc_v2(&total, sizeof(float)), "cuMemAlloc");
    check(cuMemAlloc_v2(&bytes, kBytes), "cuMemAlloc");
    check(cuMemAlloc_v2(&bins, 256 * sizeof(unsigned)), "cuMemAlloc");
    const std::size_t matrix = std::size_t(kSgemmN) * kSgemmN * sizeof(float);
    check(cuMemAlloc_v2(&a, matrix), "cuMemAlloc");
    check(cuMemAlloc_v2(&b, matrix), "cuMemAlloc");
    check(cuMemAlloc_v2(&c, matrix), "cuMemAlloc");
    std::vector<float> floats(kFloats);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = float(i % 7) - 3.0f;
    check(cuMemcpyHtoD_v2(x, floats.data(), kFloats * sizeof(float)), "cuMemcpyHtoD");
    check(cuMemcpyHtoD_v2(y, floats.data(), kFloats * sizeof(float)), "cuMemcpyHtoD");
    check(cuMemcpyHtoD_v2(a, floats.data(), matrix), "cuMemcpyHtoD");
    check(cuMemcpyHtoD_v2(b, floats.data() + 1, matrix), "cuMemcpyHtoD");
    std::vector<unsigned char> text(kBytes);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    check(cuMemcpyHtoD_v2(bytes, text.data(), kBytes), "cuMemcpyHtoD");
  }
  CUfunction kernel(bool from_checked, const char* name) const {
    CUfunction found = nullptr;
    check(cuModuleGetFunction(&found, from_checked ? checked : module, name), "cuModuleGetFunction");
    return found;
  }
  static Device& get() { return vorn::bench::run_session<Device>(); }
};

struct Launch {
  const char* kernel;
  unsigned grid_x, grid_y, block;
  std::vector<void*> params;
};

// Runs one launch of the kernel from the plain or the checked module per iteration.
void run(benchmark::State& state, bool checked, const Launch& launch) {
  Device& d = Device::get();
  const CUfunction kernel = d.kernel(checked, launch.kernel);
  std::vector<void*> params = launch.params;
  for (auto _ : state) {
    check(cuLaunchKernel(kernel, launch.grid_x, launch.grid_y, 1, launch.block, 1, 1, 0, d.stream, params.data(),
                         nullptr),
          "cuLaunchKernel");
    check(cuStreamSynchronize(d.stream), "cuStreamSynchronize");
  }
}

// The checked time over the plain one, per kernel.
class RatioReporter : public vorn::bench::TimedRuns {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, plain] : seconds_) {
      const std::size_t at = name.find("/plain");
      if (at == std::string::npos) continue;
      const std::string checked = name.substr(0, at) + "/checked" + name.substr(at + 6);
      if (auto found = seconds_.find(checked); found != seconds_.end())
        std::printf("checked / plain, %s: %.2f\n", name.substr(0, at).c_str(), found->second / plain);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static Device* d = nullptr;
  static float a = 0.5f;
  static unsigned long long floats = kFloats, bytes = kBytes;
  static int n = kSgemmN;
  // The parameters point into the session, made at the first run.
  auto launches = [] {
    d = &Device::get();
    return std::vector<std::pair<std::string, Launch>>{
        {"reduction", {"reduce_grid_stride", 1024, 1, 256, {&d->x, &d->total, &floats}}},
        {"axpy", {"axpy", 1024, 1, 256, {&a, &d->x, &d->y, &floats}}},
        {"histogram", {"histogram256", 1024, 1, 256, {&d->bytes, &d->bins, &bytes}}},
        {"sgemm_512", {"sgemm", kSgemmN / 128, kSgemmN / 128, 256, {&d->a, &d->b, &d->c, &n}}},
    };
  }();
  for (const auto& [name, launch] : launches)
    for (bool checked : {false, true})
      benchmark::RegisterBenchmark((name + (checked ? "/checked" : "/plain")).c_str(),
                                   [checked, launch = launch](benchmark::State& state) { run(state, checked, launch); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
