#pragma once
// Position of a call site in our own source, captured by default arguments.
// (clang 14 has no std::source_location; these builtins give the same data.)
#include <cstdint>

namespace vorn {

struct SourcePosition {
  const char* file;
  const char* function;
  std::uint32_t line;
  std::uint32_t column;

  static constexpr SourcePosition current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN()) {
    return {file, function, line, column};
  }
};

}  // namespace vorn
