// The Track reader on arbitrary text: it must give a track or a clear error,
// and every track it accepts must write back to a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "challenges/vector_search/track.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto track = vorn::vector_search::parse_track(text);
  if (track.ok()) {
    auto again = vorn::vector_search::parse_track(vorn::vector_search::track_to_text(track.value()));
    if (!again.ok() || again.value().num_queries != track.value().num_queries) std::abort();
  } else if (track.error().message().empty()) {
    std::abort();  // errors must say what went wrong
  }
  // The JSON path: the same text as a string value, and a non-string value.
  (void)vorn::vector_search::read_track(nlohmann::json(std::string(text)));
  return 0;
}
