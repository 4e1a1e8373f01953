// Per-launch cost of an empty kernel on the software GPU, three ways:
//   raw        cuLaunchKernel called through the driver's own symbol;
//   unmetered  LaunchArgs::launch on the legacy stream (bind, launch);
//   metered    LaunchArgs::launch on a metered stream, finalize step included.
// Launches are issued in batches of kBatch; the stream is drained between
// batches outside the timed section, so the unmetered figures are the
// host-side cost of issuing a launch. A metered launch waits for its verdict, so its figure
// includes both kernels running. The ratios to the raw call close the run.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/launch/launch_args.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "softgpu/control.h"

namespace {

using namespace vorn;
using namespace vorn::gpu;

constexpr int kBatch = 64;
const LaunchConfig kOneThread{{1, 1, 1}, {1, 1, 1}, 0};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "gpu_launch_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Setup {
  Shared<CudaContext> context;
  Shared<CudaModule> module;
  std::optional<CudaFunction> empty;
  decltype(&sys::cuLaunchKernel) raw_launch = nullptr;
};

Setup& setup() {
  static Setup s = [] {
    // As the host does: load the software GPU by path before any GPU call;
    // the layer's search then finds it by its soname.
    if (dlopen(VORN_SOFTGPU_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) give_up(dlerror());
    Setup made;
    auto context = CudaContext::create(0);
    if (!context.ok()) give_up(context.error().to_string());
    made.context = std::move(context).value();
    if (!softgpu::control::available()) give_up("the driver loaded is not the software GPU");
    auto module = made.context->load_module(Ptx::from_file(VORN_BENCH_KERNELS));
    if (!module.ok()) give_up(module.error().to_string());
    made.module = std::move(module).value();
    auto empty = made.module->load_function("empty_kernel");
    if (!empty.ok()) give_up(empty.error().to_string());
    made.empty.emplace(std::move(empty).value());
    void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    made.raw_launch = reinterpret_cast<decltype(&sys::cuLaunchKernel)>(dlsym(driver, "cuLaunchKernel"));
    if (made.raw_launch == nullptr) give_up("no cuLaunchKernel in the loaded driver");
    return made;
  }();
  return s;
}

// One iteration is a batch of kBatch launches; the time of the batch alone is
// reported, without draining the stream afterwards.
template <class Launch>
void time_batches(benchmark::State& state, CudaStream& stream, Launch&& launch) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!launch()) {
        state.SkipWithError("a launch failed");
        return;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    if (!stream.synchronize().ok()) {
      state.SkipWithError("the stream failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void raw(benchmark::State& state) {
  Setup& s = setup();
  auto stream = s.context->default_stream();
  const CUfunction kernel = s.empty->handle;
  time_batches(state, *stream, [&] {
    return s.raw_launch(kernel, 1, 1, 1, 1, 1, 1, 0, stream->handle, nullptr, nullptr) == CUDA_SUCCESS;
  });
}

void unmetered(benchmark::State& state) {
  Setup& s = setup();
  auto stream = s.context->default_stream();
  time_batches(state, *stream, [&] { return stream->launch_builder(*s.empty).launch(kOneThread).ok(); });
}

void metered(benchmark::State& state) {
  Setup& s = setup();
  auto stream = s.context->fuel_check_stream();
  time_batches(state, *stream, [&] { return stream->launch_builder(*s.empty).launch(kOneThread).ok(); });
}

BENCHMARK(raw)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(unmetered)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(metered)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The console report, then each way's median time per launch over the raw
// call's: the median aggregate when repetitions ran, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const double batch_seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      Figure& figure = per_launch_ns_[run.run_name.function_name];
      if (median || !figure.from_median) figure = Figure{batch_seconds * 1e9 / kBatch, median};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double raw = per_launch_ns_["raw"].ns;
    if (raw <= 0) return;
    for (const char* way : {"unmetered", "metered"}) {
      const double t = per_launch_ns_[way].ns;
      if (t > 0) std::printf("%-10s / raw = %.3f  (%.1f ns / %.1f ns per launch)\n", way, t / raw, t, raw);
    }
  }

 private:
  struct Figure {
    double ns = 0;
    bool from_median = false;
  };
  std::map<std::string, Figure> per_launch_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
