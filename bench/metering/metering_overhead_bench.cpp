// Times each workload built unmetered, metered, metered without the bound on
// uncommitted fuel and with clang's profile instrumentation, each build in a library loaded with dlopen like the
// plug-in. With --once <library> <workload> it runs one workload once (for
// callgrind).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_input.h"
#include "workloads.h"

namespace {

using Workload = uint64_t (*)(int, const char *, size_t);

// Each build exports the same function name, so the symbol is looked up through its own library
// handle and RTLD_LOCAL keeps the builds apart. The library is never closed, which keeps the
// returned pointer valid. A build without the budget variable is left as it is; otherwise every
// call refills it to 2^62.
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
  if (auto *budget = static_cast<int64_t *>(dlsym(library, "__fuel_remaining"))) *budget = int64_t{1} << 62;
  return workload;
}

// Built once, on the first call, and then shared, so all builds and workloads read the same text
// of at least 1,048,576 bytes.
const std::string &input() {
  static const std::string kText = make_hyperparameter_text(1 << 20);
  return kText;
}

void run_workload(benchmark::State &state, const char *path, BenchWorkload which) {
  // Loaded ahead of the loop, so that dlopen and the symbol lookups are not timed.
  Workload workload = load_workload(path);
  for (auto _ : state) benchmark::DoNotOptimize(workload(static_cast<int>(which), input().data(), input().size()));
}

void register_benchmarks() {
  const std::pair<const char *, const char *> builds[] = {
      {"unmetered", METERING_BENCH_UNMETERED},
      {"metered", METERING_BENCH_METERED},
      {"unbounded", METERING_BENCH_UNBOUNDED},
      {"profile_instr", METERING_BENCH_PROFILED},
  };
  for (const auto &[which, name] : kBenchWorkloads)
    for (const auto &[build, path] : builds)
      benchmark::RegisterBenchmark((std::string(name) + "/" + build).c_str(), run_workload, path, which)
          ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
  // Handled before the benchmark library starts, so a profile of this mode holds no benchmark
  // loop. An unknown workload name is reported without loading the library.
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    for (const auto &[which, name] : kBenchWorkloads)
      if (name == argv[3]) {
        const std::string &text = input();
        Workload workload = load_workload(argv[2]);
        std::printf("%llu\n",
                    static_cast<unsigned long long>(workload(static_cast<int>(which), text.data(), text.size())));
        return 0;
      }
    std::fprintf(stderr, "unknown workload %s\n", argv[3]);
    return 1;
  }
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
