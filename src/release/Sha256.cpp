#include "release/Sha256.h"

#include <sodium.h>

#include <cstring>

#include "release/PublisherKey.h"

namespace qv {

static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(Sha256), "the state must fit the object");
static_assert(crypto_hash_sha256_BYTES == SHA256_BYTES, "libsodium's digest size");

Sha256::Sha256() {
  std::memset(state_, 0, sizeof state_);
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::Update(const void* bytes, std::size_t length) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), static_cast<const unsigned char*>(bytes),
                            length);
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest.data());
  return digest;
}

Sha256Digest Sha256Of(const void* bytes, std::size_t length) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), static_cast<const unsigned char*>(bytes), length);
  return digest;
}

std::string DigestHex(const Sha256Digest& digest) { return HexText(digest.data(), digest.size()); }

}  // namespace qv
