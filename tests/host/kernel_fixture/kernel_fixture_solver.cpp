#include "kernel_fixture_solver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"
#include "gpu/driver/result/driver_outcome.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/ptx.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::testing::kernel_fixture {
namespace {

using vector_search::Challenge;
using vector_search::Solution;

constexpr std::uint32_t kThreads = 64;

struct Settings {
  std::uint32_t scan = 64;
  bool on_gpu = true;
  bool overrun = false;  // the kernel's scan ends one vector past the database (a fault for the checker)
  std::optional<std::string> outside_module;
};

Outcome<Settings> read_settings(const std::optional<algorithms::HyperparameterMap>& hyperparameters) {
  Settings settings;
  if (!hyperparameters) return settings;
  for (const auto& [key, value] : *hyperparameters) {
    if (key == "scan" && value.is_number_unsigned() && value.get<std::uint64_t>() > 0 &&
        value.get<std::uint64_t>() <= 1u << 20)
      settings.scan = std::uint32_t(value.get<std::uint64_t>());
    else if (key == "on" && value.is_string() && (value == "gpu" || value == "cpu")) settings.on_gpu = value == "gpu";
    else if (key == "outside_module" && value.is_string()) settings.outside_module = value.get<std::string>();
    else if (key == "overrun" && value.is_boolean()) settings.overrun = value.get<bool>();
    else return fail(Error("bad hyperparameter: " + key));
  }
  return settings;
}

// The evaluation's distance, as the kernel sums it: single precision, in
// component order, never fused.
float squared_distance(const float* a, const float* b, std::uint32_t dims) {
#pragma clang fp contract(off)
  float sum = 0.0f;
  for (std::uint32_t d = 0; d < dims; ++d) {
    const float diff = a[d] - b[d];
    const float square = diff * diff;
    sum += square;
  }
  return sum;
}

Outcome<Solution> on_cpu(const Challenge& challenge, std::uint32_t scanned, gpu::CudaStream& stream) {
  VORN_GPU_TRY_ASSIGN(const std::vector<float> queries, stream.memcpy_dtov(challenge.query_vectors));
  VORN_GPU_TRY_ASSIGN(const std::vector<float> database, stream.memcpy_dtov(challenge.database_vectors));
  const std::uint32_t dims = challenge.vector_dims;
  Solution solution;
  for (std::uint32_t q = 0; q < challenge.num_queries; ++q) {
    const float* query = queries.data() + std::uint64_t(q) * dims;
    std::uint32_t best = 0;
    float best_distance = squared_distance(query, database.data(), dims);
    for (std::uint32_t j = 1; j < scanned; ++j) {
      const float distance = squared_distance(query, database.data() + std::uint64_t(j) * dims, dims);
      if (distance < best_distance) best_distance = distance, best = j;
    }
    solution.indexes.push_back(best);
  }
  return solution;
}

Outcome<Solution> on_gpu(const Challenge& challenge, std::uint32_t scanned, bool overrun, gpu::CudaModule& module,
                         gpu::CudaStream& stream) {
  // With `overrun`, the scanned vectors are the database's last but one and one more past its end.
  const CUdeviceptr database =
      challenge.database_vectors.device_ptr() +
      (overrun ? CUdeviceptr(challenge.database_size - scanned + 1) * challenge.vector_dims * sizeof(float) : 0);
  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction kernel, module.load_function("fixture_nearest"));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint32_t> answers, stream.alloc_zeros<std::uint32_t>(challenge.num_queries));
  {
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg(challenge.vector_dims)
        .arg(scanned)
        .arg(challenge.num_queries)
        .arg(challenge.query_vectors)
        .arg(database)
        .arg_mut(answers);
    VORN_GPU_TRY(launch.launch({{(challenge.num_queries + kThreads - 1) / kThreads, 1, 1}, {kThreads, 1, 1}, 0}));
  }
  VORN_GPU_TRY_ASSIGN(const std::vector<std::uint32_t> words, stream.memcpy_dtov(answers));
  return Solution{std::vector<std::uint64_t>(words.begin(), words.end())};
}

// A launch from a module the solver loaded itself: the host counts it as
// outside the round's module.
Outcome<void> touch_outside(const std::string& path, gpu::CudaModule& round_module, gpu::CudaStream& stream) {
  VORN_GPU_TRY_ASSIGN(Shared<gpu::CudaModule> outside, round_module.context()->load_module(gpu::Ptx::from_file(path)));
  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction kernel, outside->load_function("outside_touch"));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint32_t> word, stream.alloc_zeros<std::uint32_t>(1));
  {
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg_mut(word);
    VORN_GPU_TRY(launch.launch({{1, 1, 1}, {1, 1, 1}, 0}));
  }
  VORN_GPU_TRY(stream.synchronize());
  return {};
}

}  // namespace

Outcome<void> solve_challenge(const Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream, const cudaDeviceProp*) {
  Shared<gpu::CudaModule> held_module = std::move(module);
  Shared<gpu::CudaStream> held_stream = std::move(stream);
  VORN_TRY_ASSIGN(const Settings settings, read_settings(hyperparameters));
  const std::uint32_t scanned = std::min(settings.scan, challenge->database_size);
  if (settings.outside_module) VORN_TRY(touch_outside(*settings.outside_module, *held_module, *held_stream));
  VORN_TRY_ASSIGN(const Solution solution,
                  settings.on_gpu ? on_gpu(*challenge, scanned, settings.overrun, *held_module, *held_stream)
                                  : on_cpu(*challenge, scanned, *held_stream));
  if (ErrorObject* refused = save_solution->save(save_solution->state, &solution)) return fail(Error::adopt(refused));
  return {};
}

void help() {
  std::fputs("Kernel fixture: the nearest of the first database vectors, on the GPU or the CPU.\n", stdout);
  std::fflush(stdout);
}

}  // namespace vorn::testing::kernel_fixture
