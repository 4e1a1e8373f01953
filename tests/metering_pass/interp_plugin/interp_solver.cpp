#include "interp_solver.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"

long interp(long n);

namespace vorn::testing::interp_solver {

Outcome<void> solve_challenge(const vector_search::Challenge* challenge, const SaveSolution* save_solution,
                              const std::optional<algorithms::HyperparameterMap>& hyperparameters,
                              Shared<gpu::CudaModule>, Shared<gpu::CudaStream>, const cudaDeviceProp*) {
  long steps = 1000;
  if (hyperparameters)
    if (const auto found = hyperparameters->find("steps");
        found != hyperparameters->end() && found->second.is_number_unsigned())
      steps = static_cast<long>(found->second.get<std::uint64_t>());
  const volatile long result = interp(steps);
  (void)result;
  const vector_search::Solution zeros{std::vector<std::uint64_t>(challenge->num_queries, 0)};
  if (ErrorObject* refused = save_solution->save(save_solution->state, &zeros)) return fail(Error::adopt(refused));
  return {};
}

void help() { std::puts("interp_solver: runs a computed-goto interpreter; hyperparameter \"steps\" (default 1000)"); }

}  // namespace vorn::testing::interp_solver
