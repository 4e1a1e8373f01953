#pragma once
// Quoting of texts that come from a vendor library, for the errors' text forms.
#include <string>
#include <string_view>

namespace vorn::gpu::lib {

// Appends `text` in double quotes. Printable ASCII stays as it is except the
// quote and the backslash, which get a backslash; \n, \r, \t and \0 are written
// as such; every other byte as \xHH.
void append_quoted(std::string& out, std::string_view text);

}  // namespace vorn::gpu::lib
