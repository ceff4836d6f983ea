// Sha256: the SHA-256 digest of a byte sequence, all at once or in pieces (libsodium's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

constexpr std::size_t SHA256_BYTES = 32;                  // bytes of a digest
using Sha256Digest = std::array<std::uint8_t, SHA256_BYTES>;

// A digest being computed over pieces fed in order.
class Sha256 {
 public:
  Sha256();                                               // an empty input so far
  void Update(const void* bytes, std::size_t length);    // appends bytes to the input
  Sha256Digest Final();                                   // the digest of everything fed; the object is spent

 private:
  alignas(16) unsigned char state_[128];                  // libsodium's crypto_hash_sha256_state
};

Sha256Digest Sha256Of(const void* bytes, std::size_t length);  // the digest of one piece
std::string DigestHex(const Sha256Digest& digest);             // 64 lower-case hex digits

}  // namespace qv
