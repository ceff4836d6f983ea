#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Random.h"

namespace qv {
namespace {

TEST(Random, EvenSeedEqualsSeedPlusOne) {
  MersenneTwister a, b;
  a.Seed(1234);
  b.Seed(1235);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(a.Next(), b.Next()) << "at output " << i;
}

// The seeding differs from the reference one, but the twist and tempering are standard:
// reproduce the state fill by hand, load it into std::mt19937's generator through its
// textual state form, and compare outputs across several regenerations.
TEST(Random, TwistAndTemperingMatchStandardMt19937) {
  const std::uint32_t seed = 4357;
  std::uint32_t x = seed | 1u;
  std::string state;
  for (int i = 0; i < 624; ++i) {
    state += std::to_string(x) + " ";
    x *= 69069u;
  }
  state += "624";  // index: the standard engine twists before its next output
  std::mt19937 reference;
  std::istringstream(state) >> reference;

  MersenneTwister ours;
  ours.Seed(seed);
  for (int i = 0; i < 624 * 3 + 5; ++i) ASSERT_EQ(ours.Next(), reference()) << "at output " << i;
}

TEST(Random, SharedGeneratorIsReproducibleAfterSeeding) {
  SeedRandom(99);
  std::uint32_t first[10];
  for (auto& v : first) v = NextRandom();
  SeedRandom(98);  // even: forced odd, same as 99
  for (auto v : first) EXPECT_EQ(NextRandom(), v);
}

TEST(Random, UnseededGeneratorsSeedThemselvesDifferently) {
  MersenneTwister a, b;
  // Each seeds itself from the secure source on first use; 64 equal outputs would mean the
  // same seed or no seeding at all.
  int equal = 0;
  for (int i = 0; i < 64; ++i) equal += a.Next() == b.Next();
  EXPECT_LT(equal, 64);
}

TEST(Random, SecureWordsDiffer) {
  std::uint32_t a = SecureRandomWord(), b = SecureRandomWord(), c = SecureRandomWord();
  EXPECT_FALSE(a == b && b == c);
}

TEST(Random, SecureBytesFillTheWholeBufferAndDiffer) {
  // 4096 bytes: more than one getrandom() call may hand out, so the loop must go on.
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(SecureRandomBytes(a.data(), a.size()));
  ASSERT_TRUE(SecureRandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Every byte written: the last 64 bytes are not all still zero.
  EXPECT_NE(std::count(a.end() - 64, a.end(), 0), 64);
  EXPECT_TRUE(SecureRandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace qv
