#pragma once
// Standard output is where bench's lines and every report go: a write that
// fails there (a full disk, a closed pipe, /dev/full) is a lost result, so
// it is an error the command ends with, never ignored.
#include <string_view>

#include "common/error_object.h"

namespace vorn::host {

// Writes `text` and flushes it. Error: "cannot write standard output: REASON".
Outcome<void> write_standard_output(std::string_view text);

// Whether a write to standard output has failed since the program started
// (the stream's error state); `error_number` is errno right after the write.
Outcome<void> standard_output_state(int error_number);

}  // namespace vorn::host
