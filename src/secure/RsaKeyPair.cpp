#include "secure/RsaKeyPair.h"

#include <numeric>

#include "platform/Random.h"
#include "secure/ProbablePrime.h"

namespace qv {
namespace {

constexpr std::uint32_t EXPONENT_START = 0xFFFF;     // the first exponent tried is this + 2
constexpr std::uint32_t SMALL_EXPONENT_START = 3;    // when phi is below EXPONENT_START

BigInt128 MinusOne(BigInt128 x) {
  SubtractWord(x, 1);
  return x;
}

}  // namespace

void RsaKeyPair::GenerateKeyPair() {
  const BigInt128 a = FindProbablePrime();
  const BigInt128 b = FindProbablePrime();
  // Two distinct probable primes of 128 bits always make a pair; equal draws (never seen in
  // practice) are drawn again rather than producing a broken key.
  if (!AdoptFactors(a, b)) GenerateKeyPair();
}

bool RsaKeyPair::GenerateSecretKeyPair() {
  const CandidateSource secure = [](std::uint32_t* words, std::size_t count) {
    return SecureRandomBytes(words, count * sizeof *words);
  };
  for (;;) {
    BigInt128 a, b;
    if (!FindProbablePrime(secure, a) || !FindProbablePrime(secure, b)) return false;
    if (AdoptFactors(a, b)) return true;  // equal draws (never seen) are drawn again
  }
}

bool RsaKeyPair::AdoptFactors(const BigInt128& a, const BigInt128& b) {
  const bool swap = Compare(a, b) > 0;
  const BigInt128 p = swap ? b : a;
  const BigInt128 q = swap ? a : b;
  if (p == q || !p.IsOdd() || !q.IsOdd() || p.BitLength() < 2) return false;

  const BigInt128 p1 = MinusOne(p), q1 = MinusOne(q);
  const BigInt256 n = Multiply(p, q);
  const BigInt256 phi = Multiply(p1, q1);

  std::uint32_t e = Compare(BigInt256::FromWord(EXPONENT_START), phi) > 0 ? SMALL_EXPONENT_START
                                                                           : EXPONENT_START;
  do {
    if (e > UINT32_MAX - 2) return false;  // no odd 32-bit exponent coprime to phi
    e += 2;
  } while (std::gcd(e, RemainderWord(phi, e)) != 1);

  BigInt256 d;
  if (!ModularInverse(BigInt256::FromWord(e), phi, d)) return false;
  BigInt128 qInverse;
  if (!ModularInverse(Remainder(q, p), p, qInverse)) return false;

  MontgomeryModulus<8> nModulus;
  MontgomeryModulus<4> pModulus, qModulus;
  if (!nModulus.Prepare(n) || !pModulus.Prepare(p) || !qModulus.Prepare(q)) return false;

  e_ = e;
  n_ = n;
  d_ = d;
  p_ = p;
  q_ = q;
  dModP1_ = Remainder(d, p1);
  dModQ1_ = Remainder(d, q1);
  qInverseModP_ = qInverse;
  nModulus_ = nModulus;
  pModulus_ = pModulus;
  qModulus_ = qModulus;
  factorsKnown_ = true;
  return true;
}

bool RsaKeyPair::AdoptPublicKey(std::uint32_t exponent, const BigInt256& modulus) {
  MontgomeryModulus<8> nModulus;
  if (!nModulus.Prepare(modulus)) return false;
  // A new public key replaces any earlier pair entirely: old factors would not match it.
  *this = RsaKeyPair();
  e_ = exponent;
  n_ = modulus;
  nModulus_ = nModulus;
  return true;
}

bool RsaKeyPair::PublicEncrypt(const BigInt256& message, BigInt256& cipher) const {
  if (!nModulus_.Ready()) return false;
  cipher = nModulus_.Power(Remainder(message, n_), BigUnsigned<1>::FromWord(e_));
  return true;
}

bool RsaKeyPair::PrivateDecrypt(const BigInt256& cipher, BigInt256& message) const {
  if (!factorsKnown_) return false;
  const BigInt128 m1 = pModulus_.Power(Remainder(cipher, p_), dModP1_);
  const BigInt128 m2 = qModulus_.Power(Remainder(cipher, q_), dModQ1_);
  // h = q^-1 (m1 - m2) mod p, then m = m2 + h q, which lies below p q.
  BigInt128 difference = m1;
  if (SubtractInPlace(difference, Remainder(m2, p_))) AddInPlace(difference, p_);
  const BigInt128 h = MultiplyModulo(qInverseModP_, difference, p_);
  message = Multiply(h, q_);
  AddInPlace(message, m2.Resize<8>());
  return true;
}

}  // namespace qv
