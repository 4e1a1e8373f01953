#include "algorithms/seeded_hasher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// Hexadecimal digit `position` (1-based) of pi's fraction, by the
// Bailey-Borwein-Plouffe digit extraction: frac(16^(position-1) * pi).
uint64_t modular_power_of_16(uint64_t exponent, uint64_t modulus) {
  uint64_t result = 1 % modulus, base = 16 % modulus;
  for (; exponent > 0; exponent >>= 1) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

long double series(int j, uint64_t d) {
  long double sum = 0;
  for (uint64_t k = 0; k <= d; ++k) {
    uint64_t denominator = 8 * k + j;
    sum += static_cast<long double>(modular_power_of_16(d - k, denominator)) / denominator;
    sum -= std::floor(sum);
  }
  for (uint64_t k = d + 1; k <= d + 30; ++k) sum += std::pow(16.0L, static_cast<long double>(d) - k) / (8 * k + j);
  return sum - std::floor(sum);
}

unsigned pi_hex_digit(uint64_t position) {
  const uint64_t d = position - 1;
  long double x = 4 * series(1, d) - 2 * series(4, d) - series(5, d) - series(6, d);
  x -= std::floor(x);
  return static_cast<unsigned>(x * 16);
}

// Digits first..first+15 as one word, most significant digit first.
uint64_t pi_word(uint64_t first) {
  uint64_t word = 0;
  for (uint64_t p = first; p < first + 16; ++p) word = (word << 4) | pi_hex_digit(p);
  return word;
}

TEST(PiDigits, ExtractionReproducesTheLeadingDigits) {
  // 3.243F6A88... is the well-known start of pi in hexadecimal.
  EXPECT_EQ(pi_word(1) >> 32, 0x243f6a88u);
}

TEST(SeededHasher, ZeroSeedGivesThePiWords) {
  const auto keys = vorn::algorithms::seeded_hasher({});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(keys[i], pi_word(65 + 16 * i)) << "key " << i;
}

TEST(SeededHasher, SeedBytesEnterBigEndianWordByWord) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 0x01;
  const auto zero = vorn::algorithms::seeded_hasher({});
  const auto keys = vorn::algorithms::seeded_hasher(seed);
  EXPECT_EQ(keys[0] ^ zero[0], 0x0100000000000000ull);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(keys[i], zero[i]) << "key " << i;

  std::array<uint8_t, 32> counting{};
  for (int b = 0; b < 32; ++b) counting[b] = static_cast<uint8_t>(b + 1);
  const auto counted = vorn::algorithms::seeded_hasher(counting);
  EXPECT_EQ(counted[0] ^ zero[0], 0x0102030405060708ull);
  EXPECT_EQ(counted[3] ^ zero[3], 0x191a1b1c1d1e1f20ull);
  EXPECT_EQ(vorn::algorithms::seeded_hasher(counting), counted);
}

}  // namespace
