// Kernel time on the software GPU with and without device metering: the
// host's module built metered (as the build makes it) and unmetered, the
// same launches on each in alternation, best of the repetitions. Prints per
// workload the two times, their ratio and the device fuel the metered run
// charged:
//   generate   the instance of 100 queries (generate_clusters, generate_vectors,
//              with the buffers' allocation and zero-fill)
//   clusters   generate_clusters alone, into buffers made once
//   vectors    generate_vectors alone, into buffers made once
//   evaluate   the average distance of a solution (evaluate_total_distance)
//   baseline   the exact search (exact_nearest)
//   example    the example solver's kernel over the whole database (example_nearest)
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/instance_shape.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/launch/launch_args.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "host/baseline/baseline.h"

namespace {

using namespace vorn;
using namespace vorn::vector_search;

// Repetitions per workload and per module, so each workload runs 102 times in all.
constexpr int kRepetitions = 51;
constexpr std::uint32_t kQueries = 100;

[[noreturn]] void give_up(const char* what, std::string_view why) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(why.size()), why.data());
  std::exit(1);
}

// Unwraps results whose error offers message(); must_gpu() does the same for driver results, whose
// error offers to_string(). Both end the program on failure, so no workload is timed after a
// failed step.
template <class T>
T must(Outcome<T> outcome, const char* what) {
  if (!outcome.ok()) give_up(what, outcome.error().message());
  return std::move(outcome).value();
}

// Reads the module's running fuel counter from device memory. A module without that global gives
// 0, so for it the difference between two readings is 0 as well. The caller subtracts a reading
// taken before the work to get the fuel of one run.
std::uint64_t fuel_total(gpu::CudaModule& module) {
  CUdeviceptr address = 0;
  std::size_t bytes = 0;
  if (gpu::sys::cuModuleGetGlobal_v2(&address, &bytes, module.handle(), "device_fuel_total") != CUDA_SUCCESS) return 0;
  std::uint64_t value = 0;
  gpu::sys::cuMemcpyDtoH_v2(&value, address, sizeof value);
  return value;
}

// The example solver's launch (examples/example_solver.cpp) over the whole database.
void example_nearest(const Challenge& challenge, gpu::CudaModule& module, gpu::CudaStream& stream) {
  auto kernel = module.load_function("example_nearest");
  if (!kernel.ok()) give_up("example_nearest", kernel.error().to_string());
  // One 64-bit slot per query, preset to all ones, so a slot the kernel did not write cannot pass
  // for index 0.
  const std::vector<std::uint64_t> unset(challenge.num_queries, ~std::uint64_t(0));
  auto nearest = stream.memcpy_stod(unset);
  if (!nearest.ok()) give_up("example_nearest", nearest.error().to_string());
  const std::uint32_t scan_limit = challenge.database_size;
  gpu::LaunchArgs launch = stream.launch_builder(*kernel);
  // Arguments are bound by position, so this order has to match the kernel's parameter list.
  launch.arg(challenge.vector_dims)
      .arg(challenge.database_size)
      .arg(challenge.num_queries)
      .arg(scan_limit)
      .arg(challenge.query_vectors)
      .arg(challenge.database_vectors)
      .arg_mut(*nearest);
  // Both divisions round up, so a partial group of queries or vectors still gets a block. 100
  // queries give (100 + 255) / 256 = 1 and 10,000 database vectors give (10,000 + 2047) / 2048 =
  // 5, so the grid is 1 by 5 blocks of 256 threads.
  const gpu::LaunchConfig shape{
      {(challenge.num_queries + 255) / 256, (challenge.database_size + 2047) / 2048, 1}, {256, 1, 1}, 0};
  if (auto done = launch.launch(shape); !done.ok()) give_up("example_nearest", done.error().to_string());
  // A launch may return before its kernel has finished. Waiting here puts the kernel's work inside
  // the caller's timed section and keeps the result buffer alive until the kernel is done with it.
  if (auto done = stream.synchronize(); !done.ok()) give_up("example_nearest", done.error().to_string());
}

template <class T, class E>
T must_gpu(Result<T, E> result, const char* what) {
  if (!result.ok()) give_up(what, result.error().to_string());
  return std::move(result).value();
}

// The launches of generate_instance, kernel by kernel, into buffers made
// once: the kernels' time without the allocation and zero-fill.
class GenerationKernels {
 public:
  // The buffers are sized from shape_, which is initialized first because it is declared first;
  // moving that member down would size them from an unset shape. The body then runs clusters()
  // once, since the cumulative table can be computed only from the weights that kernel writes.
  GenerationKernels(const Seed& seed, gpu::CudaStream& stream, gpu::CudaModule& module)
      : shape_(instance_shape(kQueries, seed)),
        seed_(must_gpu(stream.memcpy_stod(std::span<const std::uint8_t>(seed.data(), seed.size())), "seed")),
        centers_(must_gpu(stream.alloc_zeros<float>(shape_.cluster_table_len()), "centres")),
        scales_(must_gpu(stream.alloc_zeros<float>(shape_.cluster_table_len()), "scales")),
        weights_(must_gpu(stream.alloc_zeros<float>(shape_.num_clusters), "weights")),
        database_(must_gpu(stream.alloc_zeros<float>(shape_.database_len()), "database")),
        queries_(must_gpu(stream.alloc_zeros<float>(shape_.query_len()), "queries")) {
    clusters(stream, module);
    const std::vector<float> weights = must_gpu(stream.memcpy_dtov(weights_), "weights");
    // Computed on the host and uploaded once. Later calls of clusters() write weights_ again but
    // leave this table as it is, so vectors() does not pay for the copy back and the summation.
    cdf_ = must_gpu(stream.memcpy_stod(cumulative_table(weights)), "cdf");
  }

  // Each call looks the kernel up in the module it is given, so both modules can work on the same
  // buffers. The lookup and the binding of arguments are part of the measured time.
  void clusters(gpu::CudaStream& stream, gpu::CudaModule& module) {
    gpu::CudaFunction kernel = must_gpu(module.load_function("generate_clusters"), "generate_clusters");
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg(seed_)
        .arg(kCenterSpread)
        .arg(shape_.vector_dims)
        .arg(kBaseScale)
        .arg(kScaleJitter)
        .arg(shape_.num_clusters)
        .arg_mut(centers_)
        .arg_mut(scales_)
        .arg_mut(weights_);
    run(stream, launch, shape_.cluster_grid(), "generate_clusters");
  }

  // Reads the centres, scales and cumulative table that the constructor prepared, so it can be
  // called in any order with later calls of clusters().
  void vectors(gpu::CudaStream& stream, gpu::CudaModule& module) {
    gpu::CudaFunction kernel = must_gpu(module.load_function("generate_vectors"), "generate_vectors");
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg(seed_)
        .arg(shape_.database_size)
        .arg(shape_.num_queries)
        .arg(shape_.vector_dims)
        .arg(shape_.num_clusters)
        .arg(*cdf_)
        .arg(centers_)
        .arg(scales_)
        .arg_mut(database_)
        .arg_mut(queries_);
    run(stream, launch, shape_.vector_grid(), "generate_vectors");
  }

 private:
  // Waits for the kernel before returning, so the time seen by the caller covers its execution and
  // the next launch finds the buffers complete.
  static void run(gpu::CudaStream& stream, gpu::LaunchArgs& launch, std::uint32_t blocks, const char* what) {
    if (auto done = launch.launch({{blocks, 1, 1}, {kThreadsPerBlock, 1, 1}, 0}); !done.ok())
      give_up(what, done.error().to_string());
    if (auto done = stream.synchronize(); !done.ok()) give_up(what, done.error().to_string());
  }

  InstanceShape shape_;
  gpu::CudaSlice<std::uint8_t> seed_;
  gpu::CudaSlice<float> centers_, scales_, weights_, database_, queries_;
  // Optional because it cannot be filled in the initializer list: clusters() has to run first.
  std::optional<gpu::CudaSlice<float>> cdf_;
};

// One build of the kernels with its results for the current workload: best is the shortest time in
// seconds, fuel the amount charged in the latest repetition.
struct Side {
  Shared<gpu::CudaModule> module;
  double best = 1e30;
  std::uint64_t fuel = 0;
};

}  // namespace

int main() {
  // The library has to be loaded before the first driver call, because creating the context makes
  // the driver layer search for a driver.
  if (!dlopen(VORN_SOFTGPU_LIBRARY, RTLD_NOW | RTLD_GLOBAL)) give_up("software GPU", dlerror());
  auto context = gpu::CudaContext::create(0);
  if (!context.ok()) give_up("context", context.error().to_string());
  auto opened = (*context)->new_stream();  // unmetered: kernel time alone, no finalize step
  if (!opened.ok()) give_up("stream", opened.error().to_string());
  Shared<gpu::CudaStream> stream = std::move(opened).value();
  auto load = [&](const char* path) {
    auto module = (*context)->load_module(gpu::Ptx::from_file(path));
    if (!module.ok()) give_up(path, module.error().to_string());
    return std::move(module).value();
  };
  // The order matters: the printed columns and the ratio take index 0 as unmetered and index 1 as
  // metered.
  Side sides[2] = {{load(VORN_UNMETERED_KERNELS)}, {load(VORN_METERED_KERNELS)}};

  Seed seed{};
  seed[0] = 7;
  const Track track{kQueries};
  // The instance and its solution are made once, on the unmetered module, and serve as input to
  // both sides, so the two times are for the same work.
  const Challenge challenge = must(generate_instance(seed, track, sides[0].module, stream), "instance");
  const Solution solution = must(host::compute_exact_baseline(challenge, sides[0].module, stream), "baseline");

  GenerationKernels generation(seed, *stream, *sides[0].module);

  using Work = std::function<void(Shared<gpu::CudaModule>&)>;
  // The functions capture the locals above by reference and differ between sides only in the
  // module passed in. "generate" builds and drops a whole instance per call, so its time includes
  // allocation and release; "clusters" and "vectors" reuse the buffers held by generation.
  const std::vector<std::pair<const char*, Work>> workloads = {
      {"generate",
       [&](Shared<gpu::CudaModule>& module) { must(generate_instance(seed, track, module, stream), "generate"); }},
      {"clusters", [&](Shared<gpu::CudaModule>& module) { generation.clusters(*stream, *module); }},
      {"vectors", [&](Shared<gpu::CudaModule>& module) { generation.vectors(*stream, *module); }},
      {"evaluate",
       [&](Shared<gpu::CudaModule>& module) {
         must(evaluate_average_distance(challenge, solution, module, stream), "evaluate");
       }},
      {"baseline",
       [&](Shared<gpu::CudaModule>& module) {
         must(host::compute_exact_baseline(challenge, module, stream), "baseline");
       }},
      {"example", [&](Shared<gpu::CudaModule>& module) { example_nearest(challenge, *module, *stream); }},
  };
  std::printf("%-10s %14s %14s %7s %16s\n", "workload", "unmetered ms", "metered ms", "ratio", "device fuel");
  for (const auto& [name, work] : workloads) {
    // The sides are shared by all workloads. Without this reset, a quick workload's best time
    // would stand for a slower one after it.
    for (Side& side : sides) side.best = 1e30;
    for (int repetition = 0; repetition < kRepetitions; ++repetition)
      for (Side& side : sides) {
        // Both fuel readings lie outside the clock readings, so the copies from the device are not
        // timed.
        const std::uint64_t before = fuel_total(*side.module);
        const auto start = std::chrono::steady_clock::now();
        work(side.module);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        side.best = std::min(side.best, seconds);
        side.fuel = fuel_total(*side.module) - before;
      }
    // A ratio above 1 is the cost of metering: 2.0 ms unmetered and 2.5 ms metered print 1.250.
    // Times are kept in seconds and scaled to milliseconds here.
    std::printf("%-10s %14.3f %14.3f %7.3f %16llu\n", name, sides[0].best * 1e3, sides[1].best * 1e3,
                sides[1].best / sides[0].best, static_cast<unsigned long long>(sides[1].fuel));
  }
  return 0;
}
