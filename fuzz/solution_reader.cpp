// The Solution text reader on arbitrary text (bounded decoding: no input may
// inflate past the entry limit), and the SolutionData record reader on
// arbitrary JSON. Accepted solutions must round-trip through the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "challenges/vector_search/solution.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::vector_search;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto solution = parse_solution(text);
  if (solution.ok()) {
    if (solution.value().indexes.size() > kMaxSolutionEntries) std::abort();
    auto again = parse_solution(solution_to_text(solution.value()));
    if (!again.ok() || again.value().indexes != solution.value().indexes) std::abort();
  } else if (solution.error().message().empty()) {
    std::abort();
  }
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) {
    (void)read_solution_data(json);
    (void)read_solution(json);
  }
  return 0;
}
