// UTF-8 handling of driver texts: which byte strings are valid, and how a
// device name with invalid sequences is repaired (one U+FFFD per maximal
// invalid subpart).
#include <string>

#include "gpu/driver/safe/core/utf8_text.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using utf8::decode_lossy;
using utf8::is_valid;

struct TextCase {
  const char* name;
  std::string bytes;
  std::string repaired;  // equals `bytes` exactly when they are valid UTF-8
};

// U+FFFD as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Pure text work, so it needs no context and does not use GpuTest.
class Utf8TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(Utf8TextTest, ValidTextIsKeptAndInvalidSequencesBecomeReplacements) {
  const TextCase& c = GetParam();
  EXPECT_EQ(decode_lossy(c.bytes), c.repaired);
  // One table serves both functions: text is valid exactly when the repair leaves it unchanged.
  EXPECT_EQ(is_valid(c.bytes), c.bytes == c.repaired);
}

// A cut-off but well-begun sequence such as E2 82 gives one replacement. In ED A0 80 the second
// byte is not allowed after ED, so nothing joins up and each of the three bytes gets its own; F4
// 90 80 80 gives four in the same way. Some literals are split because a following "b" or "A"
// would be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8TextTest,
    ::testing::Values(TextCase{"ascii", "SoftGPU 0", "SoftGPU 0"}, TextCase{"empty", "", ""},
                      TextCase{"two_and_four_byte_forms", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                               "caf\xC3\xA9 \xF0\x9F\x98\x80"},
                      TextCase{"stray_continuation",
                               "a\x80"
                               "b",
                               "a" + kReplacement + "b"},
                      TextCase{"invalid_lead", "\xFF", kReplacement},
                      TextCase{"truncated_at_the_end", "x\xE2\x82", "x" + kReplacement},
                      TextCase{"truncated_before_ascii",
                               "\xE2\x82"
                               "A",
                               kReplacement + "A"},
                      TextCase{"overlong", "\xC0\xAF\xE0\x80\x80",
                               kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},
                      TextCase{"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
                      TextCase{"beyond_the_last_code_point", "\xF4\x90\x80\x80",
                               kReplacement + kReplacement + kReplacement + kReplacement},
                      TextCase{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gpu::testing
