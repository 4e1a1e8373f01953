/*
 * Builds a quoted, printable form of a text, appending it to the caller's string byte by byte.
 */
#include "gpu/lib/escaped_text.h"

namespace vorn::gpu::lib {

void append_quoted(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Unsigned, so bytes from 0x80 up are neither compared as negative nor turned into a negative
    // kHex index: 0xe9 becomes \xe9.
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          out += c;
        } else {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        }
    }
  }
  out += '"';
}

}  // namespace vorn::gpu::lib
