// The fixed-width arithmetic under the key exchange, checked against the compiler's 128-bit
// integers where they reach and against identities (q d + r = n, r < d) beyond.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Random.h"
#include "secure/BigUnsigned.h"

namespace qv {
namespace {

using u128 = unsigned __int128;

BigInt128 From128(u128 v) {
  BigInt128 r;
  for (int i = 0; i < 4; ++i) r.word[i] = static_cast<std::uint32_t>(v >> (32 * i));
  return r;
}

u128 To128(const BigInt128& b) {
  u128 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 32) | b.word[i];
  return v;
}

// Random values with a random number of significant words and runs of all-ones and zero
// words, which are what trip the quotient estimate of long division.
template <int W>
BigUnsigned<W> Draw(MersenneTwister& random) {
  BigUnsigned<W> v;
  const int words = 1 + static_cast<int>(random.Next() % W);
  for (int i = 0; i < words; ++i) {
    const std::uint32_t kind = random.Next() % 6;
    v.word[i] = kind == 0 ? 0xFFFFFFFFu : kind == 1 ? 0 : kind == 2 ? 0x80000000u : random.Next();
  }
  if (v.IsZero()) v.word[0] = 1;
  return v;
}

TEST(BigUnsigned, DivisionMatchesNative128BitArithmetic) {
  MersenneTwister random;
  random.Seed(11);
  for (int i = 0; i < 20000; ++i) {
    const BigInt128 a = Draw<4>(random), b = Draw<4>(random);
    BigInt128 q, r;
    DivideWithRemainder(a, b, &q, &r);
    ASSERT_EQ(To128(q), To128(a) / To128(b)) << i;
    ASSERT_EQ(To128(r), To128(a) % To128(b)) << i;
    // The low half of the full product is the native wrapped product.
    const BigUnsigned<8> product = Multiply(a, b);
    BigInt128 low;
    for (int w = 0; w < 4; ++w) low.word[w] = product.word[w];
    ASSERT_EQ(To128(low), To128(a) * To128(b)) << i;
  }
}

TEST(BigUnsigned, WideDivisionSatisfiesTheDivisionIdentity) {
  MersenneTwister random;
  random.Seed(12);
  for (int i = 0; i < 5000; ++i) {
    const BigInt512 n = Draw<16>(random);
    const BigInt256 d = Draw<8>(random);
    BigInt512 q;
    BigInt256 r;
    DivideWithRemainder(n, d, &q, &r);
    ASSERT_LT(Compare(r, d), 0) << i;
    // q * d + r == n, computed at 1024 bits so nothing is lost.
    BigUnsigned<32> back = Multiply(q, d.Resize<16>());
    ASSERT_EQ(AddInPlace(back, r.Resize<32>()), 0u);
    ASSERT_TRUE(back == n.Resize<32>()) << i;
  }
}

TEST(BigUnsigned, AddSubtractShiftAndBytes) {
  BigInt256 a;
  for (auto& w : a.word) w = 0xFFFFFFFFu;
  BigInt256 one = BigInt256::FromWord(1);
  EXPECT_EQ(AddInPlace(a, one), 1u);
  EXPECT_TRUE(a.IsZero());
  EXPECT_EQ(SubtractInPlace(a, one), 1u);
  EXPECT_EQ(a.BitLength(), 256);
  EXPECT_EQ(ShiftRight(a, 200).BitLength(), 56);
  EXPECT_EQ(To128(ShiftRight(From128(u128{0xABCD} << 100), 100)), 0xABCDu);

  unsigned char bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  const BigInt256 v = BigInt256::FromBytes(bytes);
  EXPECT_EQ(v.word[0], 0x04030201u);  // byte 0 is the least significant
  EXPECT_EQ(v.word[7], 0x201F1E1Du);
  unsigned char back[32];
  v.ToBytes(back);
  EXPECT_EQ(0, std::memcmp(back, bytes, 32));
}

TEST(BigUnsigned, ModularInverseAndMontgomeryPower) {
  MersenneTwister random;
  random.Seed(13);
  for (int i = 0; i < 300; ++i) {
    BigInt128 m = Draw<4>(random);
    m.word[0] |= 1;
    if (m.BitLength() < 2) continue;
    const BigInt128 a = Remainder(Draw<4>(random), m);
    BigInt128 inverse;
    if (ModularInverse(a, m, inverse)) {
      EXPECT_EQ(To128(MultiplyModulo(a, inverse, m)), 1u) << i;
    }
    // Power against repeated modular multiplication.
    MontgomeryModulus<4> mont;
    ASSERT_TRUE(mont.Prepare(m));
    const std::uint32_t e = random.Next() % 300;
    BigInt128 expected = Remainder(BigInt128::FromWord(1), m);
    for (std::uint32_t k = 0; k < e; ++k) expected = MultiplyModulo(expected, a, m);
    EXPECT_TRUE(mont.Power(a, BigUnsigned<1>::FromWord(e)) == expected) << i;
    EXPECT_TRUE(mont.Square(a) == MultiplyModulo(a, a, m)) << i;
  }
  BigInt128 inverse;
  EXPECT_FALSE(ModularInverse(BigInt128::FromWord(6), BigInt128::FromWord(9), inverse));  // gcd 3
  EXPECT_TRUE(ModularInverse(BigInt128::FromWord(3), BigInt128::FromWord(7), inverse));
  EXPECT_EQ(inverse.word[0], 5u);
  MontgomeryModulus<8> even;
  EXPECT_FALSE(even.Prepare(BigInt256::FromWord(10)));
  EXPECT_FALSE(even.Prepare(BigInt256::FromWord(1)));
}

}  // namespace
}  // namespace qv
