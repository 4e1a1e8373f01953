/*
 * Converts a track to and from its key=value text. parse_track walks the comma-separated pairs,
 * splits each at its first equals sign and passes the value to parse_num_queries, which enforces
 * the size limit that the 32-bit length arithmetic of instance_shape depends on. The first bad
 * pair ends parsing with an error, and read_track only adds the JSON string check.
 */
#include "challenges/vector_search/track.h"

#include <charconv>
#include <optional>

#include "challenges/vector_search/instance_shape.h"
#include "challenges/vector_search/json_reading.h"

namespace vorn::vector_search {
namespace {

constexpr std::string_view kNumQueriesKey = "num_queries";

std::string quoted(std::string_view text) { return "`" + std::string(text) + "`"; }

Outcome<std::uint32_t> parse_num_queries(std::string_view value) {
  std::uint64_t parsed = 0;
  const char* end = value.data() + value.size();
  // from_chars accepts no sign, space or prefix, so only plain decimal digits pass.
  const auto [stop, status] = std::from_chars(value.data(), end, parsed);
  // The unread tail is tested before the range, so an overlong number followed by a letter is
  // malformed, not too large. "12x" stops at the x and fails here.
  if (value.empty() || status == std::errc::invalid_argument || stop != end)
    return fail(Error("invalid value " + quoted(value) + " for key `num_queries`: expected a decimal number"));
  // On overflow from_chars leaves parsed at 0, which would pass the comparison, so the status must
  // be tested too. Zero itself is accepted.
  if (status == std::errc::result_out_of_range || parsed > kMaxNumQueries)
    return fail(Error("num_queries " + std::string(value) + " is above the largest supported track of " +
                      std::to_string(kMaxNumQueries) + " queries"));
  return std::uint32_t(parsed);
}

}  // namespace

std::string track_to_text(const Track& track) {
  return std::string(kNumQueriesKey) + "=" + std::to_string(track.num_queries);
}

Outcome<Track> parse_track(std::string_view text) {
  if (text.empty()) return fail(Error("missing track key `num_queries`"));
  std::optional<std::uint32_t> num_queries;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view pair =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Only the first equals sign splits, so "num_queries=1=2" yields the value "1=2", which the
    // number parser refuses.
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      return fail(Error("malformed track pair " + quoted(pair) + ", expected " + std::string(kTrackExpectation)));
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (key != kNumQueriesKey) return fail(Error("unknown track key " + quoted(key) + ", expected `num_queries`"));
    if (num_queries) return fail(Error("duplicate track key `num_queries`"));
    VORN_TRY_ASSIGN(num_queries, parse_num_queries(value));
    if (comma == std::string_view::npos) break;
    // After a trailing comma the next pair is empty and fails as malformed.
    start = comma + 1;
  }
  // Every pair names num_queries, so the loop has set it.
  return Track{*num_queries};
}

Outcome<Track> read_track(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, kTrackExpectation));
  return parse_track(value.get_ref<const std::string&>());
}

}  // namespace vorn::vector_search
