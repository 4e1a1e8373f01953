/*
 * Reports a fatal failure on standard error and then throws it, flushing first so the report
 * precedes any unwinding.
 */
#include "common/fatal.h"

#include <cstdio>

namespace vorn {

void report_fatal_failure(std::string_view message, const SourcePosition& where) noexcept {
  // The explicit length is needed because a string_view may lack a terminating NUL.
  std::fprintf(stderr, "fatal failure at %s:%u:%u:\n%.*s\n", where.file, where.line, where.column,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void fatal(std::string_view message, SourcePosition where) {
  report_fatal_failure(message, where);
  throw FatalFailure(std::string(message), where);
}

}  // namespace vorn
