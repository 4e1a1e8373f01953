#pragma once
// Reads the hyperparameter text: one JSON object, read member by member into
// a map ordered by key bytes, the last occurrence of a key winning. Nesting is
// limited to 128 levels, the outer braces included. Whitespace is exactly
// space, tab, line feed and carriage return.
#include <cstdint>
#include <string>
#include <string_view>

#include "algorithms/hyperparameter_map.h"
#include "common/result.h"

namespace vorn::entry {

inline constexpr std::size_t kNestingBudget = 128;

// The reader's error: its message and the 1-based line and column where it
// stopped (column 0 before the first byte of a line).
struct ReaderError {
  std::string message;
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

Result<algorithms::HyperparameterMap, ReaderError> read_hyperparameters(std::string_view text);

}  // namespace vorn::entry
