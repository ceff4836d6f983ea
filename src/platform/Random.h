// The process-wide random generator: MT19937 with this system's seeding.
//
// Seeding forces the seed odd and fills the 624 state words with x = x * 69069. Drawing
// before any seeding seeds once from the operating system's secure random source, so two
// runs never draw the same sequence. Calls are serialised by a lock.
//
// The generator is seeded with 32 bits, so whoever sees some of its output can find the
// rest by trying every seed: secrets (keys, handshake numbers, cookie secrets) come from
// SecureRandomBytes instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

void SeedRandom(std::uint32_t seed);  // seeds the shared generator
std::uint32_t NextRandom();           // next 32-bit output of the shared generator
std::uint32_t SecureRandomWord();     // 32 bits from getrandom(), for seeding
// Fills out with length bytes from getrandom() (blocking until the system's pool is ready).
// False, with out wiped, when the source fails; a secret must then not be made at all.
bool SecureRandomBytes(void* out, std::size_t length);

// The generator itself, for callers that want a private stream (tests, simulations).
class MersenneTwister {
 public:
  void Seed(std::uint32_t seed);  // this system's seeding; the next Next() twists first
  std::uint32_t Next();           // next tempered word; seeds from SecureRandomWord() when never seeded

 private:
  void Twist();
  std::uint32_t state_[624] = {};
  int left_ = -1;                 // words left before the next twist; -1: never seeded
  std::uint32_t* next_ = state_;  // next word to hand out
};

}  // namespace qv
