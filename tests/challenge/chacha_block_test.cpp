// The ChaCha block function against published vectors. The ChaCha20 vector is
// the block-function example of RFC 8439 (section 2.3.2). The ChaCha12 vector
// (all-zero key, counter and nonce) was computed with a second, independently
// written implementation whose 20-round output was first checked against a
// library ChaCha20; it agrees with the published ChaCha12 zero-key keystream
// (9bf49a6a0755f953...).
#include <gtest/gtest.h>

#include "challenges/vector_search/chacha_block.h"
#include "challenges/vector_search/instance_shape.h"

namespace vorn::vector_search {
namespace {

ChaChaState keyed_state(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                        const std::array<std::uint32_t, 3>& nonce) {
  ChaChaState state{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
  for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = nonce[i];
  return state;
}

TEST(ChaChaBlock, TwentyRoundsMatchTheRfc8439BlockVector) {
  // Key 00 01 .. 1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  const ChaChaState input = keyed_state(
      {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu, 0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu}, 1,
      {0x09000000u, 0x4a000000u, 0x00000000u});
  const ChaChaState expected{0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u,
                             0x9aaa2204u, 0x4e6cd4c3u, 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                             0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  EXPECT_EQ(chacha_block(input, 20), expected);
}

TEST(ChaChaBlock, TwelveRoundsMatchTheZeroKeyVector) {
  const ChaChaState expected{0x6a9af49bu, 0x53f95507u, 0x12ce1f81u, 0xd583265fu, 0xbbc32904u, 0x1474e049u,
                             0xa589007eu, 0x5f15ae2eu, 0x79f86405u, 0xc0e37ad2u, 0x3428e82cu, 0x798cfaacu,
                             0x2c9f623au, 0x1969dea0u, 0x2fe80b61u, 0xbe261341u};
  EXPECT_EQ(chacha_block(keyed_state({}, 0, {}), 12), expected);
  EXPECT_EQ(chacha12_first_word(std::array<std::uint8_t, 32>{}), expected[0]);
}

TEST(ChaChaBlock, SeedBytesAreReadAsLittleEndianKeyWords) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = std::uint8_t(i + 1);
  const ChaChaState input = keyed_state(
      {0x04030201u, 0x08070605u, 0x0c0b0a09u, 0x100f0e0du, 0x14131211u, 0x18171615u, 0x1c1b1a19u, 0x201f1e1du}, 0, {});
  EXPECT_EQ(chacha12_first_word(seed), chacha_block(input, 12)[0]);
  // Same value from the independent implementation as the vector above.
  EXPECT_EQ(chacha12_first_word(seed), 0xaa00158cu);
  EXPECT_EQ(seed_fraction(seed), float(0xaa00158cu >> 8) * 0x1p-24f);
}

}  // namespace
}  // namespace vorn::vector_search
