#include "host/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorn::host {

Outcome<void> write_standard_output(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return standard_output_state(errno);
}

Outcome<void> standard_output_state(int error_number) {
  if (!std::ferror(stdout)) return {};
  return fail(Error(std::string("cannot write standard output: ") +
                    (error_number != 0 ? std::strerror(error_number) : "the write failed")));
}

}  // namespace vorn::host
