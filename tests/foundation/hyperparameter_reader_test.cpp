// The hyperparameter reader on its own: what it accepts, what reaches the map,
// and the message and position of each rejection.
#include "entry_point/hyperparameter_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::entry::read_hyperparameters;

// `levels` counts the object too and must be at least 1, since 0 would wrap in the subtraction.
// For 3 the text is {"a":[[]]}.
std::string nested_arrays(std::size_t levels) {
  // One object level around levels-1 arrays.
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(HyperparameterReader, AcceptedTextsAndTheirKeysInByteOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // 128 levels is the deepest text accepted; the rejection test below uses 129.
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{}\n\r\t ", {}},
      {"{\"z\":1,\"b\":2,\"a\":3}", {"a", "b", "z"}},
      // Byte order, not code-point or locale order: 0xC3 sorts after 'z', 'B' before 'a'.
      {"{\"\xC3\xA9\":1,\"z\":2,\"a\":3,\"B\":4}", {"B", "a", "z", "\xC3\xA9"}},
      {nested_arrays(128), {"a"}},
  };
  for (const Case& c : cases) {
    auto read = read_hyperparameters(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    std::vector<std::string> keys;
    // The keys are collected in the map's own order and not sorted here, so the comparison tests
    // that order as well as the contents.
    for (const auto& [key, value] : read.value()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.text;
  }
}

TEST(HyperparameterReader, LastOccurrenceOfAKeyWins) {
  // The two values of `k` differ in kind, which shows that the later one replaces the earlier
  // whole and nothing is merged. The size of 2 confirms that the repeated key takes one entry.
  auto read = read_hyperparameters(R"({"k":{"old":[1,2]},"x":true,"k":"new"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().size(), 2u);
  EXPECT_EQ(read.value().at("k"), "new");
  EXPECT_EQ(read.value().at("x"), true);
}

TEST(HyperparameterReader, ValuesKeepTheirJsonKinds) {
  auto read = read_hyperparameters(R"({"n":null,"b":false,"i":-3,"u":7,"f":0.5,"s":"t","a":[1,{"o":2}],"o":{}})");
  ASSERT_TRUE(read.ok());
  const auto& map = read.value();
  EXPECT_TRUE(map.at("n").is_null());
  EXPECT_EQ(map.at("i"), -3);
  EXPECT_EQ(map.at("f"), 0.5);
  EXPECT_EQ(map.at("a")[1]["o"], 2);
  EXPECT_TRUE(map.at("o").is_object());
}

TEST(HyperparameterReader, RejectedTextsWithMessageAndPosition) {
  struct Case {
    std::string name, text, message_part;
    uint64_t line, column;
  };
  // Lines count from 1. The column is that of the offending character, or of the last one read
  // when the text ends early, which gives 0 for an empty text and 3 for three spaces. A newline
  // restarts the column. In the too deep case, `{"a":` takes 5 columns and the 128th bracket,
  // which opens level 129, stands at 5 + 128 = 133.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value", 1, 0},
      {"spaces only", "   ", "EOF while parsing a value", 1, 3},
      {"whitespace lines", " \n\t", "EOF while parsing a value", 2, 1},
      {"array", "[1]", "expected a map", 1, 1},
      {"null", "null", "expected a map", 1, 1},
      {"number", " 42", "expected a map", 1, 2},
      {"form feed", "\f{}", "expected a map", 1, 1},
      {"trailing letter", "{} x", "trailing characters", 1, 4},
      {"trailing on later line", "{}\n\n  }", "trailing characters", 3, 3},
      {"second object", "{}{}", "trailing characters", 1, 3},
      {"unterminated", "{\"a\":1", "", 1, 6},
      {"key not text", "{1:2}", "", 1, 2},
      {"missing value", "{\"a\":}", "", 1, 6},
      {"too deep", nested_arrays(129), "recursion limit exceeded", 1, 133},
  };
  for (const Case& c : cases) {
    auto read = read_hyperparameters(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    // An empty `message_part` is found in any string, so for those cases the check below is what
    // demands a message.
    EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << c.name << ": " << read.error().message;
    EXPECT_FALSE(read.error().message.empty()) << c.name;
    EXPECT_EQ(read.error().line, c.line) << c.name;
    EXPECT_EQ(read.error().column, c.column) << c.name;
  }
}

}  // namespace
