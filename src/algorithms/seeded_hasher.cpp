#include "algorithms/seeded_hasher.h"

namespace vorn::algorithms {

namespace {
// Hexadecimal digits 65 to 128 of pi's fraction, 16 digits to a word.
constexpr std::array<std::uint64_t, 4> kPiWords = {0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xc0ac29b7c97c50ddull,
                                                   0x3f84d5b5b5470917ull};
}  // namespace

std::array<std::uint64_t, 4> seeded_hasher(const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint64_t, 4> keys{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) word = (word << 8) | seed[8 * i + b];
    keys[i] = word ^ kPiWords[i];
  }
  return keys;
}

}  // namespace vorn::algorithms
