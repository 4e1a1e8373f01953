#pragma once
// The fatal failure: an unrecoverable failure (misuse, a broken environment)
// with a message and the source position of the raise. Raising writes the
// report to standard error once, then unwinds to the entry point's failure
// barrier. Where no barrier catches it, the process ends. It never crosses the
// C boundary: every exported function catches it.
#include <string>
#include <string_view>

#include "common/source_position.h"

namespace vorn {

class FatalFailure {
 public:
  FatalFailure(std::string message, SourcePosition where) : message_(std::move(message)), where_(where) {}
  const std::string& message() const { return message_; }
  const SourcePosition& where() const { return where_; }

 private:
  std::string message_;
  SourcePosition where_;
};

// Writes "fatal failure at FILE:LINE:COLUMN:\nMESSAGE\n" to standard error.
void report_fatal_failure(std::string_view message, const SourcePosition& where) noexcept;

// Reports and raises a fatal failure. Does not return.
[[noreturn]] void fatal(std::string_view message, SourcePosition where = SourcePosition::current());

}  // namespace vorn
