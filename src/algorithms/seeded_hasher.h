#pragma once
// Hash keys derived from a challenge seed, for solvers that hash vectors.
#include <array>
#include <cstdint>

namespace vorn::algorithms {

// The four keys k0..k3: seed word i (bytes 8i..8i+7, big-endian) XOR the i-th
// 64-bit word of pi's hexadecimal fraction, digits 65 to 128.
std::array<std::uint64_t, 4> seeded_hasher(const std::array<std::uint8_t, 32>& seed);

}  // namespace vorn::algorithms
