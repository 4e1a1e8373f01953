// Per-launch cost of an empty kernel on the software GPU, four ways:
//   raw        cuLaunchKernel called through the driver's own symbol;
//   table      the layer's cuLaunchKernel wrapper (readiness test, table call);
//   unmetered  LaunchArgs::launch on the legacy stream (bind, launch);
//   metered    LaunchArgs::launch on a metered stream, finalize step included.
// Launches are issued in batches of kBatch; the stream is drained between
// batches outside the timed section. The reported time is the launching
// thread's CPU time, which a loaded machine's preemptions do not inflate: for
// the unmetered ways it is the cost of issuing a launch. The wall time per
// launch is the counter `wall`; a metered launch waits for its verdict, so its
// wall time includes both kernels running. The ratios to the raw call close
// the run.
#include <dlfcn.h>

#include <time.h>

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

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One iteration is a batch of kBatch launches; only the batch is measured,
// not the draining of the stream after it.
template <class Launch>
void time_batches(benchmark::State& state, CudaStream& stream, Launch&& launch) {
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int i = 0; i < kBatch; ++i) {
      if (!launch()) {
        state.SkipWithError("a launch failed");
        return;
      }
    }
    state.SetIterationTime(thread_cpu_seconds() - cpu_start);
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!stream.synchronize().ok()) {
      state.SkipWithError("the stream failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["wall"] = benchmark::Counter(wall_seconds / kBatch, benchmark::Counter::kAvgIterations);
}

void raw(benchmark::State& state) {
  Setup& s = setup();
  auto stream = s.context->default_stream();
  const CUfunction kernel = s.empty->handle;
  time_batches(state, *stream, [&] {
    return s.raw_launch(kernel, 1, 1, 1, 1, 1, 1, 0, stream->handle, nullptr, nullptr) == CUDA_SUCCESS;
  });
}

void table(benchmark::State& state) {
  Setup& s = setup();
  auto stream = s.context->default_stream();
  const CUfunction kernel = s.empty->handle;
  time_batches(state, *stream, [&] {
    return sys::cuLaunchKernel(kernel, 1, 1, 1, 1, 1, 1, 0, stream->handle, nullptr, nullptr) == CUDA_SUCCESS;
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
BENCHMARK(table)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(unmetered)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(metered)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The console report, then each way's time per launch over the raw call's,
// in CPU and in wall time: from the median aggregate when repetitions ran,
// else from the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Figure& figure = figures_[run.run_name.function_name];
      if (!median && figure.from_median) continue;
      const double batch_seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const auto wall = run.counters.find("wall");
      figure = Figure{batch_seconds * 1e9 / kBatch, wall == run.counters.end() ? 0 : wall->second.value * 1e9, median};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const Figure raw = figures_["raw"];
    if (raw.cpu_ns <= 0 || raw.wall_ns <= 0) return;
    std::printf("per launch       cpu ns  wall ns  cpu / raw  wall / raw\n");
    for (const char* way : {"raw", "table", "unmetered", "metered"}) {
      const Figure f = figures_[way];
      if (f.cpu_ns <= 0) continue;
      std::printf("%-12s %10.1f %8.1f %10.3f %11.3f\n", way, f.cpu_ns, f.wall_ns, f.cpu_ns / raw.cpu_ns,
                  f.wall_ns / raw.wall_ns);
    }
  }

 private:
  struct Figure {
    double cpu_ns = 0;
    double wall_ns = 0;
    bool from_median = false;
  };
  std::map<std::string, Figure> figures_;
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
