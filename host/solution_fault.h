#pragma once
// What is wrong with a solution itself, found on the host before any GPU
// work: its length, and the first index that names no database vector. The
// messages begin as the challenge's evaluation says them ("Invalid number of
// indexes. ...", "Invalid index in solution"), and the second adds where and
// what the index is, which the evaluation's kernel cannot tell.
#include <optional>
#include <string>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"

namespace vorn::host {

std::optional<std::string> solution_fault(const vector_search::Challenge& challenge,
                                          const vector_search::Solution& solution);

}  // namespace vorn::host
