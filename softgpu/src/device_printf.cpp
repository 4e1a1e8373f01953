/*
 * Formats a device-side printf on the host from a format string and a packed argument buffer. The
 * loop copies plain text, rebuilds each conversion as a small format of its own, takes the
 * matching value from the buffer and lets snprintf render it. The whole text is collected first
 * and written to stdout in one call.
 */
#include "device_printf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace softgpu {

namespace {

template <typename T>
T take(const char*& cursor) {
  // Rounds the address up to the alignment of T before reading. In a buffer that starts on a
  // multiple of 8, an int leaves the cursor at offset 4; a double then gives (4 + 7) / 8 * 8 = 8
  // and moves the cursor to 16.
  auto address = reinterpret_cast<uintptr_t>(cursor);
  address = (address + alignof(T) - 1) / alignof(T) * alignof(T);
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  cursor = reinterpret_cast<const char*>(address + sizeof(T));
  return value;
}

}  // namespace

int device_printf(const char* format, const char* arguments) {
  if (!format) return -1;
  std::string out;
  const char* cursor = arguments;
  char piece[512];
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    // One conversion: flags, width, precision, length, conversion letter.
    std::string spec = "%";
    ++p;
    while (*p && std::strchr("-+ #0", *p)) spec += *p++;
    // A star takes its int from the buffer before the value itself, so the order of reads matches
    // the order of arguments. With 6 stored, "%*d" becomes "%6d".
    auto number_or_star = [&] {
      if (*p == '*') {
        spec += std::to_string(cursor ? take<int>(cursor) : 0);
        ++p;
      }
      while (*p >= '0' && *p <= '9') spec += *p++;
    };
    number_or_star();
    if (*p == '.') {
      spec += *p++;
      number_or_star();
    }
    int longs = 0;
    bool size_modifier = false;
    while (*p && std::strchr("hlLqjzt", *p)) {
      if (*p == 'l' || *p == 'q' || *p == 'L') ++longs;
      if (*p == 'j' || *p == 'z' || *p == 't') size_modifier = true;
      ++p;
    }
    const char conversion = *p ? *p++ : '\0';
    // Without an argument buffer, output stops at the first conversion; the text before it is
    // still printed.
    if (!conversion || !cursor) break;
    spec += conversion;
    int n = 0;
    switch (conversion) {
      case 'd':
      case 'i':
        // The length letters were left out of spec, so 64-bit values get "ll" put back: "%5zd" is
        // rendered as "%5lld".
        if (longs || size_modifier)
          n = std::snprintf(piece, sizeof piece, (spec.substr(0, spec.size() - 1) + "ll" + conversion).c_str(),
                            take<long long>(cursor));
        else n = std::snprintf(piece, sizeof piece, spec.c_str(), take<int>(cursor));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs || size_modifier)
          n = std::snprintf(piece, sizeof piece, (spec.substr(0, spec.size() - 1) + "ll" + conversion).c_str(),
                            take<unsigned long long>(cursor));
        else n = std::snprintf(piece, sizeof piece, spec.c_str(), take<unsigned>(cursor));
        break;
      case 'c': n = std::snprintf(piece, sizeof piece, spec.c_str(), take<int>(cursor)); break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': n = std::snprintf(piece, sizeof piece, spec.c_str(), take<double>(cursor)); break;
      case 's': {
        const char* text = take<const char*>(cursor);
        n = std::snprintf(piece, sizeof piece, spec.c_str(), text ? text : "(null)");
        break;
      }
      case 'p': n = std::snprintf(piece, sizeof piece, spec.c_str(), take<void*>(cursor)); break;
      // An unknown letter is copied out as text and takes no value; continue goes on with the
      // outer loop, skipping the append below.
      default: out += spec; continue;
    }
    // snprintf returns the length it wanted, which can exceed the buffer: a 600-character string
    // reports 600, but only the 511 characters present are appended.
    if (n > 0) out.append(piece, std::min<std::size_t>(std::size_t(n), sizeof piece - 1));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return int(out.size());
}

}  // namespace softgpu
