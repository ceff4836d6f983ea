/*
 * Finds 128-bit probable primes by drawing random candidates until one passes trial division and
 * Miller-Rabin. The trial primes are computed at compile time, and both search functions share one
 * loop that differs only in where candidate words come from.
 */
#include "secure/ProbablePrime.h"

#include <array>

#include "platform/Random.h"

namespace qv {
namespace {

// The first 256 odd primes, 3 .. 1621, computed by a sieve at compile time.
constexpr std::array<std::uint16_t, 256> OddPrimes() {
  std::array<std::uint16_t, 256> primes{};
  int count = 0;
  for (int n = 3; count < 256; n += 2) {
    // Dividing by the primes found so far, up to the square root, is enough: 9 is caught by 3
    // because 3 * 3 <= 9.
    bool prime = true;
    for (int i = 0; i < count && primes[i] * primes[i] <= n; ++i)
      if (n % primes[i] == 0) prime = false;
    if (prime) primes[count++] = static_cast<std::uint16_t>(n);
  }
  return primes;
}

// Every other entry of that table: positions 0, 2, 4, ..., 254.
constexpr std::array<std::uint16_t, TRIAL_DIVISION_PRIME_COUNT> TrialPrimes() {
  constexpr auto odd = OddPrimes();
  static_assert(odd[0] == 3 && odd[1] == 5 && odd[255] == 1621);
  std::array<std::uint16_t, TRIAL_DIVISION_PRIME_COUNT> trial{};
  for (int i = 0; i < TRIAL_DIVISION_PRIME_COUNT; ++i) trial[i] = odd[2 * i];
  return trial;
}

constexpr auto TRIAL_PRIMES = TrialPrimes();
static_assert(TRIAL_PRIMES[0] == 3 && TRIAL_PRIMES[1] == 7 && TRIAL_PRIMES[2] == 13 &&
              TRIAL_PRIMES[127] == 1619);

BigInt128 DrawWords() {
  BigInt128 value;
  for (int i = 0; i < 4; ++i) value.word[i] = NextRandom();
  return value;
}

}  // namespace

const std::uint16_t* TrialDivisionPrimes() { return TRIAL_PRIMES.data(); }

bool IsProbablePrime(const BigInt128& candidate, int rounds, PrimalityTrace* trace) {
  for (std::uint16_t prime : TRIAL_PRIMES) {
    // A candidate equal to a table prime is rejected too, so 7 returns false.
    if (RemainderWord(candidate, prime) == 0) {
      if (trace) ++trace->trialDivisionRejects;
      return false;
    }
  }
  // An even candidate or one below 3 has no Montgomery form; it is composite or too small
  // for this test either way (the search never makes one).
  MontgomeryModulus<4> modulus;
  if (!modulus.Prepare(candidate)) return false;

  BigInt128 minusOne = candidate;
  SubtractWord(minusOne, 1);
  // For N = 41, N - 1 = 40 gives s = 3 and D = 5. The loop ends because N - 1 is not zero here.
  int s = 0;
  while (!minusOne.Bit(s)) ++s;  // N - 1 = D * 2^s with D odd
  const BigInt128 d = ShiftRight(minusOne, s);

  for (int round = 0; round < rounds; ++round) {
    // Reducing by N - 1 keeps the base below N - 1, which itself would pass for every odd N.
    const BigInt128 base = Remainder(DrawWords(), minusOne);
    if (trace) ++trace->exponentiations;
    BigInt128 x = modulus.Power(base, d);
    if (x == BigInt128::FromWord(1) || x == minusOne) continue;
    bool passed = false;
    for (int i = 1; i < s && !passed; ++i) {
      // With N = 41 and base 3, x goes 38, 9, 40 and the round passes. Reaching 1 without meeting
      // N - 1 first exposes a square root of 1 other than 1 and N - 1, which proves N composite.
      x = modulus.Square(x);
      if (x == minusOne) passed = true;
      else if (x == BigInt128::FromWord(1)) return false;
    }
    if (!passed) return false;
  }
  return true;
}

BigInt128 FindProbablePrime(PrimalityTrace* trace) {
  BigInt128 prime;
  // This source cannot fail, so the result needs no check.
  FindProbablePrime(
      [](std::uint32_t* words, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) words[i] = NextRandom();
        return true;
      },
      prime, trace);
  return prime;
}

bool FindProbablePrime(CandidateSource source, BigInt128& prime, PrimalityTrace* trace) {
  for (;;) {
    BigInt128 candidate;
    if (!source(candidate.word, BigInt128::WORDS)) return false;
    // Bit 127 fixes the length at 128 bits, as ParsePrivateKey demands, and bit 0 makes the
    // candidate odd. A rejected candidate is redrawn whole, with no limit on attempts.
    candidate.SetBit(127);
    candidate.SetBit(0);
    if (IsProbablePrime(candidate, PRIME_SEARCH_ROUNDS, trace)) {
      prime = candidate;
      return true;
    }
  }
}

}  // namespace qv
