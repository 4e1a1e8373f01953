// Generation of a 1000-query instance on the software GPU, and a plain
// multi-threaded memset of the same bytes, each on 1, 6 and all CPU threads.
// Counter "components_per_s_per_core": vector components written per second
// and per thread used.
#include <dlfcn.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "challenges/vector_search/generate_instance.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "softgpu/control.h"

namespace {

using namespace vorn;
using namespace vorn::vector_search;

constexpr std::uint32_t kNumQueries = 1000;
// Database and query components of the instance: 25,000,000 + 250,000.
constexpr std::size_t kComponents = std::size_t(kNumQueries) * 100 * 250 + std::size_t(kNumQueries) * 250;
constexpr std::size_t kBytes = kComponents * sizeof(float);

[[noreturn]] void give_up(const char* what, std::string_view why) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(why.size()), why.data());
  std::exit(1);
}

unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Gpu {
  Shared<gpu::CudaContext> context;
  Shared<gpu::CudaStream> stream;
  Shared<gpu::CudaModule> module;
};

Gpu& software_gpu() {
  static Gpu* gpu = [] {
    // Loaded by path first; the layer's search then finds it by its soname.
    if (!dlopen(VORN_SOFTGPU_LIBRARY, RTLD_NOW | RTLD_GLOBAL)) give_up("software GPU", dlerror());
    auto context = gpu::CudaContext::create(0);
    if (!context.ok()) give_up("context", context.error().to_string());
    auto stream = (*context)->new_stream();
    if (!stream.ok()) give_up("stream", stream.error().to_string());
    auto module = (*context)->load_module(gpu::Ptx::from_file(VORN_CHALLENGE_KERNELS));
    if (!module.ok()) give_up("module", module.error().to_string());
    return new Gpu{std::move(context).value(), std::move(stream).value(), std::move(module).value()};
  }();
  return *gpu;
}

void report(benchmark::State& state, unsigned threads) {
  state.counters["threads"] = threads;
  state.counters["components_per_s_per_core"] =
      benchmark::Counter(double(kComponents) * double(state.iterations()) / threads, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(std::int64_t(kBytes) * state.iterations());
}

void generation(benchmark::State& state, unsigned threads) {
  Gpu& gpu = software_gpu();
  softgpu::control::set_threads(threads);
  Seed seed{};
  for (auto _ : state) {
    seed[0]++;
    auto challenge = generate_instance(seed, Track{kNumQueries}, gpu.module, gpu.stream);
    if (!challenge.ok()) give_up("generate_instance", challenge.error().message());
    benchmark::DoNotOptimize(challenge->database_vectors.device_ptr());
  }
  report(state, threads);
}

// The bandwidth limit: every thread sets its share of one buffer that is
// already mapped, as a warm device buffer would be. The threads are started
// once and meet at a barrier per round, so no round pays for thread creation.
void memset_reference(benchmark::State& state, unsigned threads) {
  std::unique_ptr<char[]> buffer(new char[kBytes]);
  std::memset(buffer.get(), 1, kBytes);
  const std::size_t share = (kBytes + threads - 1) / threads;
  auto set_share = [&](unsigned t) {
    const std::size_t begin = std::min(kBytes, t * share), end = std::min(kBytes, begin + share);
    std::memset(buffer.get() + begin, 0, end - begin);
    benchmark::DoNotOptimize(buffer.get());  // the bytes are not dead: keep the set
    benchmark::ClobberMemory();
  };
  std::barrier start(threads), finish(threads);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t)
    helpers.emplace_back([&, t] {
      for (;;) {
        start.arrive_and_wait();
        if (stop.load()) return;
        set_share(t);
        finish.arrive_and_wait();
      }
    });
  for (auto _ : state) {
    start.arrive_and_wait();
    set_share(0);
    finish.arrive_and_wait();
  }
  stop.store(true);
  start.arrive_and_wait();
  helpers.clear();
  report(state, threads);
}

void register_all() {
  std::vector<unsigned> counts{1u};
  if (all_cores() > 6) counts.push_back(6u);
  if (all_cores() > 1) counts.push_back(all_cores());
  for (unsigned threads : counts) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(("generation" + suffix).c_str(), generation, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("memset" + suffix).c_str(), memset_reference, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
