#include "probe_solver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_slice.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::testing::probe_solver {
namespace {

// Work done while the plug-in loads, in a global's initialiser: the turns of
// a metered loop that VORN_PROBE_LOAD_STEPS names (none without it).
std::uint64_t load_work() {
  const char* steps = std::getenv("VORN_PROBE_LOAD_STEPS");
  std::uint64_t value = 1;
  for (std::uint64_t k = steps != nullptr ? std::strtoull(steps, nullptr, 10) : 0; k > 0; --k)
    value = value * 6364136223846793005u + (value >> 29) + k;
  return value;
}
volatile std::uint64_t loaded_value = load_work();

std::uint64_t number_or_zero(const algorithms::HyperparameterMap& map, const std::string& key) {
  const auto found = map.find(key);
  return found != map.end() && found->second.is_number_unsigned() ? found->second.get<std::uint64_t>() : 0;
}

bool flag(const algorithms::HyperparameterMap& map, const std::string& key) {
  const auto found = map.find(key);
  return found != map.end() && found->second.is_boolean() && found->second.get<bool>();
}

Outcome<void> save(const SaveSolution* save_solution, const vector_search::Solution& solution) {
  if (ErrorObject* refused = save_solution->save(save_solution->state, &solution)) return fail(Error::adopt(refused));
  return {};
}

// The 8-byte device global "device_fuel_budget" of the host's module.
Outcome<std::uint64_t> device_fuel_budget(gpu::CudaModule& module) {
  CUdeviceptr address = 0;
  std::size_t bytes = 0;
  std::uint64_t value = 0;
  if (auto bound = module.context()->bind_to_thread(); !bound.ok()) return fail(bound.error().to_error());
  if (gpu::sys::cuModuleGetGlobal_v2(&address, &bytes, module.handle(), "device_fuel_budget") != CUDA_SUCCESS ||
      bytes != sizeof value || gpu::sys::cuMemcpyDtoH_v2(&value, address, sizeof value) != CUDA_SUCCESS)
    return fail(Error("device_fuel_budget cannot be read"));
  return value;
}

Outcome<void> act(const vector_search::Challenge& challenge, const SaveSolution* save_solution,
                  const algorithms::HyperparameterMap& map, gpu::CudaModule& module, gpu::CudaStream& stream) {
  if (const std::uint64_t bytes = number_or_zero(map, "allocate_bytes")) {
    auto buffer = stream.alloc<std::uint8_t>(bytes);
    if (!buffer.ok()) return fail(buffer.error().to_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(number_or_zero(map, "hold_milliseconds")));
  }
  for (std::uint64_t k = number_or_zero(map, "save_zero_solutions"); k > 0; --k) {
    vector_search::Solution zeros{std::vector<std::uint64_t>(challenge.num_queries, 0)};
    VORN_TRY(save(save_solution, zeros));
  }
  if (flag(map, "save_short_solution")) {
    vector_search::Solution short_one{std::vector<std::uint64_t>(1, 0)};
    VORN_TRY(save(save_solution, short_one));
  }
  if (const auto found = map.find("write_error"); found != map.end() && found->second.is_string()) {
    std::fputs(found->second.get<std::string>().c_str(), stderr);
    std::fflush(stderr);
  }
  if (flag(map, "abort")) std::abort();
  if (flag(map, "report_device_fuel_budget")) {
    VORN_TRY_ASSIGN(const std::uint64_t budget, device_fuel_budget(module));
    return fail(Error("device_fuel_budget=" + std::to_string(budget)));
  }
  // What the round's process was given, for tests of the host's settings.
  if (const auto found = map.find("report_variable"); found != map.end() && found->second.is_string()) {
    const char* value = std::getenv(found->second.get<std::string>().c_str());
    return fail(Error(found->second.get<std::string>() + "=" + (value != nullptr ? value : "(unset)")));
  }
  if (const auto found = map.find("fail"); found != map.end() && found->second.is_string())
    return fail(Error(found->second.get<std::string>()));
  return {};
}

}  // namespace

Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule> module, Shared<gpu::CudaStream> stream, const cudaDeviceProp*) {
  Shared<gpu::CudaModule> held_module = std::move(module);
  Shared<gpu::CudaStream> held_stream = std::move(stream);
  Outcome<void> result =
      hyperparameters ? act(*challenge, save_solution, *hyperparameters, *held_module, *held_stream) : Outcome<void>();
  held_stream.reset();
  held_module.reset();
  return result;
}

void help() {
  std::fputs("probe solver: provokes host outcomes on request\n", stdout);
  std::fflush(stdout);
}

}  // namespace vorn::testing::probe_solver
