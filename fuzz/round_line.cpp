// The host's reader of bench lines on arbitrary text. It must never crash,
// must say why it refuses a line, and a line it takes must read back from
// what it writes as the same line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/round_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::host;
  const nlohmann::json json =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  for (const LineSource source : {LineSource::worker, LineSource::output}) {
    auto line = read_round_line(json, source);
    if (!line.ok()) {
      if (line.error().message().empty()) std::abort();
      continue;
    }
    if (source == LineSource::worker && !line->made_by.empty()) std::abort();
    const nlohmann::json written = *line;
    auto again = read_round_line(written, LineSource::output);
    if (!again.ok() || nlohmann::json(*again) != written) std::abort();
  }
  return 0;
}
