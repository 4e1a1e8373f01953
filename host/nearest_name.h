#pragma once
// The suggestion for a mistyped subcommand or option: the known name nearest
// to what was typed, when it is near enough to be the likely intent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

// The candidate with the fewest single-character edits (insertions,
// deletions, substitutions, swaps of neighbours) from `typed`, if that is at
// most a third of its length (and at least 1 edit allowed); ties go to the
// first candidate.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace vorn::host
