// The PTX parser on arbitrary text: it must give a module or an error that
// names a line of the text and says what went wrong, never crash or hang.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ptx_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto module = vorn::ptx::parse(text);
  if (module.ok()) return 0;
  const int lines = 1 + int(std::count(text.begin(), text.end(), '\n'));
  if (module.error().message.empty() || module.error().line < 1 || module.error().line > lines) std::abort();
  return 0;
}
