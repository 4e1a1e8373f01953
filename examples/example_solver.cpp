#include "example_solver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"
#include "gpu/driver/result/driver_outcome.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::examples::example_solver {
namespace {

using vector_search::Challenge;
using vector_search::Solution;

// The kernel's launch shape (example_nearest.cu): blocks of
// 256 threads, each a slice of up to 256 queries and 2048 scanned vectors;
// blocks of one query slice merge their answers on the GPU.
constexpr std::uint32_t kThreadsPerBlock = 256;
constexpr std::uint32_t kQueriesPerBlock = 256;
constexpr std::uint32_t kVectorsPerBlock = 2048;
constexpr std::uint32_t kMaxGridY = 65535;  // the smallest per-dimension grid limit of real devices
constexpr std::uint32_t kMaxDims = 256;     // the kernel's tile capacity

std::uint32_t blocks_for(std::uint32_t items, std::uint32_t per_block) {
  return std::uint32_t((std::uint64_t(items) + per_block - 1) / per_block);
}

// The scan limit from the hyperparameters; every database vector by default.
Outcome<std::uint32_t> read_scan_limit(const std::optional<algorithms::HyperparameterMap>& hyperparameters) {
  std::uint32_t scan_limit = std::numeric_limits<std::uint32_t>::max();
  if (!hyperparameters) return scan_limit;
  for (const auto& [key, value] : *hyperparameters) {
    if (key != "scan_limit") return fail(Error("Unknown hyperparameter: " + key));
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
        value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return fail(Error("scan_limit must be an integer from 1 to 4294967295"));
    scan_limit = std::uint32_t(value.get<std::uint64_t>());
  }
  return scan_limit;
}

// Runs the kernel and copies its answer back. Everything made here is
// released on the way out, before the caller releases the module and stream.
Outcome<Solution> find_nearest(const Challenge& challenge, std::uint32_t scan_limit, gpu::CudaModule& module,
                               gpu::CudaStream& stream) {
  if (challenge.num_queries == 0) return Solution{};
  if (challenge.database_size == 0) return fail(Error("The instance has no database vectors to choose from"));

  if (challenge.vector_dims > kMaxDims)
    return fail(Error("The example solver supports at most 256 components per vector"));

  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction kernel, module.load_function("example_nearest"));
  // Answer words start at ~0, "nothing found yet"; the kernel keeps the smallest.
  const std::vector<std::uint64_t> unset(challenge.num_queries, ~std::uint64_t(0));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint64_t> nearest, stream.memcpy_stod(unset));
  {
    // Parameters in the kernel's order; the builder takes their addresses,
    // so every value pushed must outlive the launch.
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg(challenge.vector_dims)
        .arg(challenge.database_size)
        .arg(challenge.num_queries)
        .arg(scan_limit)
        .arg(challenge.query_vectors)
        .arg(challenge.database_vectors)
        .arg_mut(nearest);
    const std::uint32_t scanned = std::min(scan_limit, challenge.database_size);
    const gpu::LaunchConfig shape{{blocks_for(challenge.num_queries, kQueriesPerBlock),
                                   std::min(blocks_for(scanned, kVectorsPerBlock), kMaxGridY), 1},
                                  {kThreadsPerBlock, 1, 1},
                                  0};
    VORN_GPU_TRY(launch.launch(shape));
  }
  VORN_GPU_TRY(stream.synchronize());
  VORN_GPU_TRY_ASSIGN(std::vector<std::uint64_t> words, stream.memcpy_dtov(nearest));
  // The low 32 bits of an answer word are the position.
  Solution solution;
  solution.indexes.reserve(words.size());
  for (std::uint64_t word : words) solution.indexes.push_back(word & 0xffff'ffffu);
  return solution;
}

// Hands one solution to the host; its error, if any, becomes ours.
Outcome<void> save(const SaveSolution& save_solution, const Solution& solution) {
  ErrorObject* refused = save_solution.save(save_solution.state, &solution);
  if (refused != nullptr) return fail(Error::adopt(refused));
  return {};
}

}  // namespace

Outcome<void> solve_challenge(const Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream, const cudaDeviceProp*) {
  // The references are ours now. Declared module first, so the stream goes first.
  Shared<gpu::CudaModule> held_module = std::move(module);
  Shared<gpu::CudaStream> held_stream = std::move(stream);
  if (challenge == nullptr || save_solution == nullptr || save_solution->save == nullptr || !held_module ||
      !held_stream)
    return fail(Error("The example solver needs an instance, a save-solution callable, a module and a stream"));

  VORN_TRY_ASSIGN(const std::uint32_t scan_limit, read_scan_limit(hyperparameters));
  VORN_TRY_ASSIGN(const Solution solution, find_nearest(*challenge, scan_limit, *held_module, *held_stream));
  return save(*save_solution, solution);
}

void help() {
  std::fputs(
      "Example solver: for every query, the nearest database vector by a plain scan on the GPU.\n"
      "Hyperparameters (optional JSON object):\n"
      "  \"scan_limit\": N   scan only the first N database vectors (default: all of them)\n",
      stdout);
  std::fflush(stdout);
}

}  // namespace vorn::examples::example_solver
