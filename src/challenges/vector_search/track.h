#pragma once
// Track: the parameter set instances are generated from. Text form:
// comma-separated key=value pairs; the one key is num_queries, a decimal u32.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error_object.h"

namespace vorn::vector_search {

struct Track {
  std::uint32_t num_queries;
};

inline constexpr std::string_view kTrackExpectation = "a string of the form 'key=value,key=value'";

// "num_queries=N"; parse_track(track_to_text(t)) gives t back.
std::string track_to_text(const Track& track);
// Unknown, missing or repeated keys, malformed values and tracks above the
// largest supported size are errors.
Outcome<Track> parse_track(std::string_view text);
// Reads the text form from a JSON string value.
Outcome<Track> read_track(const nlohmann::json& value);

}  // namespace vorn::vector_search
