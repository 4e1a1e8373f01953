// Times the same workload built unmetered, metered and with clang's profile
// instrumentation, each in a library loaded with dlopen like the plug-in.
// With --once <library> it runs the workload once (for callgrind).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_input.h"

namespace {

using Workload = uint64_t (*)(const char *, size_t);

Workload load_workload(const char *path) {
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::exit(1);
  }
  auto workload = reinterpret_cast<Workload>(dlsym(library, "metering_bench_workload"));
  if (!workload) {
    std::fprintf(stderr, "%s has no metering_bench_workload\n", path);
    std::exit(1);
  }
  // The metered build draws on the plug-in's budget; give it plenty.
  if (auto *budget = static_cast<int64_t *>(dlsym(library, "__fuel_remaining")))
    *budget = int64_t{1} << 62;
  return workload;
}

const std::string &input() {
  static const std::string text = make_hyperparameter_text(1 << 20);
  return text;
}

void run_workload(benchmark::State &state, const char *path) {
  Workload workload = load_workload(path);
  for (auto _ : state)
    benchmark::DoNotOptimize(workload(input().data(), input().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input().size()));
}

BENCHMARK_CAPTURE(run_workload, unmetered, METERING_BENCH_UNMETERED)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_workload, metered, METERING_BENCH_METERED)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_workload, profile_instr, METERING_BENCH_PROFILED)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    const std::string &text = input();
    Workload workload = load_workload(argv[2]);
    std::printf("%llu\n", static_cast<unsigned long long>(workload(text.data(), text.size())));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
