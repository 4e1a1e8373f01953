#include "gpu/driver/safe/core/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace vorn::gpu::utf8 {
namespace {

// Length of the well-formed sequence at `at`, or 0 with `prefix` set to the
// length of its longest valid prefix (at least 1), which is skipped as one unit.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& prefix) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const std::uint8_t next = byte(at + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return 0;
    prefix = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, at, prefix);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, at, prefix);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      at += prefix;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

}  // namespace vorn::gpu::utf8
