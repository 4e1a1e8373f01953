/*
 * Checks the text form of a track, `num_queries=N`, written by track_to_text and read back either
 * from a JSON string by read_track or from plain text by parse_track. Both ends of the accepted
 * range, 0 and 171798, must survive the round trip. Bad texts and JSON values of other kinds are
 * compared by their full messages.
 */
#include <gtest/gtest.h>

#include "challenges/vector_search/track.h"

namespace vorn::vector_search {
namespace {

using nlohmann::json;

TEST(TrackText, WriterAndReaderAreInverse) {
  for (std::uint32_t n : {0u, 1u, 1000u, 171798u}) {
    const std::string text = track_to_text(Track{n});
    EXPECT_EQ(text, "num_queries=" + std::to_string(n));
    auto track = read_track(json(text));
    ASSERT_TRUE(track.ok()) << track.error().message();
    EXPECT_EQ(track->num_queries, n);
  }
}

TEST(TrackText, BadTextsAreClearErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An empty text counts as no pairs and so a missing key, while a trailing comma yields an empty,
  // malformed pair. Signs, spaces and hexadecimal are refused because the value must be decimal
  // digits alone. The 23-digit value does not fit in 64 bits, yet it is reported as above the
  // limit with its digits intact, not as a wrapped number or a bad one.
  const Case cases[] = {
      {"", "missing track key `num_queries`"},
      {"num_queries=5,num_queries=6", "duplicate track key `num_queries`"},
      {"queries=5", "unknown track key `queries`, expected `num_queries`"},
      {"num_queries=5,size=2", "unknown track key `size`, expected `num_queries`"},
      {"num_queries", "malformed track pair `num_queries`, expected a string of the form 'key=value,key=value'"},
      {"num_queries=5,", "malformed track pair ``, expected a string of the form 'key=value,key=value'"},
      {"num_queries=", "invalid value `` for key `num_queries`: expected a decimal number"},
      {"num_queries=12a", "invalid value `12a` for key `num_queries`: expected a decimal number"},
      {"num_queries=-1", "invalid value `-1` for key `num_queries`: expected a decimal number"},
      {"num_queries=+1", "invalid value `+1` for key `num_queries`: expected a decimal number"},
      {"num_queries= 1", "invalid value ` 1` for key `num_queries`: expected a decimal number"},
      {"num_queries=0x10", "invalid value `0x10` for key `num_queries`: expected a decimal number"},
      {"num_queries=171799", "num_queries 171799 is above the largest supported track of 171798 queries"},
      {"num_queries=99999999999999999999999",
       "num_queries 99999999999999999999999 is above the largest supported track of 171798 queries"},
  };
  for (const Case& c : cases) {
    auto track = parse_track(c.text);
    ASSERT_FALSE(track.ok()) << c.text;
    EXPECT_EQ(track.error().message(), c.message) << c.text;
  }
}

TEST(TrackText, ValuesOfTheWrongKindNameTheExpectedForm) {
  struct Case {
    json value;
    const char* found;
  };
  // The last value is an object: nlohmann::json turns a braced list of pairs that start with a
  // string into a map. The array is built with json::array so that its kind is explicit.
  const Case cases[] = {{json(5), "integer `5`"},       {json(1.5), "floating point `1.5`"},
                        {json(nullptr), "null"},        {json(true), "boolean `true`"},
                        {json::array({1}), "sequence"}, {json{{"num_queries", 1}}, "map"}};
  for (const Case& c : cases) {
    auto track = read_track(c.value);
    ASSERT_FALSE(track.ok());
    EXPECT_EQ(track.error().message(),
              std::string("invalid type: ") + c.found + ", expected a string of the form 'key=value,key=value'");
  }
}

}  // namespace
}  // namespace vorn::vector_search
