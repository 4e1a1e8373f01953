#pragma once
// Solution: one database position per query, and its text form.
//
// Text form, outermost layer first:
//   base64 (standard alphabet, '=' padding) of
//   a zlib stream (RFC 1950: deflate with the zlib header and Adler-32) of
//   the binary record: entry count as u64 little-endian, then each entry as
//   u64 little-endian.
// Reading untrusted text is bounded: at most kMaxSolutionEntries entries and
// so at most kMaxSolutionRecordBytes decompressed bytes; inflating stops there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "challenges/vector_search/instance_shape.h"
#include "common/error_object.h"

namespace vorn::vector_search {

struct Solution {
  std::vector<std::uint64_t> indexes;
};

// The record form of a solution, read field by field by name.
struct SolutionData {
  std::vector<std::uint64_t> indexes;
};

// No track has more queries, so no solution that fits has more entries.
inline constexpr std::uint64_t kMaxSolutionEntries = kMaxNumQueries;
inline constexpr std::uint64_t kMaxSolutionRecordBytes = 8 + 8 * kMaxSolutionEntries;

inline constexpr std::string_view kSolutionExpectation =
    "a base64 encoded, zlib compressed, binary serialized Solution";
inline constexpr std::string_view kSolutionDataExpectation = "struct SolutionData";
inline constexpr std::string_view kFieldExpectation = "field identifier";

std::string solution_to_text(const Solution& solution);
Outcome<Solution> parse_solution(std::string_view text);
// Reads the text form from a JSON string value.
Outcome<Solution> read_solution(const nlohmann::json& value);

enum class SolutionDataField { indexes };
// A field name of SolutionData (a JSON string).
Outcome<SolutionDataField> read_solution_data_field(const nlohmann::json& name);
// Reads {"indexes": [u64, ...]}; unknown and missing fields are errors.
Outcome<SolutionData> read_solution_data(const nlohmann::json& value);
nlohmann::json solution_data_to_json(const SolutionData& data);

}  // namespace vorn::vector_search
