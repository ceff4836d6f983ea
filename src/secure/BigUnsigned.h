// Fixed-width unsigned big integers for the key exchange: 128, 256 and 512 bits.
//
// A value is an array of 32-bit words, least significant first; its byte form is
// little-endian (byte 0 least significant). Everything here is plain arithmetic on small
// fixed sizes: no allocation, no failure paths beyond the few documented false results.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/Assert.h"

namespace qv {

template <int W>
struct BigUnsigned {
  static_assert(W >= 1);
  static constexpr int WORDS = W;
  static constexpr int BYTES = 4 * W;

  std::uint32_t word[W] = {};  // least significant word first

  static BigUnsigned FromWord(std::uint32_t value) {
    BigUnsigned r;
    r.word[0] = value;
    return r;
  }
  static BigUnsigned FromWords(const std::uint32_t* words) {  // W words, least significant first
    BigUnsigned r;
    std::memcpy(r.word, words, sizeof r.word);
    return r;
  }
  static BigUnsigned FromBytes(const unsigned char* bytes) {  // BYTES bytes, little-endian
    BigUnsigned r;
    for (int i = 0; i < W; ++i)
      r.word[i] = std::uint32_t{bytes[4 * i]} | (std::uint32_t{bytes[4 * i + 1]} << 8) |
                  (std::uint32_t{bytes[4 * i + 2]} << 16) | (std::uint32_t{bytes[4 * i + 3]} << 24);
    return r;
  }
  void ToBytes(unsigned char* bytes) const {  // BYTES bytes, little-endian
    for (int i = 0; i < W; ++i)
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(word[i] >> (8 * b));
  }

  bool IsZero() const {
    std::uint32_t any = 0;
    for (int i = 0; i < W; ++i) any |= word[i];
    return any == 0;
  }
  bool IsOdd() const { return (word[0] & 1) != 0; }
  bool Bit(int index) const { return ((word[index / 32] >> (index % 32)) & 1) != 0; }
  void SetBit(int index) { word[index / 32] |= 1u << (index % 32); }
  int BitLength() const {  // index of the highest set bit plus one; 0 for zero
    for (int i = W - 1; i >= 0; --i)
      if (word[i] != 0) return 32 * i + 32 - std::countl_zero(word[i]);
    return 0;
  }
  int WordLength() const {  // words up to the highest non-zero one
    int n = W;
    while (n > 0 && word[n - 1] == 0) --n;
    return n;
  }
  // The same value at another width; QV_ASSERT that nothing is cut off when narrowing.
  template <int V>
  BigUnsigned<V> Resize() const {
    BigUnsigned<V> r;
    for (int i = 0; i < W; ++i) {
      if (i < V)
        r.word[i] = word[i];
      else
        QV_ASSERT(word[i] == 0);
    }
    return r;
  }

  friend bool operator==(const BigUnsigned& a, const BigUnsigned& b) {
    return std::memcmp(a.word, b.word, sizeof a.word) == 0;
  }
};

using BigInt128 = BigUnsigned<4>;
using BigInt256 = BigUnsigned<8>;
using BigInt512 = BigUnsigned<16>;

// -1, 0 or 1 as a < b, a = b, a > b.
template <int W>
int Compare(const BigUnsigned<W>& a, const BigUnsigned<W>& b) {
  for (int i = W - 1; i >= 0; --i)
    if (a.word[i] != b.word[i]) return a.word[i] < b.word[i] ? -1 : 1;
  return 0;
}

// a += b; returns the carry out of the top word.
template <int W>
std::uint32_t AddInPlace(BigUnsigned<W>& a, const BigUnsigned<W>& b) {
  std::uint64_t carry = 0;
  for (int i = 0; i < W; ++i) {
    carry += std::uint64_t{a.word[i]} + b.word[i];
    a.word[i] = static_cast<std::uint32_t>(carry);
    carry >>= 32;
  }
  return static_cast<std::uint32_t>(carry);
}

// a -= b; returns 1 when it borrowed (b was larger).
template <int W>
std::uint32_t SubtractInPlace(BigUnsigned<W>& a, const BigUnsigned<W>& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < W; ++i) {
    const std::uint64_t d = std::uint64_t{a.word[i]} - b.word[i] - borrow;
    a.word[i] = static_cast<std::uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<std::uint32_t>(borrow);
}

// a -= value (a small number); returns the borrow.
template <int W>
std::uint32_t SubtractWord(BigUnsigned<W>& a, std::uint32_t value) {
  return SubtractInPlace(a, BigUnsigned<W>::FromWord(value));
}

// The full product of two W-word numbers.
template <int W>
BigUnsigned<2 * W> Multiply(const BigUnsigned<W>& a, const BigUnsigned<W>& b) {
  BigUnsigned<2 * W> r;
  for (int i = 0; i < W; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < W; ++j) {
      carry += std::uint64_t{a.word[i]} * b.word[j] + r.word[i + j];
      r.word[i + j] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    r.word[i + W] = static_cast<std::uint32_t>(carry);
  }
  return r;
}

// a >> shift, 0 <= shift < 32 * W.
template <int W>
BigUnsigned<W> ShiftRight(const BigUnsigned<W>& a, int shift) {
  BigUnsigned<W> r;
  const int words = shift / 32, bits = shift % 32;
  for (int i = 0; i + words < W; ++i) {
    std::uint64_t v = a.word[i + words];
    if (i + words + 1 < W) v |= std::uint64_t{a.word[i + words + 1]} << 32;
    r.word[i] = static_cast<std::uint32_t>(v >> bits);
  }
  return r;
}

// a mod divisor for a non-zero 32-bit divisor.
template <int W>
std::uint32_t RemainderWord(const BigUnsigned<W>& a, std::uint32_t divisor) {
  QV_ASSERT(divisor != 0);
  std::uint64_t rem = 0;
  for (int i = W - 1; i >= 0; --i) rem = ((rem << 32) | a.word[i]) % divisor;
  return static_cast<std::uint32_t>(rem);
}

// quotient = numerator / divisor and remainder = numerator mod divisor (divisor non-zero;
// either result pointer may be null). Knuth's algorithm D on 32-bit digits.
template <int N, int D>
void DivideWithRemainder(const BigUnsigned<N>& numerator, const BigUnsigned<D>& divisor,
                         BigUnsigned<N>* quotient, BigUnsigned<D>* remainder) {
  const int n = divisor.WordLength();
  const int m = numerator.WordLength();
  QV_ASSERT(n > 0);
  BigUnsigned<N> q;
  BigUnsigned<D> r;
  if (m < n) {
    for (int i = 0; i < m; ++i) r.word[i] = numerator.word[i];
  } else if (n == 1) {
    std::uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      const std::uint64_t cur = (rem << 32) | numerator.word[i];
      q.word[i] = static_cast<std::uint32_t>(cur / divisor.word[0]);
      rem = cur % divisor.word[0];
    }
    r.word[0] = static_cast<std::uint32_t>(rem);
  } else {
    // Normalise so the divisor's top digit has its high bit set; then each quotient digit
    // estimate is at most 2 too large.
    const int s = std::countl_zero(divisor.word[n - 1]);
    std::uint32_t vn[D];
    std::uint32_t un[N + 1];
    for (int i = n - 1; i > 0; --i)
      vn[i] = static_cast<std::uint32_t>((std::uint64_t{divisor.word[i]} << s) |
                                         (std::uint64_t{divisor.word[i - 1]} >> (32 - s)));
    vn[0] = divisor.word[0] << s;
    un[m] = static_cast<std::uint32_t>(std::uint64_t{numerator.word[m - 1]} >> (32 - s));
    for (int i = m - 1; i > 0; --i)
      un[i] = static_cast<std::uint32_t>((std::uint64_t{numerator.word[i]} << s) |
                                         (std::uint64_t{numerator.word[i - 1]} >> (32 - s)));
    un[0] = numerator.word[0] << s;

    constexpr std::uint64_t BASE = std::uint64_t{1} << 32;
    for (int j = m - n; j >= 0; --j) {
      const std::uint64_t top = (std::uint64_t{un[j + n]} << 32) | un[j + n - 1];
      std::uint64_t qhat = top / vn[n - 1];
      std::uint64_t rhat = top % vn[n - 1];
      while (qhat >= BASE || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
        --qhat;
        rhat += vn[n - 1];
        if (rhat >= BASE) break;
      }
      // un[j..j+n] -= qhat * vn
      std::int64_t borrow = 0;
      std::int64_t t = 0;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t p = qhat * vn[i];
        t = static_cast<std::int64_t>(un[i + j]) - borrow - static_cast<std::int64_t>(p & 0xFFFFFFFFu);
        un[i + j] = static_cast<std::uint32_t>(t);
        borrow = static_cast<std::int64_t>(p >> 32) - (t >> 32);
      }
      t = static_cast<std::int64_t>(un[j + n]) - borrow;
      un[j + n] = static_cast<std::uint32_t>(t);
      if (t < 0) {  // qhat was one too large: add the divisor back
        --qhat;
        std::uint64_t carry = 0;
        for (int i = 0; i < n; ++i) {
          carry += std::uint64_t{un[i + j]} + vn[i];
          un[i + j] = static_cast<std::uint32_t>(carry);
          carry >>= 32;
        }
        un[j + n] = static_cast<std::uint32_t>(un[j + n] + carry);
      }
      q.word[j] = static_cast<std::uint32_t>(qhat);
    }
    for (int i = 0; i < n - 1; ++i)
      r.word[i] = static_cast<std::uint32_t>((std::uint64_t{un[i]} >> s) |
                                             (std::uint64_t{un[i + 1]} << (32 - s)));
    r.word[n - 1] = un[n - 1] >> s;
  }
  if (quotient) *quotient = q;
  if (remainder) *remainder = r;
}

// a mod modulus at the modulus' width.
template <int N, int D>
BigUnsigned<D> Remainder(const BigUnsigned<N>& a, const BigUnsigned<D>& modulus) {
  BigUnsigned<D> r;
  DivideWithRemainder(a, modulus, static_cast<BigUnsigned<N>*>(nullptr), &r);
  return r;
}

// a * b mod modulus (a, b of any size; the product is reduced at once).
template <int W>
BigUnsigned<W> MultiplyModulo(const BigUnsigned<W>& a, const BigUnsigned<W>& b, const BigUnsigned<W>& modulus) {
  return Remainder(Multiply(a, b), modulus);
}

// The inverse of a modulo m by the extended Euclidean algorithm. False when gcd(a, m) != 1
// or m < 2. The coefficients are kept reduced modulo m, so they never need a sign.
template <int W>
bool ModularInverse(const BigUnsigned<W>& a, const BigUnsigned<W>& m, BigUnsigned<W>& inverse) {
  if (m.BitLength() < 2) return false;
  BigUnsigned<W> r0 = m, r1 = Remainder(a, m);
  BigUnsigned<W> t0, t1 = BigUnsigned<W>::FromWord(1);  // r_i = t_i * a (mod m)
  while (!r1.IsZero()) {
    BigUnsigned<W> quotient, rest;
    DivideWithRemainder(r0, r1, &quotient, &rest);
    r0 = r1;
    r1 = rest;
    const BigUnsigned<W> qt = MultiplyModulo(quotient, t1, m);
    BigUnsigned<W> t2 = t0;
    if (SubtractInPlace(t2, qt)) AddInPlace(t2, m);  // wraps back into [0, m)
    t0 = t1;
    t1 = t2;
  }
  if (!(r0 == BigUnsigned<W>::FromWord(1))) return false;
  inverse = t0;
  return true;
}

// Montgomery arithmetic modulo a fixed odd modulus of W words, for the exponentiations.
template <int W>
class MontgomeryModulus {
 public:
  MontgomeryModulus() = default;
  // False (and unusable) for an even modulus or one below 3.
  bool Prepare(const BigUnsigned<W>& modulus) {
    ready_ = false;
    if (!modulus.IsOdd() || modulus.BitLength() < 2) return false;
    modulus_ = modulus;
    std::uint32_t inv = modulus.word[0];  // Newton: inverse of word 0 modulo 2^32
    for (int i = 0; i < 5; ++i) inv *= 2 - modulus.word[0] * inv;
    factor_ = 0u - inv;
    BigUnsigned<2 * W + 1> r2;  // R^2 = 2^(64 W)
    r2.word[2 * W] = 1;
    rSquared_ = Remainder(r2, modulus);
    BigUnsigned<W + 1> r;  // R = 2^(32 W)
    r.word[W] = 1;
    one_ = Remainder(r, modulus);
    ready_ = true;
    return true;
  }
  bool Ready() const { return ready_; }
  const BigUnsigned<W>& Modulus() const { return modulus_; }

  // base^exponent mod modulus for a base below the modulus, by square-and-multiply
  // over the exponent's bits from the top.
  template <int E>
  BigUnsigned<W> Power(const BigUnsigned<W>& base, const BigUnsigned<E>& exponent) const {
    QV_ASSERT(ready_ && Compare(base, modulus_) < 0);
    const BigUnsigned<W> b = Multiply(base, rSquared_);
    BigUnsigned<W> x = one_;
    for (int bit = exponent.BitLength() - 1; bit >= 0; --bit) {
      x = Multiply(x, x);
      if (exponent.Bit(bit)) x = Multiply(x, b);
    }
    return Multiply(x, BigUnsigned<W>::FromWord(1));  // out of Montgomery form
  }
  // x^2 mod modulus for x below the modulus.
  BigUnsigned<W> Square(const BigUnsigned<W>& x) const {
    return Multiply(Multiply(x, x), rSquared_);
  }

 private:
  // a * b / R mod modulus (coarsely integrated operand scanning); a, b below the modulus.
  BigUnsigned<W> Multiply(const BigUnsigned<W>& a, const BigUnsigned<W>& b) const {
    std::uint32_t t[W + 2] = {};
    for (int i = 0; i < W; ++i) {
      std::uint64_t carry = 0;
      for (int j = 0; j < W; ++j) {
        carry += std::uint64_t{a.word[j]} * b.word[i] + t[j];
        t[j] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
      }
      carry += t[W];
      t[W] = static_cast<std::uint32_t>(carry);
      t[W + 1] = static_cast<std::uint32_t>(carry >> 32);
      const std::uint32_t mq = t[0] * factor_;
      carry = (std::uint64_t{mq} * modulus_.word[0] + t[0]) >> 32;
      for (int j = 1; j < W; ++j) {
        carry += std::uint64_t{mq} * modulus_.word[j] + t[j];
        t[j - 1] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
      }
      carry += t[W];
      t[W - 1] = static_cast<std::uint32_t>(carry);
      t[W] = t[W + 1] + static_cast<std::uint32_t>(carry >> 32);
    }
    BigUnsigned<W> r = BigUnsigned<W>::FromWords(t);
    if (t[W] != 0 || Compare(r, modulus_) >= 0) SubtractInPlace(r, modulus_);
    return r;
  }

  BigUnsigned<W> modulus_;
  BigUnsigned<W> rSquared_;  // R^2 mod modulus, to enter Montgomery form
  BigUnsigned<W> one_;       // R mod modulus: 1 in Montgomery form
  std::uint32_t factor_ = 0;  // -modulus^-1 mod 2^32
  bool ready_ = false;
};

}  // namespace qv
