// Probable-prime search for the 128-bit factors of the key pair.
//
// A candidate first meets trial division by every other one of the first 256 odd primes
// (3, 7, 13, 19, ... 1619), then Miller-Rabin rounds with random bases. All random words
// come from the process-wide generator (NextRandom).
#pragma once

#include <cstddef>
#include <cstdint>

#include "secure/BigUnsigned.h"

namespace qv {

constexpr int PRIME_SEARCH_ROUNDS = 5;        // Miller-Rabin rounds per candidate
constexpr int TRIAL_DIVISION_PRIME_COUNT = 128;  // primes the trial division uses

// What one primality test did, for tests that watch how far a candidate got.
struct PrimalityTrace {
  std::uint32_t trialDivisionRejects = 0;  // candidates refused by trial division
  std::uint32_t exponentiations = 0;       // Miller-Rabin exponentiations a^D mod N run
};

// The primes of the trial division, ascending.
const std::uint16_t* TrialDivisionPrimes();

// Trial division, then `rounds` Miller-Rabin rounds; false means composite. The candidate
// is expected odd and above the trial primes, as the search makes them. trace, when given,
// is added to.
bool IsProbablePrime(const BigInt128& candidate, int rounds, PrimalityTrace* trace = nullptr);

// Draws four NextRandom words per candidate (word 0 first), sets bits 127 and 0, and
// returns the first one that passes PRIME_SEARCH_ROUNDS rounds.
BigInt128 FindProbablePrime(PrimalityTrace* trace = nullptr);

// Where a search draws its candidates' words: true with count words written, false when the
// source failed.
using CandidateSource = bool (*)(std::uint32_t* words, std::size_t count);
// The same search with the candidates' words from source (the Miller-Rabin bases still come
// from NextRandom: they need no secrecy). False, with prime unchanged, when source fails.
bool FindProbablePrime(CandidateSource source, BigInt128& prime, PrimalityTrace* trace = nullptr);

}  // namespace qv
