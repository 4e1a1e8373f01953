#pragma once
// The ChaCha block function (Bernstein), with the number of rounds as a
// parameter: the instance draw uses 12 rounds; 20 rounds give the familiar
// ChaCha20 block, which lets the same code be checked against published vectors.
#include <array>
#include <cstdint>

namespace vorn::vector_search {

using ChaChaState = std::array<std::uint32_t, 16>;

// Runs `rounds` rounds (an even number: rounds / 2 double rounds) over `input`
// and adds the input back word by word, modulo 2^32.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// Word 0 of the first ChaCha12 block keyed by `seed` (eight little-endian key
// words), with block counter and stream number all zero.
std::uint32_t chacha12_first_word(const std::array<std::uint8_t, 32>& seed);

}  // namespace vorn::vector_search
