// Per-launch cost of an empty kernel on the software GPU, four ways:
//   raw        cuLaunchKernel called through the driver's own symbol;
//   table      the layer's cuLaunchKernel wrapper (readiness test, table call);
//   unmetered  LaunchArgs::launch on the legacy stream (bind, launch);
//   metered    LaunchArgs::launch on a metered stream, finalize step included.
// Each iteration times one batch of kBatch launches of every way in turn, so
// that a loaded machine's drift falls on all ways alike and the ratios to the
// raw call (counters `<way>/raw`) compare like with like. Times are the
// launching thread's CPU time, which preemptions do not inflate; the stream
// is drained after each batch, outside the timed section, so for the
// unmetered ways the figure is the cost of issuing a launch. A metered launch
// waits for its verdict, so its figure also holds both kernels' work; the
// wall time per launch of each way is the counter `<way>_wall_ns`.
// Before timing, one metered launch runs with the driver's call trace on:
// its driver calls, by function, go to standard error, and their number is
// the counter `metered_calls`.
#include <dlfcn.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

struct Way {
  const char* name;
  Shared<CudaStream> stream;
  std::function<bool()> launch;
  double cpu_seconds = 0;
  double wall_seconds = 0;
};

// Times one batch of `way`'s launches, then drains its stream untimed.
bool run_batch(Way& way) {
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < kBatch; ++i) {
    if (!way.launch()) return false;
  }
  way.cpu_seconds += thread_cpu_seconds() - cpu_start;
  way.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return way.stream->synchronize().ok();
}

// The driver calls of one metered launch (after a warm-up launch).
std::size_t trace_metered_launch(CudaStream& metered, const CudaFunction& kernel) {
  if (!metered.launch_builder(kernel).launch(kOneThread).ok()) give_up("a metered launch failed");
  softgpu::control::clear_trace();
  softgpu::control::set_tracing(true);
  const bool launched = metered.launch_builder(kernel).launch(kOneThread).ok();
  softgpu::control::set_tracing(false);
  if (!launched) give_up("a metered launch failed");
  const std::vector<std::string> calls = softgpu::control::trace();
  std::map<std::string, int> by_function;
  for (const std::string& call : calls) ++by_function[call];
  std::fprintf(stderr, "driver calls of one metered launch: %zu\n", calls.size());
  for (const auto& [function, count] : by_function) std::fprintf(stderr, "  %3d %s\n", count, function.c_str());
  return calls.size();
}

void launch_ways(benchmark::State& state) {
  Setup& s = setup();
  const CUfunction kernel = s.empty->handle();
  auto legacy = s.context->default_stream();
  auto metered = s.context->fuel_check_stream();
  std::array<Way, 4> ways = {
      Way{"raw", legacy,
          [&] { return s.raw_launch(kernel, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr) == CUDA_SUCCESS; }},
      Way{"table", legacy,
          [&] { return sys::cuLaunchKernel(kernel, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr) == CUDA_SUCCESS; }},
      Way{"unmetered", legacy, [&] { return legacy->launch_builder(*s.empty).launch(kOneThread).ok(); }},
      Way{"metered", metered, [&] { return metered->launch_builder(*s.empty).launch(kOneThread).ok(); }}};
  static const std::size_t metered_calls = trace_metered_launch(*metered, *s.empty);
  std::size_t first = 0;
  for (auto _ : state) {
    // A rotating order, so no way always follows the same one.
    for (std::size_t i = 0; i < ways.size(); ++i) {
      Way& way = ways[(first + i) % ways.size()];
      if (!run_batch(way)) {
        state.SkipWithError((std::string("a launch failed: ") + way.name).c_str());
        return;
      }
    }
    first = (first + 1) % ways.size();
  }
  const double launches = static_cast<double>(state.iterations()) * kBatch;
  const double raw_cpu = ways[0].cpu_seconds;
  state.counters["metered_calls"] = static_cast<double>(metered_calls);
  for (const Way& way : ways) {
    state.counters[std::string(way.name) + "_ns"] = way.cpu_seconds * 1e9 / launches;
    state.counters[std::string(way.name) + "_wall_ns"] = way.wall_seconds * 1e9 / launches;
    if (&way != &ways[0]) state.counters[std::string(way.name) + "/raw"] = way.cpu_seconds / raw_cpu;
  }
}

BENCHMARK(launch_ways)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
