/*
 * Converts between bytes and base64 text, three bytes to four characters. Both directions pass
 * through a 24-bit group with the first byte on top, and the decoding table is built at compile
 * time from the encoder's alphabet, so the two cannot disagree. The decoder refuses any text the
 * encoder would not produce.
 */
#include "challenges/vector_search/base64.h"

#include <array>

namespace vorn::vector_search {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

constexpr std::array<int, 256> make_values() {
  // Zero is the value of 'A', so the zeroed table must be filled with kInvalid before the 64 real
  // entries go in.
  std::array<int, 256> values{};
  for (int& v : values) v = kInvalid;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<int, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over. The single byte 0xFF gives group 0xFF0000, digits 63 and 48,
  // hence "/w==".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

Outcome<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(Error("invalid base64: length " + std::to_string(text.size()) + " is not a multiple of 4"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Only the last group may be padded. Elsewhere padding stays 0 and '=' fails the table lookup,
    // as it does in the second place of "A===".
    if (last) padding = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      const bool pad_position = j >= 4 - padding;
      const int value = pad_position ? 0 : kValues[c];
      if (value == kInvalid || (pad_position && c != '='))
        return fail(Error("invalid base64: unexpected character at offset " + std::to_string(i + j)));
      group = group << 6 | std::uint32_t(value);
    }
    // Each byte string keeps a single spelling: "/w==" decodes to 0xFF, while "/x==" leaves bit 12
    // set and is refused.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
      return fail(Error("invalid base64: nonzero trailing bits before the padding"));
    bytes.push_back(std::uint8_t(group >> 16));
    if (padding < 2) bytes.push_back(std::uint8_t(group >> 8));
    if (padding < 1) bytes.push_back(std::uint8_t(group));
  }
  return bytes;
}

}  // namespace vorn::vector_search
