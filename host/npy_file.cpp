/*
 * Writes the header of a float32 matrix file and parses integer vectors from files already in
 * memory. Reading goes from magic and version to header length, then the header's text fields,
 * then the data, and each stage checks the sizes the next one relies on. Malformed input comes
 * back as an error prefixed with the caller's name for it.
 */
#include "host/npy_file.h"

#include <cstring>
#include <regex>

namespace vorn::host {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";

template <class T>
T little_endian(const char* bytes) {
  // Copying avoids a misaligned read, since the bytes can start at any address.
  T value{};
  std::memcpy(&value, bytes, sizeof value);  // the host is little-endian (x86-64, AArch64)
  return value;
}

}  // namespace

bool looks_like_npy(std::string_view bytes) { return bytes.starts_with(kMagic); }

std::string npy_float32_matrix_header(std::uint64_t rows, std::uint64_t columns) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(columns) + "), }";
  // Magic, version, length and header end on a 64-byte boundary, with a line feed last.
  const std::size_t unpadded = kMagic.size() + 4 + header.size() + 1;
  // For shape (10, 4) the unpadded size is 71, so 57 spaces bring the total to 128. The outer
  // remainder adds none when the size is already a multiple of 64.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string file(kMagic);
  file += '\x01';
  file += '\x00';
  file += char(header.size() & 0xff);
  file += char(header.size() >> 8);
  return file + header;
}

Outcome<std::vector<std::uint64_t>> read_npy_indices(std::string_view bytes, std::string_view what) {
  const auto wrong = [&](const std::string& why) { return fail(Error(std::string(what) + ": " + why)); };
  // Ten bytes cover the version and the two-byte length read below.
  if (!looks_like_npy(bytes) || bytes.size() < 10) return wrong("not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_length = 0, start = 0;
  if (major == 1) {
    header_length = little_endian<std::uint16_t>(bytes.data() + 8);
    start = 10;
  } else if ((major == 2 || major == 3) && bytes.size() >= 12) {
    header_length = little_endian<std::uint32_t>(bytes.data() + 8);
    start = 12;
  } else {
    return wrong("unsupported .npy version " + std::to_string(major));
  }
  if (bytes.size() - start < header_length) return wrong("the .npy header is cut short");
  const std::string header(bytes.substr(start, header_length));
  static const std::regex kDescrPattern(R"('descr'\s*:\s*'([<|=>]?)([iu])([48])')");
  static const std::regex kFortranPattern(R"('fortran_order'\s*:\s*False)");
  // Twelve digits at most keep std::stoull within range. The optional comma accepts a one-element
  // tuple such as (5,), while (5, 2) does not match.
  static const std::regex kShapePattern(R"('shape'\s*:\s*\(\s*(\d{1,12})\s*,?\s*\))");
  std::smatch descr, shape;
  if (!std::regex_search(header, descr, kDescrPattern) || descr[1] == ">")
    return wrong("expected a little-endian integer array (uint32, int32, uint64 or int64)");
  if (!std::regex_search(header, kFortranPattern)) return wrong("expected a C-ordered array");
  if (!std::regex_search(header, shape, kShapePattern)) return wrong("expected a one-dimensional array");
  const std::uint64_t count = std::stoull(shape[1]);
  const bool is_signed = descr[2] == "i";
  const std::size_t width = descr[3] == "4" ? 4 : 8;
  const std::string_view data = bytes.substr(start + header_length);
  // Dividing first rules out a count whose product with the width would overflow. Extra trailing
  // bytes are refused as well.
  if (count > data.size() / width || data.size() != count * width)
    return wrong("holds " + std::to_string(data.size()) + " bytes of data, not the " + std::to_string(count) +
                 " values of its shape");
  std::vector<std::uint64_t> indices(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* at = data.data() + i * width;
    const std::int64_t value = width == 4 ? (is_signed ? std::int64_t(little_endian<std::int32_t>(at))
                                                       : std::int64_t(little_endian<std::uint32_t>(at)))
                                          : little_endian<std::int64_t>(at);
    if (is_signed && value < 0) return wrong("value " + std::to_string(i) + " is negative");
    // A uint64 above the int64 maximum would have turned negative in `value`, so it is read again
    // as unsigned.
    indices[i] = width == 8 && !is_signed ? little_endian<std::uint64_t>(at) : std::uint64_t(value);
  }
  return indices;
}

}  // namespace vorn::host
