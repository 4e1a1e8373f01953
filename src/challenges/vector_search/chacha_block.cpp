/*
 * Computes ChaCha blocks on the host and draws one 32-bit word from a seed. The seed fills the key
 * words of a 16-word state, which is mixed by quarter rounds and then added to its own starting
 * value.
 */
#include "challenges/vector_search/chacha_block.h"

namespace vorn::vector_search {
namespace {

// Needs bits from 1 to 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
constexpr std::uint32_t rotate_left(std::uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void quarter_round(ChaChaState& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] ^= s[a];
  s[d] = rotate_left(s[d], 16);
  s[c] += s[d];
  s[b] ^= s[c];
  s[b] = rotate_left(s[b], 12);
  s[a] += s[b];
  s[d] ^= s[a];
  s[d] = rotate_left(s[d], 8);
  s[c] += s[d];
  s[b] ^= s[c];
  s[b] = rotate_left(s[b], 7);
}

}  // namespace

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
  ChaChaState state = input;
  // Each pass does two rounds, so an odd count is rounded up: 5 would run 6.
  for (int i = 0; i < rounds; i += 2) {
    // Column round, then diagonal round.
    quarter_round(state, 0, 4, 8, 12);
    quarter_round(state, 1, 5, 9, 13);
    quarter_round(state, 2, 6, 10, 14);
    quarter_round(state, 3, 7, 11, 15);
    quarter_round(state, 0, 5, 10, 15);
    quarter_round(state, 1, 6, 11, 12);
    quarter_round(state, 2, 7, 8, 13);
    quarter_round(state, 3, 4, 9, 14);
  }
  // Without this addition the rounds could be run backwards to recover the input.
  for (int i = 0; i < 16; ++i) state[i] += input[i];
  return state;
}

std::uint32_t chacha12_first_word(const std::array<std::uint8_t, 32>& seed) {
  // "expand 32-byte k": the constants of the 256-bit-key variant.
  ChaChaState input{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
  for (int word = 0; word < 8; ++word) {
    const std::uint8_t* bytes = &seed[4 * word];
    // Assembled by shifts, so the result is the same on any host byte order: bytes 1, 2, 0, 0 give
    // 0x0201.
    input[4 + word] = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                      std::uint32_t(bytes[3]) << 24;
  }
  // Words 12 to 15 (block counter and stream number) stay zero.
  return chacha_block(input, 12)[0];
}

}  // namespace vorn::vector_search
