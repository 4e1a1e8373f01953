#pragma once
// SHA-256 digests (OpenSSL's libcrypto): seed texts, per-nonce seeds and the
// checksums of generated buffers.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorn::host {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vorn::host
