#include "host/solution_fault.h"

namespace vorn::host {

std::optional<std::string> solution_fault(const vector_search::Challenge& challenge,
                                          const vector_search::Solution& solution) {
  if (solution.indexes.size() != challenge.num_queries)
    return "Invalid number of indexes. Expected: " + std::to_string(challenge.num_queries) +
           ", Actual: " + std::to_string(solution.indexes.size());
  for (std::size_t position = 0; position < solution.indexes.size(); ++position)
    if (const std::uint64_t index = solution.indexes[position]; index >= challenge.database_size)
      return "Invalid index in solution: index " + std::to_string(position) + " of the solution is " +
             std::to_string(index) + ", outside 0.." + std::to_string(std::uint64_t(challenge.database_size) - 1);
  return std::nullopt;
}

}  // namespace vorn::host
