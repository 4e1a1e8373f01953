#pragma once
// SHA-256 digests (OpenSSL's libcrypto): seed texts, per-nonce seeds and the
// checksums of generated buffers.
#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;  // libcrypto's EVP_MD_CTX

namespace vorn::host {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);

// The digest of bytes given piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Digest finish();

 private:
  ::evp_md_ctx_st* context_;
};
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vorn::host
