// SHA-256 against libsodium's, on both block engines, for lengths around every padding edge
// and for input fed in uneven pieces.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <vector>

#include "release/Sha256.h"

namespace qv::test {
namespace {

// Fixed-seed random inputs are hashed once by libsodium, and the result is compared with a fresh
// Sha256 object for each engine, so a failure repeats with the same bytes. The known-digest test
// uses literal values instead and so does not depend on libsodium being right.
Sha256Digest Reference(const std::vector<std::uint8_t>& bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::vector<std::uint8_t> RandomBytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(length);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(Sha256, KnownDigestsOnBothEngines) {
  for (Sha256Engine engine : {SHA256_ENGINE_BEST, SHA256_ENGINE_PORTABLE}) {
    Sha256 empty(engine);
    EXPECT_EQ(DigestHex(empty.Final()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 abc(engine);
    abc.Update("abc", 3);
    EXPECT_EQ(DigestHex(abc.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks once padded.
    Sha256 two(engine);
    // 56 bytes plus the 0x80 marker and the 8-byte length make 65, one more than a 64-byte block
    // holds, so the padding spills into a second block.
    two.Update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56);
    EXPECT_EQ(DigestHex(two.Final()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
}

TEST(Sha256, EveryLengthUpToFourBlocksMatchesTheReference) {
  // 4 * 64 + 1 = 257 bytes; the loop includes both ends, so it covers 0 to 257.
  const std::vector<std::uint8_t> all = RandomBytes(4 * SHA256_BLOCK_BYTES + 1, 7);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const std::vector<std::uint8_t> input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    const Sha256Digest expected = Reference(input);
    for (Sha256Engine engine : {SHA256_ENGINE_BEST, SHA256_ENGINE_PORTABLE}) {
      Sha256 sha(engine);
      // At length 0 the vector's data() may be null, so Update has to accept that with a zero
      // size.
      sha.Update(input.data(), input.size());
      EXPECT_EQ(sha.Final(), expected) << "length " << length << " engine " << int{engine};
    }
  }
}

TEST(Sha256, UnevenPiecesGiveTheDigestOfTheWhole) {
  const std::vector<std::uint8_t> input = RandomBytes(100000, 11);
  const Sha256Digest expected = Reference(input);
  // Not reseeded between engines, so each one gets different cuts.
  std::mt19937 random(5);
  for (Sha256Engine engine : {SHA256_ENGINE_BEST, SHA256_ENGINE_PORTABLE}) {
    Sha256 sha(engine);
    std::size_t at = 0;
    while (at < input.size()) {
      // Pieces run from 0 to 299 bytes: empty updates, partial blocks and several blocks at once.
      // The cap makes the last piece end exactly at the input's end.
      const std::size_t piece = std::min<std::size_t>(random() % 300, input.size() - at);
      sha.Update(input.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(sha.Final(), expected) << "engine " << int{engine};
  }
  EXPECT_EQ(Sha256Of(input.data(), input.size()), expected);
}

}  // namespace
}  // namespace qv::test
