/*
 * Checks SHA-1 digests against published test messages, then checks that the way a message is fed
 * does not change its digest. Most cases go through one helper that feeds a message whole,
 * finishes and renders the digest as hex; the piecewise test uses that result as its reference.
 * The order is Feed any number of times, then Finish, then read the digest.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "secure/CSHA1.h"

namespace qv {
namespace {

std::string HexDigest(const CSHA1& sha) {
  std::string text;
  // Two hex digits plus the terminator that snprintf writes.
  char two[3];
  for (std::uint32_t i = 0; i < SHA1_DIGEST_BYTES; ++i) {
    std::snprintf(two, sizeof two, "%02x", sha.Digest()[i]);
    text += two;
  }
  return text;
}

std::string Hash(const std::string& message) {
  CSHA1 sha;
  sha.Feed(message.data(), static_cast<std::uint32_t>(message.size()));
  sha.Finish();
  return HexDigest(sha);
}

TEST(CSHA1, Fips180TestMessages) {
  EXPECT_EQ(Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks of 64, so the padding falls in a block of its own.
  EXPECT_EQ(Hash(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Padding edges: 55 bytes fit the length in the same block, 56 do not; 64 is a whole block.
TEST(CSHA1, FeedingInPiecesEqualsFeedingAtOnce) {
  for (std::size_t length : {26u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    std::string message;
    // The pattern repeats every 51 bytes rather than every 64, so neighbouring blocks differ and a
    // mixed-up block would show.
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char>('A' + i * 7 % 51);
    const std::string whole = Hash(message);
    for (std::size_t first = 0; first <= length; first += 5) {
      // Starting second at first makes the middle piece empty; first = 0 also gives an empty first
      // piece.
      for (std::size_t second = first; second <= length; second += 13) {
        CSHA1 sha;
        sha.Feed(message.data(), static_cast<std::uint32_t>(first));
        sha.Feed(message.data() + first, static_cast<std::uint32_t>(second - first));
        sha.Feed(message.data() + second, static_cast<std::uint32_t>(length - second));
        sha.Finish();
        ASSERT_EQ(HexDigest(sha), whole) << length << " split at " << first << ", " << second;
      }
    }
  }
}

TEST(CSHA1, BeginAndFinishStartAFreshHash) {
  CSHA1 sha;
  sha.Feed("garbage", 7);
  // Must discard the seven buffered bytes and their count, or the digest would cover ten bytes.
  sha.Begin();
  sha.Feed("abc", 3);
  sha.Finish();
  EXPECT_EQ(HexDigest(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
  sha.Feed("abc", 3);  // after Finish the object is ready again
  sha.Finish();
  EXPECT_EQ(HexDigest(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace qv
