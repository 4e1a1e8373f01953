// The exact baseline's brute-force search on the software GPU, on 1, 2, 4, ...
// cores and on all of them. Reported per run: distance computations (query, database
// vector pairs) per second and the GFLOP/s a dense product of every pair would need
// for that (two operations per pair and component), in total and per core;
// microkernel_bench gives the core's peak and the multiply-add kernel's share of it.
//
// Flags of its own, before Google Benchmark's:
//   --queries=N             instance size (default 1000, so 100,000 database vectors)
//   --cores=N               only this core count (default 1, 2, 4, ... and all cores)
//   --write-instance=DIR    also write DIR/queries.f32, DIR/database.f32
//                           (row-major float32) and DIR/nearest.u64 (the
//                           baseline's answer), for exact_search_vs_peers.py
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "challenges/vector_search/generate_instance.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "host/baseline/baseline.h"
#include "softgpu/control.h"

namespace {

using namespace vorn;

struct Setup {
  Shared<gpu::CudaContext> context;
  Shared<gpu::CudaStream> stream;
  Shared<gpu::CudaModule> module;
  // Empty until setup() has generated the instance; search() dereferences it without a test, so
  // setup() has to come first.
  std::optional<vector_search::Challenge> challenge;
};

std::uint32_t g_queries = 1000;
unsigned g_cores = 0;  // 0: the whole scaling curve
Setup* g_setup = nullptr;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "exact_search_bench: %s\n", message.c_str());
  std::exit(1);
}

template <class T>
T check(gpu::DriverResult<T> result, const char* what) {
  if (!result.ok()) die(std::string(what) + ": " + result.error().to_string());
  return std::move(result).value();
}

// Builds everything on the first call and returns the same object afterwards. The pointer is set
// before the fields are filled, which works because a failing step exits the process; a step that
// returned early would leave later callers a half-built Setup.
Setup& setup() {
  if (g_setup != nullptr) return *g_setup;
  g_setup = new Setup;  // lives to the end of the process, like the host's objects
  g_setup->context = check(gpu::CudaContext::create(0), "context");
  // Comes after the context is created, when a driver has been loaded, and stops a run whose
  // figures would be for some other device.
  if (!softgpu::control::available()) die("the driver loaded is not the software GPU");
  g_setup->stream = check(g_setup->context->new_stream(), "stream");
  g_setup->module = check(g_setup->context->load_module(gpu::Ptx::from_file(VORN_HOST_KERNELS)), "module");
  vector_search::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(i * 37 + 11);
  auto generated =
      vector_search::generate_instance(seed, vector_search::Track{g_queries}, g_setup->module, g_setup->stream);
  if (!generated.ok()) die("generate_instance: " + std::string(generated.error().message()));
  g_setup->challenge.emplace(std::move(generated).value());
  return *g_setup;
}

vector_search::Solution search(Setup& s) {
  auto solution = host::compute_exact_baseline(*s.challenge, s.module, s.stream);
  if (!solution.ok()) die("compute_exact_baseline: " + std::string(solution.error().message()));
  return std::move(solution).value();
}

void exact_baseline(benchmark::State& state) {
  Setup& s = setup();
  const unsigned cores = unsigned(state.range(0));
  softgpu::control::set_threads(cores);
  for (auto _ : state) benchmark::DoNotOptimize(search(s).indexes.data());
  const double pairs = double(s.challenge->num_queries) * double(s.challenge->database_size);
  state.counters["distances_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["distances_per_s_per_core"] =
      benchmark::Counter(pairs / cores, benchmark::Counter::kIsIterationInvariantRate);
  // The work of a dense product of every pair (two operations per pair and
  // component) over the time: the scan skips two thirds of the components of most
  // pairs, so this can pass the core's peak.
  const double flops = 2.0 * pairs * s.challenge->vector_dims;
  state.counters["dense_gflops"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["dense_gflops_per_core"] =
      benchmark::Counter(flops / 1e9 / cores, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cores"] = cores;
  state.counters["queries"] = s.challenge->num_queries;
  state.counters["database"] = s.challenge->database_size;
}

// hardware_concurrency() returns 0 when the count is unknown.
unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

template <class T>
void write_file(const std::string& path, const std::vector<T>& values) {
  // The folder must exist already, as the stream does not create it; a failed open is caught by
  // the test after the write.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
  if (!out) die("cannot write " + path);
}

void write_instance(const std::string& folder) {
  Setup& s = setup();
  softgpu::control::set_threads(all_cores());
  write_file(folder + "/queries.f32", check(s.stream->memcpy_dtov(s.challenge->query_vectors), "copy queries"));
  write_file(folder + "/database.f32", check(s.stream->memcpy_dtov(s.challenge->database_vectors), "copy database"));
  write_file(folder + "/nearest.u64", search(s).indexes);
}

// Takes this program's own flags out of argv.
std::optional<std::string> take_flags(int& argc, char** argv) {
  std::optional<std::string> instance_folder;
  // Kept arguments are packed to the front in place, after the program name. kept never exceeds i,
  // so no unread argument is overwritten.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--queries=", 0) == 0) {
      const unsigned long value = std::strtoul(arg.c_str() + 10, nullptr, 10);
      // At 100 database vectors per query and 250 components each, 171,798 queries make
      // 4,294,950,000 components, which fits in 32 bits; one more query would not. Text that is
      // not a number parses as 0 and is refused too.
      if (value == 0 || value > 171'798) die("--queries must be from 1 to 171798");
      g_queries = std::uint32_t(value);
    } else if (arg.rfind("--cores=", 0) == 0) {
      g_cores = unsigned(std::strtoul(arg.c_str() + 8, nullptr, 10));
      if (g_cores == 0) die("--cores must be at least 1");
    } else if (arg.rfind("--write-instance=", 0) == 0) {
      instance_folder = arg.substr(17);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return instance_folder;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to precede the library's own parsing, whose check for unrecognized arguments would end the
  // program on these flags. It also sets g_queries before setup() reads it.
  const std::optional<std::string> instance_folder = take_flags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (instance_folder) write_instance(*instance_folder);
  // 1, 2, 4, ... cores and all of them: the scaling curve of the search.
  auto* search_bench = benchmark::RegisterBenchmark("exact_baseline", exact_baseline);
  if (g_cores != 0) {
    search_bench->Arg(g_cores);
  } else {
    // Strictly below the full count, which is added once afterwards: 12 cores give 1, 2, 4, 8, 12,
    // and 8 cores give 1, 2, 4, 8.
    for (unsigned cores = 1; cores < all_cores(); cores *= 2) search_bench->Arg(cores);
    search_bench->Arg(all_cores());
  }
  search_bench->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
