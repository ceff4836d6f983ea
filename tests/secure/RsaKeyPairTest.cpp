// The key pair: prime search, adoption in either order, exponent choice, encryption and
// CRT decryption, and the byte forms the handshake sends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Random.h"
#include "secure/ProbablePrime.h"
#include "secure/RsaKeyPair.h"

namespace qv {
namespace {

BigInt128 Words128(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
  const std::uint32_t words[4] = {w0, w1, w2, w3};
  return BigInt128::FromWords(words);
}

// Two 128-bit primes (checked elsewhere with 16 fixed bases) chosen so that gcd(0xFFFF, phi)
// = 1: an exponent search that tried 0xFFFF itself would stop there.
const BigInt128 PRIME_A = Words128(0xEDF6DA0Bu, 0xA8D7CC0Eu, 0x8B2F46C6u, 0xE70F4A75u);
const BigInt128 PRIME_B = Words128(0xD6D478A7u, 0x182CA9E5u, 0xA7C8DA95u, 0xF2D94F89u);
const std::uint32_t MODULUS_AB[8] = {0xB559652Du, 0x195CD6D1u, 0xD63E37BFu, 0x4489AAEFu,
                                     0x8D2E087Fu, 0x4DE60E3Cu, 0x31CF0DA4u, 0xDB309823u};
const std::uint32_t PRIVATE_AB[8] = {0xE985D5B5u, 0x4549F631u, 0x807019DDu, 0xAE60A06Eu,
                                     0x4B2589C5u, 0x81F17930u, 0x237D06F1u, 0x87A9ED10u};
// A prime p with 65537 | p - 1, and a second prime: the first exponent tried is not coprime.
const BigInt128 PRIME_P65537 = Words128(0xDEF56099u, 0xA9C3B9A6u, 0xB21236CDu, 0x800069BEu);
const BigInt128 PRIME_R = Words128(0x6E15B7E9u, 0x5DC93E0Cu, 0x83223377u, 0xA3FA8841u);
const std::uint32_t PRIVATE_PR[8] = {0x496AF16Bu, 0xBF63A3E2u, 0xC00A0D7Du, 0x98837153u,
                                     0x2934098Au, 0x8F15904Cu, 0xB7056B8Fu, 0x1BE9530Fu};

// 0, 1 and a 160-bit message (the handshake's 20 random bytes in an otherwise zero block).
std::vector<BigInt256> Messages() {
  unsigned char block[32] = {};
  for (int i = 0; i < 20; ++i) block[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
  return {BigInt256(), BigInt256::FromWord(1), BigInt256::FromBytes(block)};
}

void ExpectRoundTrips(const RsaKeyPair& pair, const char* what) {
  for (const BigInt256& m : Messages()) {
    BigInt256 c, back;
    ASSERT_TRUE(pair.PublicEncrypt(m, c)) << what;
    ASSERT_TRUE(pair.PrivateDecrypt(c, back)) << what;
    EXPECT_TRUE(back == m) << what << ", message of " << m.BitLength() << " bits";
  }
}

TEST(RsaKeyPair, AdoptFactorsInEitherOrderGivesTheKnownPair) {
  RsaKeyPair ab, ba;
  ASSERT_TRUE(ab.AdoptFactors(PRIME_A, PRIME_B));
  ASSERT_TRUE(ba.AdoptFactors(PRIME_B, PRIME_A));
  for (const RsaKeyPair* pair : {&ab, &ba}) {
    EXPECT_TRUE(pair->FactorsKnown());
    EXPECT_TRUE(pair->PrimeP() == PRIME_A);  // the smaller one
    EXPECT_TRUE(pair->PrimeQ() == PRIME_B);
    EXPECT_EQ(pair->PublicExponent(), 65537u) << "0xFFFF itself is never tried";
    EXPECT_TRUE(pair->Modulus() == BigInt256::FromWords(MODULUS_AB));
    EXPECT_TRUE(pair->PrivateExponent() == BigInt256::FromWords(PRIVATE_AB));
  }
  ExpectRoundTrips(ab, "adopted a, b");
  ExpectRoundTrips(ba, "adopted b, a");
}

TEST(RsaKeyPair, ExponentSearchSkipsValuesSharingAFactorWithPhi) {
  RsaKeyPair pair;
  ASSERT_TRUE(pair.AdoptFactors(PRIME_R, PRIME_P65537));
  EXPECT_EQ(pair.PublicExponent(), 65539u);
  EXPECT_TRUE(pair.PrivateExponent() == BigInt256::FromWords(PRIVATE_PR));
  ExpectRoundTrips(pair, "65537 | p - 1");
}

// Small factors: phi below 0xFFFF starts the search at 3, so the first exponent tried is 5.
TEST(RsaKeyPair, TinyFactorsStartTheExponentSearchAtThree) {
  RsaKeyPair pair;
  ASSERT_TRUE(pair.AdoptFactors(BigInt128::FromWord(13), BigInt128::FromWord(11)));
  EXPECT_EQ(pair.PublicExponent(), 7u);  // phi = 120: 5 shares a factor, 7 does not
  EXPECT_EQ(pair.Modulus().word[0], 143u);
  for (std::uint32_t m = 0; m < 143; ++m) {
    BigInt256 c, back;
    ASSERT_TRUE(pair.PublicEncrypt(BigInt256::FromWord(m), c));
    ASSERT_TRUE(pair.PrivateDecrypt(c, back));
    ASSERT_EQ(back.word[0], m);
  }
  // A message at or above n is taken modulo n.
  BigInt256 c1, c2;
  ASSERT_TRUE(pair.PublicEncrypt(BigInt256::FromWord(150), c1));
  ASSERT_TRUE(pair.PublicEncrypt(BigInt256::FromWord(7), c2));
  EXPECT_TRUE(c1 == c2);
}

TEST(RsaKeyPair, FactorsThatCannotMakeAPairAreRefused) {
  struct Case {
    BigInt128 a, b;
    const char* why;
  };
  const Case cases[] = {
      {PRIME_A, PRIME_A, "equal factors"},
      {BigInt128::FromWord(4), PRIME_B, "even factor"},
      {BigInt128::FromWord(1), PRIME_B, "factor 1"},
      {BigInt128(), PRIME_B, "factor 0"},
      {BigInt128::FromWord(9), BigInt128::FromWord(15), "common factor"},
  };
  for (const Case& c : cases) {
    RsaKeyPair pair;
    ASSERT_TRUE(pair.AdoptFactors(PRIME_A, PRIME_B));
    EXPECT_FALSE(pair.AdoptFactors(c.a, c.b)) << c.why;
    EXPECT_TRUE(pair.Modulus() == BigInt256::FromWords(MODULUS_AB)) << c.why << " changed the pair";
  }
}

TEST(RsaKeyPair, GeneratedPairsHaveFullSizePrimesAndRoundTrip) {
  SeedRandom(2024);
  for (int i = 0; i < 4; ++i) {
    RsaKeyPair pair;
    pair.GenerateKeyPair();
    ASSERT_TRUE(pair.FactorsKnown());
    for (const BigInt128* prime : {&pair.PrimeP(), &pair.PrimeQ()}) {
      EXPECT_TRUE(prime->Bit(127));
      EXPECT_TRUE(prime->Bit(0));
      EXPECT_EQ(prime->BitLength(), 128);
    }
    EXPECT_LE(Compare(pair.PrimeP(), pair.PrimeQ()), 0);
    EXPECT_GE(pair.Modulus().BitLength(), 255);
    EXPECT_EQ(pair.PublicExponent(), 65537u);
    ExpectRoundTrips(pair, "generated");

    // Decryption through p and q equals the plain c^d mod n.
    MontgomeryModulus<8> n;
    ASSERT_TRUE(n.Prepare(pair.Modulus()));
    BigInt256 c, viaCrt;
    ASSERT_TRUE(pair.PublicEncrypt(Messages()[2], c));
    ASSERT_TRUE(pair.PrivateDecrypt(c, viaCrt));
    EXPECT_TRUE(n.Power(c, pair.PrivateExponent()) == viaCrt);
  }
}

TEST(RsaKeyPair, GenerationIsReproducibleFromTheSharedGenerator) {
  RsaKeyPair first, second;
  SeedRandom(5150);
  first.GenerateKeyPair();
  SeedRandom(5150);
  second.GenerateKeyPair();
  EXPECT_TRUE(first.Modulus() == second.Modulus());
}

// Secret pairs never repeat the shared generator's stream: reseeding it alike before two
// generations must not give the same modulus (what an attacker trying every 32-bit seed
// would count on).
TEST(RsaKeyPair, SecretGenerationDoesNotFollowTheSharedGenerator) {
  RsaKeyPair first, second;
  SeedRandom(5150);
  ASSERT_TRUE(first.GenerateSecretKeyPair());
  SeedRandom(5150);
  ASSERT_TRUE(second.GenerateSecretKeyPair());
  EXPECT_FALSE(first.Modulus() == second.Modulus());
  for (const RsaKeyPair* pair : {&first, &second}) {
    ASSERT_TRUE(pair->FactorsKnown());
    EXPECT_EQ(pair->PrimeP().BitLength(), 128);
    EXPECT_EQ(pair->PrimeQ().BitLength(), 128);
    EXPECT_TRUE(IsProbablePrime(pair->PrimeP(), PRIME_SEARCH_ROUNDS));
    EXPECT_TRUE(IsProbablePrime(pair->PrimeQ(), PRIME_SEARCH_ROUNDS));
    ExpectRoundTrips(*pair, "secret");
  }
}

TEST(RsaKeyPair, PrimeSearchFromAFailingSourceGivesUp) {
  BigInt128 prime = BigInt128::FromWord(7);
  EXPECT_FALSE(FindProbablePrime([](std::uint32_t*, std::size_t) { return false; }, prime));
  EXPECT_TRUE(prime == BigInt128::FromWord(7)) << "unchanged";
}

// The handshake: the requester adopts the offered public key and encrypts a block whose
// first 20 bytes are random; the acceptor decrypts and reads bytes 0..15 back.
TEST(RsaKeyPair, PublicKeyAdoptionAndByteFormsMatchTheKnownCiphertext) {
  RsaKeyPair acceptor;
  ASSERT_TRUE(acceptor.AdoptFactors(PRIME_A, PRIME_B));
  unsigned char modulusBytes[32];
  acceptor.Modulus().ToBytes(modulusBytes);
  EXPECT_EQ(modulusBytes[0], 0x2D);  // least significant byte first
  EXPECT_EQ(modulusBytes[31], 0xDB);

  RsaKeyPair requester;
  ASSERT_TRUE(requester.AdoptPublicKey(acceptor.PublicExponent(), BigInt256::FromBytes(modulusBytes)));
  EXPECT_FALSE(requester.FactorsKnown());
  unsigned char block[32] = {};
  for (int i = 0; i < 20; ++i) block[i] = static_cast<unsigned char>(i + 1);
  BigInt256 cipher;
  ASSERT_TRUE(requester.PublicEncrypt(BigInt256::FromBytes(block), cipher));
  unsigned char cipherBytes[32];
  cipher.ToBytes(cipherBytes);
  const unsigned char expected[32] = {0x3b, 0x71, 0x0a, 0x2e, 0xcb, 0x1a, 0x00, 0x90, 0xec, 0x91, 0x4d,
                                      0xcd, 0x75, 0x28, 0xe0, 0x6c, 0x36, 0xa2, 0xb3, 0x76, 0x48, 0x46,
                                      0xd9, 0x8c, 0x61, 0xc1, 0xc6, 0xd5, 0xc9, 0x1a, 0xf4, 0x0c};
  EXPECT_EQ(0, std::memcmp(cipherBytes, expected, 32));

  BigInt256 opened;
  EXPECT_FALSE(requester.PrivateDecrypt(cipher, opened)) << "no factors, no result";
  ASSERT_TRUE(acceptor.PrivateDecrypt(BigInt256::FromBytes(cipherBytes), opened));
  unsigned char openedBytes[32];
  opened.ToBytes(openedBytes);
  EXPECT_EQ(0, std::memcmp(openedBytes, block, 32));
}

TEST(RsaKeyPair, UnusablePublicKeysAreRefused) {
  RsaKeyPair pair;
  BigInt256 c;
  EXPECT_FALSE(pair.PublicEncrypt(BigInt256::FromWord(5), c)) << "no key yet";
  BigInt256 even = BigInt256::FromWords(MODULUS_AB);
  even.word[0] ^= 1;
  EXPECT_FALSE(pair.AdoptPublicKey(65537, even));
  EXPECT_FALSE(pair.AdoptPublicKey(65537, BigInt256()));
  EXPECT_FALSE(pair.AdoptPublicKey(65537, BigInt256::FromWord(1)));
  EXPECT_FALSE(pair.PublicEncrypt(BigInt256::FromWord(5), c));

  // Adopting a public key drops factors adopted before: they would not match it.
  ASSERT_TRUE(pair.AdoptFactors(PRIME_A, PRIME_B));
  ASSERT_TRUE(pair.AdoptPublicKey(3, BigInt256::FromWord(143)));
  EXPECT_FALSE(pair.FactorsKnown());
  ASSERT_TRUE(pair.PublicEncrypt(BigInt256::FromWord(2), c));
  EXPECT_EQ(c.word[0], 8u);
}

TEST(ProbablePrime, TrialDivisionUsesEveryOtherOddPrime) {
  const std::uint16_t* primes = TrialDivisionPrimes();
  EXPECT_EQ(primes[0], 3);
  EXPECT_EQ(primes[1], 7);
  EXPECT_EQ(primes[TRIAL_DIVISION_PRIME_COUNT - 1], 1619);
  auto isPrime = [](int n) {
    for (int d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return n > 1;
  };
  for (int i = 0; i + 1 < TRIAL_DIVISION_PRIME_COUNT; ++i) {
    ASSERT_TRUE(isPrime(primes[i])) << primes[i];
    int between = 0;  // exactly one odd prime is skipped between neighbours
    for (int n = primes[i] + 2; n < primes[i + 1]; n += 2) between += isPrime(n);
    ASSERT_EQ(between, 1) << "between " << primes[i] << " and " << primes[i + 1];
  }
}

// A 128-bit odd candidate with bit 127 set that is a multiple of k, and free of every other
// trial prime when avoidTrialPrimes is set.
BigInt128 MultipleOf(std::uint32_t k, bool avoidTrialPrimes) {
  BigInt128 base;
  base.SetBit(127);
  BigInt128 m;
  DivideWithRemainder(base, BigInt128::FromWord(k), &m, static_cast<BigInt128*>(nullptr));
  for (;; AddInPlace(m, BigInt128::FromWord(1))) {
    const BigInt128 candidate = Multiply(m, BigInt128::FromWord(k)).Resize<4>();
    if (!candidate.IsOdd() || candidate.BitLength() != 128) continue;
    bool clean = true;
    for (int i = 0; avoidTrialPrimes && i < TRIAL_DIVISION_PRIME_COUNT; ++i)
      if (RemainderWord(candidate, TrialDivisionPrimes()[i]) == 0) clean = false;
    if (clean) return candidate;
  }
}

TEST(ProbablePrime, TrialDivisionStopsCandidatesBeforeAnyExponentiation) {
  SeedRandom(31);
  for (std::uint32_t k : {7u, 3u, 1619u}) {
    PrimalityTrace trace;
    EXPECT_FALSE(IsProbablePrime(MultipleOf(k, false), PRIME_SEARCH_ROUNDS, &trace)) << k;
    EXPECT_EQ(trace.trialDivisionRejects, 1u) << k;
    EXPECT_EQ(trace.exponentiations, 0u) << "a multiple of " << k << " reached an exponentiation";
  }
  // 5 sits at an odd position of the table, so only Miller-Rabin can catch its multiples.
  PrimalityTrace trace;
  EXPECT_FALSE(IsProbablePrime(MultipleOf(5, true), PRIME_SEARCH_ROUNDS, &trace));
  EXPECT_EQ(trace.trialDivisionRejects, 0u);
  EXPECT_GE(trace.exponentiations, 1u);
}

TEST(ProbablePrime, KnownPrimesPassAllRoundsAndTheSearchCountsItsWork) {
  for (const BigInt128& prime : {PRIME_A, PRIME_B, PRIME_P65537, PRIME_R}) {
    PrimalityTrace trace;
    EXPECT_TRUE(IsProbablePrime(prime, PRIME_SEARCH_ROUNDS, &trace));
    EXPECT_EQ(trace.exponentiations, static_cast<std::uint32_t>(PRIME_SEARCH_ROUNDS));
  }
  // A product of two large primes has no small factor; Miller-Rabin catches it.
  PrimalityTrace trace;
  const BigInt128 composite = Multiply(BigUnsigned<2>{{0xFFFFFFC5u, 0xFFFFFFFFu}},  // 2^64 - 59
                                       BigUnsigned<2>{{0xFFFFFFE7u, 0x7FFFFFFFu}}).Resize<4>();  // 2^63 - 25
  EXPECT_FALSE(IsProbablePrime(composite, PRIME_SEARCH_ROUNDS, &trace));

  PrimalityTrace search;
  SeedRandom(99);
  const BigInt128 found = FindProbablePrime(&search);
  EXPECT_TRUE(found.Bit(127) && found.Bit(0));
  // Most rejected candidates never reach an exponentiation.
  EXPECT_GT(search.trialDivisionRejects, 0u);
  EXPECT_GE(search.exponentiations, static_cast<std::uint32_t>(PRIME_SEARCH_ROUNDS));
}

}  // namespace
}  // namespace qv
