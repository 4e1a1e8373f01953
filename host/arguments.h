#pragma once
// Readers of the host's command-line texts. Each takes untrusted text and
// returns a value or an error whose message is one line a user can act on.
// None of them touches the GPU or the plug-in, so a fuzz target can call them
// directly.
#include <cstdint>
#include <string>
#include <string_view>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/track.h"
#include "common/error_object.h"

namespace vorn::host {

// Texts read from files (or standard input) are refused beyond this size, so
// a wrong path such as /dev/zero cannot exhaust memory.
inline constexpr std::uint64_t kMaxArgumentFileBytes = 64ull << 20;

enum class DeviceKind { soft, cuda };

// One part of a batch split over machines: `index` counts from 1 to `count`.
struct Shard {
  std::uint32_t index = 1;
  std::uint32_t count = 1;
};

// Exactly 64 hexadecimal digits are the seed's 32 bytes; any other non-empty
// text is hashed to 32 bytes with SHA-256, so "0" (the default) and "42"
// name seeds like any word does. Empty text is refused: it is what an unset
// shell variable gives.
Outcome<vector_search::Seed> parse_seed_text(std::string_view text);

// A decimal integer from `minimum` to `maximum`: digits only, so signs,
// hexadecimal, fractions, exponents and values beyond 64 bits are refused
// with "'TEXT' is not an integer from MIN to MAX".
Outcome<std::uint64_t> parse_integer(std::string_view text, std::uint64_t minimum, std::uint64_t maximum);

// `text` without the ASCII whitespace around it (a file's final line feed).
std::string_view trim_ascii_whitespace(std::string_view text);

// A track text ("num_queries=N"); a track without queries is refused, since
// it has nothing to solve or score.
Outcome<vector_search::Track> parse_track_argument(std::string_view text);
Outcome<vector_search::Track> track_of_queries(std::uint64_t num_queries);

// "@PATH" is the contents of the file PATH, anything else the text itself;
// with `allow_stdin`, "-" is all of standard input. The ASCII whitespace
// around the text is dropped. `what` names the argument in error messages.
Outcome<std::string> read_text_argument(std::string_view argument, std::string_view what, bool allow_stdin = false);
// The same, byte for byte (for binary files).
Outcome<std::string> read_argument_bytes(std::string_view argument, std::string_view what, bool allow_stdin = false);

// The hyperparameters as inline text or "@FILE"; they must be UTF-8.
Outcome<std::string> read_hyperparameter_argument(std::string_view argument);

// "i/n" with 1 <= i <= n.
Outcome<Shard> parse_shard(std::string_view text);

// "soft" or "cuda".
Outcome<DeviceKind> parse_device_kind(std::string_view text);

}  // namespace vorn::host
