/*
 * Checks the JSON form of a solution, an object with the single field `indexes`, going out through
 * solution_data_to_json and back through read_solution_data. Rejected records are compared by full
 * message, so the wording of the errors is part of the contract. The entry limit is probed one
 * past its edge.
 */
#include <gtest/gtest.h>

#include "challenges/vector_search/solution.h"

namespace vorn::vector_search {
namespace {

using nlohmann::json;

TEST(SolutionData, ReadsTheIndexesField) {
  // The values are unsorted, so a reader that reordered them would fail. The last is 2^64 - 1,
  // which neither a signed 64-bit integer nor a double can hold exactly.
  const SolutionData original{{3, 0, 18446744073709551615ull}};
  auto data = read_solution_data(solution_data_to_json(original));
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->indexes, original.indexes);
  auto empty = read_solution_data(json::parse(R"({"indexes": []})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->indexes.empty());
}

TEST(SolutionData, FieldNamesAreFieldIdentifiers) {
  auto field = read_solution_data_field(json("indexes"));
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(*field, SolutionDataField::indexes);
  auto number = read_solution_data_field(json(0));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().message(), "invalid type: integer `0`, expected field identifier");
}

TEST(SolutionData, BadRecordsAreClearErrors) {
  struct Case {
    const char* json_text;
    const char* message;
  };
  // The cases move inwards: a value that is no object, then a missing or unknown field, then a
  // field that is no array, then a bad element. In `[1, -2]` the first element is valid, so the
  // error must name the second.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct SolutionData"},
      {"[[1, 2]]", "invalid type: sequence, expected struct SolutionData"},
      {R"("indexes")", "invalid type: string \"indexes\", expected struct SolutionData"},
      {"{}", "missing field `indexes`"},
      {R"({"indexes": [1], "extra": 2})", "unknown field `extra`, expected `indexes`"},
      {R"({"indexes": 4})", "invalid type: integer `4`, expected a sequence of u64"},
      {R"({"indexes": [1, -2]})", "invalid type: integer `-2`, expected u64"},
      {R"({"indexes": [1.5]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"indexes": ["1"]})", "invalid type: string \"1\", expected u64"},
  };
  for (const Case& c : cases) {
    auto data = read_solution_data(json::parse(c.json_text));
    ASSERT_FALSE(data.ok()) << c.json_text;
    EXPECT_EQ(data.error().message(), c.message) << c.json_text;
  }
}

TEST(SolutionData, TooManyEntriesAreRefused) {
  json record{{"indexes", json::array()}};
  // The `<=` is deliberate: it pushes 171798 + 1 = 171799 entries, the smallest count that is
  // refused.
  for (std::uint64_t i = 0; i <= kMaxSolutionEntries; ++i) record["indexes"].push_back(i);
  auto data = read_solution_data(record);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().message(), "field `indexes` has 171799 entries, more than the limit of 171798");
}

}  // namespace
}  // namespace vorn::vector_search
