#include "host/arguments.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "challenges/vector_search/instance_shape.h"
#include "gpu/driver/safe/core/utf8_text.h"
#include "host/sha256.h"

namespace vorn::host {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return std::uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return std::uint8_t(c - 'a' + 10);
  return std::uint8_t(c - 'A' + 10);
}

// Reads at most kMaxArgumentFileBytes from `in`; one byte more is an error.
Outcome<std::string> read_bounded(std::istream& in, std::string_view source) {
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxArgumentFileBytes)
      return fail(
          Error(std::string(source) + " is larger than " + std::to_string(kMaxArgumentFileBytes >> 20) + " MiB"));
  }
  if (in.bad()) return fail(Error("cannot read " + std::string(source)));
  return text;
}

Outcome<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, value);
  if (text.empty() || status != std::errc() || stop != end) return fail(Error("not a number"));
  return value;
}

}  // namespace

Outcome<vector_search::Seed> parse_seed_text(std::string_view text) {
  if (text.empty()) return fail(Error("the seed is empty: give 64 hexadecimal digits or any text"));
  vector_search::Seed seed{};
  if (text.size() == 2 * seed.size() && std::all_of(text.begin(), text.end(), is_hex_digit)) {
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = std::uint8_t(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return seed;
  }
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Outcome<std::uint64_t> parse_integer(std::string_view text, std::uint64_t minimum, std::uint64_t maximum) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const bool digits_only =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [stop, status] = std::from_chars(text.data(), end, value);
  if (!digits_only || status != std::errc() || stop != end || value < minimum || value > maximum)
    return fail(Error("'" + std::string(text.substr(0, 80)) + (text.size() > 80 ? "..." : "") +
                      "' is not an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum)));
  return value;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

Outcome<vector_search::Track> track_of_queries(std::uint64_t num_queries) {
  if (num_queries == 0) return fail(Error("the track has no queries: num_queries must be at least 1"));
  if (num_queries > vector_search::kMaxNumQueries)
    return fail(Error("num_queries " + std::to_string(num_queries) + " is above the largest supported track of " +
                      std::to_string(vector_search::kMaxNumQueries) + " queries"));
  return vector_search::Track{std::uint32_t(num_queries)};
}

Outcome<vector_search::Track> parse_track_argument(std::string_view text) {
  auto track = vector_search::parse_track(text);
  if (!track.ok()) return fail(Error("bad track: " + std::string(track.error().message())));
  return track_of_queries(track->num_queries);
}

Outcome<std::string> read_argument_bytes(std::string_view argument, std::string_view what, bool allow_stdin) {
  if (allow_stdin && argument == "-") return read_bounded(std::cin, std::string(what) + " on standard input");
  if (!argument.starts_with('@')) return std::string(argument);
  const std::string path(argument.substr(1));
  if (path.empty()) return fail(Error(std::string(what) + ": '@' must be followed by a file name"));
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(Error(std::string(what) + " file '" + path + "' cannot be opened: " + std::strerror(errno)));
  return read_bounded(file, std::string(what) + " file '" + path + "'");
}

Outcome<std::string> read_text_argument(std::string_view argument, std::string_view what, bool allow_stdin) {
  VORN_TRY_ASSIGN(const std::string text, read_argument_bytes(argument, what, allow_stdin));
  return std::string(trim_ascii_whitespace(text));
}

Outcome<std::string> read_hyperparameter_argument(std::string_view argument) {
  VORN_TRY_ASSIGN(std::string text, read_text_argument(argument, "hyperparameters"));
  if (!gpu::utf8::is_valid(text)) return fail(Error("the hyperparameters are not UTF-8 text"));
  return text;
}

Outcome<Shard> parse_shard(std::string_view text) {
  auto wrong = [&] { return Error("bad shard '" + std::string(text) + "': expected i/n with 1 <= i <= n"); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail(wrong());
  auto index = parse_u32(text.substr(0, slash));
  auto count = parse_u32(text.substr(slash + 1));
  if (!index.ok() || !count.ok() || *index < 1 || *index > *count) return fail(wrong());
  return Shard{*index, *count};
}

Outcome<DeviceKind> parse_device_kind(std::string_view text) {
  if (text == "soft") return DeviceKind::soft;
  if (text == "cuda") return DeviceKind::cuda;
  return fail(Error("unknown device '" + std::string(text) + "': expected soft or cuda"));
}

}  // namespace vorn::host
