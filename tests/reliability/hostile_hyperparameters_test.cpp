// Hostile hyperparameter texts through the loaded plug-in: each one ends in
// the solver's answer or the barrier's error, never in a crash; the plug-in's
// heap use stays within a bound of the text's size and nothing it allocated
// is left in use.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "plugin_under_test.h"

namespace vorn::reliability {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::string digits(std::size_t count) {
  std::string text(count, '0');
  for (std::size_t i = 0; i < count; ++i) text[i] = char('1' + i % 9);
  return text;
}

std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

constexpr std::size_t kDeep = 100'000;
constexpr std::size_t kMegabyte = 1 << 20;
constexpr std::int64_t kSmall = 64 << 10;

struct HostileCase {
  const char* name;
  std::function<std::string()> text;  // made when the case runs
  std::string_view result;
  // Plug-in heap in use at once during the call, at most: a fixed amount,
  // plus this many bytes per byte of text.
  std::int64_t fixed_bound;
  std::int64_t bound_per_byte;
};

class HostileHyperparameters : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHyperparameters, ClearResultBoundedMemoryNothingLeft) {
  const HostileCase& c = GetParam();
  const std::string text = c.text();
  PluginUnderTest& plugin = PluginUnderTest::get();
  const PluginCounters before = plugin.counters();
  plugin.restart_peak();
  EXPECT_EQ(plugin.call(text), c.result);
  const PluginCounters after = plugin.counters();
  // The plug-in releases the host's text storage (a metered release) and
  // allocates the error object that the host releases (not metered).
  const std::int64_t text_storage = std::int64_t(text.empty() ? 1 : text.size());
  const std::int64_t error_block = std::int64_t(ErrorObject::block_size(c.result.size()));
  EXPECT_EQ(after.curr_memory_usage, before.curr_memory_usage - text_storage + error_block)
      << "the call left plug-in memory in use";
  EXPECT_LE(after.max_memory_usage - before.curr_memory_usage,
            c.fixed_bound + c.bound_per_byte * std::int64_t(text.size()));
  EXPECT_LT(after.fuel_remaining, before.fuel_remaining) << "the call was not metered";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileHyperparameters,
    ::testing::Values(
        // Nesting stops at the reader's budget, long before the text ends.
        HostileCase{"ArraysNested100000Deep",
                    [] { return "{\"a\":" + repeated("[", kDeep) + repeated("]", kDeep) + "}"; }, kPanic, kSmall, 0},
        HostileCase{"ObjectsNested100000Deep", [] { return repeated("{\"a\":", kDeep) + "1" + repeated("}", kDeep); },
                    kPanic, kSmall, 0},
        HostileCase{"UnclosedNesting100000Deep", [] { return "{\"a\":" + repeated("[", kDeep); }, kPanic, kSmall, 0},
        HostileCase{"MegabyteString", [] { return "{\"k\":\"" + std::string(kMegabyte, 'x') + "\"}"; }, kRetired,
                    kSmall, 8},
        HostileCase{"UnterminatedMegabyteString", [] { return "{\"k\":\"" + std::string(kMegabyte, 'x'); }, kPanic,
                    kSmall, 16},
        HostileCase{"MegabyteOfEscapes", [] { return "{\"k\":\"" + repeated("\\u00e9", kMegabyte / 6) + "\"}"; },
                    kRetired, kSmall, 8},
        HostileCase{"MegabyteOfWhitespace", [] { return "{" + std::string(kMegabyte, ' ') + "}"; }, kRetired, kSmall,
                    2},
        HostileCase{"InvalidUtf8InAValue", [] { return std::string("{\"k\":\"\xff\xfe\"}"); }, kPanic, kSmall, 0},
        HostileCase{"TruncatedUtf8InAKey", [] { return std::string("{\"\xc3\":1}"); }, kPanic, kSmall, 0},
        HostileCase{"OverlongEncoding", [] { return std::string("{\"k\":\"\xc0\xaf\"}"); }, kPanic, kSmall, 0},
        HostileCase{"EncodedSurrogate", [] { return std::string("{\"k\":\"\xed\xa0\x80\"}"); }, kPanic, kSmall, 0},
        HostileCase{"LoneEscapedSurrogate", [] { return std::string("{\"k\":\"\\ud800\"}"); }, kPanic, kSmall, 0},
        HostileCase{"InvalidUtf8OutsideStrings", [] { return std::string("{\xff}"); }, kPanic, kSmall, 0},
        HostileCase{"NulAfterTheObject", [] { return std::string("{\"k\":1}\0", 8); }, kPanic, kSmall, 0},
        // Numbers beyond double precision's range are errors, not infinities.
        HostileCase{"ThousandDigitInteger", [] { return "{\"n\":" + digits(1000) + "}"; }, kPanic, kSmall, 0},
        HostileCase{"ThousandDigitNegativeInteger", [] { return "{\"n\":-" + digits(1000) + "}"; }, kPanic, kSmall, 0},
        HostileCase{"ThousandDigitExponent", [] { return "{\"n\":1e" + digits(1000) + "}"; }, kPanic, kSmall, 0},
        HostileCase{"ThousandFractionDigits", [] { return "{\"n\":0." + digits(1000) + "}"; }, kRetired, kSmall, 0},
        HostileCase{"TenThousandMembers", [] { return members(10'000); }, kRetired, kSmall, 80},
        // The last occurrence wins and each earlier value is released at once.
        HostileCase{"OneKeyTenThousandTimes", [] { return "{" + repeated("\"k\":[1,2,3],", 9'999) + "\"k\":0}"; },
                    kRetired, kSmall, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::reliability
