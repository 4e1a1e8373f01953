/*
 * Checks the text form of a solution, which has three layers: a binary record of little-endian
 * 64-bit words, a zlib stream around it, and base64 around that. The base64 codec is tested alone
 * first, then the writer and reader as inverses, then the record's bytes with zlib called
 * directly. The helpers build the layers independently of the solution writer, so the failure
 * cases can break one layer while the outer ones stay valid.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>

#include "challenges/vector_search/base64.h"
#include "challenges/vector_search/json_reading.h"
#include "challenges/vector_search/solution.h"

namespace vorn::vector_search {
namespace {

using nlohmann::json;

// Writes the least significant byte first, whatever the byte order of the machine: the word 0x0102
// becomes 02 01 and six zero bytes.
std::vector<std::uint8_t> le_words(std::initializer_list<std::uint64_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t w : words)
    for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(w >> (8 * i)));
  return bytes;
}

std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& raw) {
  // compressBound gives the worst-case size for the buffer. compress then overwrites `size` with
  // the length it really used, and the resize below drops the unused tail, which would otherwise
  // count as trailing bytes.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  out.resize(size);
  return out;
}

std::string text_of_record(const std::vector<std::uint8_t>& record) { return base64_encode(zlib_compress(record)); }

TEST(Base64, EncodesTheRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  for (Case c : {Case{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}}) {
    const std::string plain = c.plain;
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << c.encoded;
    EXPECT_EQ(*decoded, bytes);
  }
  // These 24 bits split into the six-bit groups 62, 63, 62, 63, which covers the two symbols of
  // the alphabet that are neither letters nor digits.
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(SolutionText, WriterAndReaderAreInverse) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Exactly at the limit, so it must still be accepted. The product below is computed in
  // std::size_t and, where that has 64 bits, grows past 32 bits, so the high halves of the words
  // are exercised too.
  std::vector<std::uint64_t> largest(kMaxSolutionEntries);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = i * 2654435761u;
  for (const std::vector<std::uint64_t>& indexes :
       {std::vector<std::uint64_t>{}, {42}, {0, 1, 1, top, 99999, 7}, largest}) {
    const std::string text = solution_to_text(Solution{indexes});
    auto solution = read_solution(json(text));
    ASSERT_TRUE(solution.ok()) << solution.error().message();
    EXPECT_EQ(solution->indexes, indexes);
  }
}

TEST(SolutionText, IsBase64OfAZlibStreamOfTheLittleEndianRecord) {
  auto compressed = base64_decode(solution_to_text(Solution{{5, 0x0102030405060708u}}));
  ASSERT_TRUE(compressed.ok());
  // Larger than the 24 bytes expected; uncompress sets `size` to the real length. The first word
  // is the entry count, 2, and the indexes follow it.
  std::vector<std::uint8_t> record(64);
  uLongf size = record.size();
  ASSERT_EQ(uncompress(record.data(), &size, compressed->data(), static_cast<uLong>(compressed->size())), Z_OK);
  record.resize(size);
  EXPECT_EQ(record, le_words({2, 5, 0x0102030405060708u}));
}

TEST(SolutionText, BadTextsAreClearErrors) {
  std::string trailing = text_of_record(le_words({1, 9}));
  {
    // The extra byte is added between the layers: the base64 stays valid and the zlib stream stays
    // complete, so just the leftover byte can be the reason for refusal.
    auto bytes = base64_decode(trailing);
    bytes->push_back(0);
    trailing = base64_encode(*bytes);
  }
  std::vector<std::uint8_t> corrupt = zlib_compress(le_words({1, 9}));
  corrupt[corrupt.size() / 2] ^= 0xFF;
  std::vector<std::uint8_t> truncated = zlib_compress(le_words({3, 1, 2, 3}));
  // A zlib stream ends in a four-byte checksum, so cutting three bytes leaves the data whole and
  // the checksum incomplete. It must still be refused.
  truncated.resize(truncated.size() - 3);
  const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  std::vector<std::uint8_t> bomb(16u << 20, 0);  // 16 MiB of zeros: a few KiB compressed

  struct Case {
    std::string text;
    std::string message;
  };
  const std::string prefix = "invalid solution text: ";
  // `Zh==` differs from the valid `Zg==` in bits that the padding discards. The size limit is 8 +
  // 8 * 171798 = 1374392 bytes, the count word plus a full record. A count of 3 needs 32 bytes and
  // a count of 1 needs 16, so 24 bytes fit neither. The count of 2^40 also mismatches its record,
  // but the limit is what gets reported.
  const Case cases[] = {
      {"abc", "invalid base64: length 3 is not a multiple of 4"},
      {"ab!d", "invalid base64: unexpected character at offset 2"},
      {"ab=dabcd", "invalid base64: unexpected character at offset 2"},
      {"a===", "invalid base64: unexpected character at offset 1"},
      {"Zh==", "invalid base64: nonzero trailing bits before the padding"},
      {base64_encode(garbage), "corrupt or truncated zlib stream"},
      {base64_encode(corrupt), "corrupt or truncated zlib stream"},
      {base64_encode(truncated), "corrupt or truncated zlib stream"},
      {trailing, "trailing bytes after the zlib stream"},
      {text_of_record(bomb), "decompressed record exceeds the limit of 1374392 bytes"},
      {text_of_record({1, 2, 3}), "record shorter than its entry count"},
      {text_of_record(le_words({3, 1, 2})), "record of 24 bytes does not hold 3 entries"},
      {text_of_record(le_words({1, 1, 2})), "record of 24 bytes does not hold 1 entries"},
      {text_of_record(le_words({1ull << 40, 1})), "entry count 1099511627776 exceeds the limit of 171798"},
  };
  for (const Case& c : cases) {
    auto solution = parse_solution(c.text);
    ASSERT_FALSE(solution.ok()) << c.message;
    EXPECT_EQ(solution.error().message(), prefix + c.message);
  }
}

TEST(SolutionText, ValuesOfTheWrongKindNameTheThreeLayers) {
  // None of these is a string, so there is no text to decode and the message lacks the `invalid
  // solution text: ` prefix.
  for (const json& value : {json(7), json::array(), json(nullptr)}) {
    auto solution = read_solution(value);
    ASSERT_FALSE(solution.ok());
    EXPECT_EQ(solution.error().message(),
              "invalid type: " + describe_json_value(value) +
                  ", expected a base64 encoded, zlib compressed, binary serialized Solution");
  }
}

}  // namespace
}  // namespace vorn::vector_search
