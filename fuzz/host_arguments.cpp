// The host's readers of command-line texts on arbitrary bytes. The first byte
// picks the reader, the rest is the text; file arguments read the text from a
// memory file of this process's own. Each reader gives a value within its documented
// range or an error with a message.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "challenges/vector_search/instance_shape.h"
#include "host/arguments.h"
#include "host/sha256.h"

namespace {

// A file that holds the current input, for the "@FILE" forms: an anonymous
// memory file named through /proc, so that no run leaves a file behind.
const std::string& scratch_file() {
  static const std::string kPath = [] {
    const int fd = memfd_create("vorn_fuzz_host_arguments", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return kPath;
}

std::string as_file_argument(std::string_view text) {
  std::ofstream(scratch_file(), std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
  return "@" + scratch_file();
}

template <class T>
void expect_message(const vorn::Outcome<T>& outcome) {
  if (!outcome.ok() && outcome.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      // Refused: the empty text only. Exactly 64 hexadecimal digits are the
      // seed's bytes; any other text is hashed.
      auto seed = host::parse_seed_text(text);
      if (seed.ok() == text.empty()) std::abort();
      const bool bare_hex =
          text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      if (seed.ok() && !bare_hex &&
          *seed != host::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
        std::abort();
      expect_message(seed);
      break;
    }
    case 1: {
      auto track = host::parse_track_argument(text);
      if (track.ok() && (track->num_queries == 0 || track->num_queries > vector_search::kMaxNumQueries)) std::abort();
      expect_message(track);
      break;
    }
    case 2: {
      if (text.starts_with('@')) break;  // paths of the fuzzer's choosing are left alone
      // Text inputs drop surrounding ASCII whitespace and keep the rest as it is.
      auto inline_text = host::read_hyperparameter_argument(text);
      if (inline_text.ok() && *inline_text != host::trim_ascii_whitespace(text)) std::abort();
      expect_message(inline_text);
      break;
    }
    case 3: {
      const std::string_view trimmed = host::trim_ascii_whitespace(text);
      auto from_file = host::read_hyperparameter_argument(as_file_argument(text));
      if (from_file.ok() && *from_file != trimmed) std::abort();
      auto solution_text = host::read_text_argument(as_file_argument(text), "solution");
      if (!solution_text.ok() || *solution_text != trimmed) std::abort();  // a readable file is read whole
      expect_message(from_file);
      break;
    }
    case 4: {
      auto shard = host::parse_shard(text);
      if (shard.ok() && (shard->index < 1 || shard->index > shard->count)) std::abort();
      expect_message(shard);
      break;
    }
    case 5: {
      auto device = host::parse_device_kind(text);
      if (device.ok() != (text == "soft" || text == "cuda")) std::abort();
      expect_message(device);
      break;
    }
  }
  return 0;
}
