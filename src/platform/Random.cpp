/*
 * Produces pseudo-random words from a 624-word state that is reworked in place once it is used up,
 * and raw random bytes straight from getrandom. The free functions share one generator behind a
 * mutex; a generator a caller owns takes no lock. A generator drawn from before seeding takes its
 * seed from getrandom.
 */
#include "platform/Random.h"

#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace qv {
namespace {

constexpr int N = 624;
constexpr int M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908B0DFu;

std::uint32_t Temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  return y ^ (y >> 18);
}

std::uint32_t MixBits(std::uint32_t u, std::uint32_t v) {
  return (u & 0x80000000u) | (v & 0x7FFFFFFFu);
}

std::uint32_t Twisted(std::uint32_t u, std::uint32_t v) {
  return (MixBits(u, v) >> 1) ^ ((v & 1u) ? MATRIX_A : 0u);
}

std::mutex sharedLock;
MersenneTwister sharedGenerator;

}  // namespace

std::uint32_t SecureRandomWord() {
  std::uint32_t word = 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(&word);
  std::size_t got = 0;
  while (got < sizeof word) {
    ssize_t n = getrandom(out + got, sizeof word - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // no entropy source at all: keep what we have rather than spin
    }
  }
  return word;
}

bool SecureRandomBytes(void* out, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = getrandom(bytes + got, length - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      explicit_bzero(out, length);  // a part-random secret is no secret
      return false;
    }
  }
  return true;
}

void MersenneTwister::Seed(std::uint32_t seed) {
  // Seeds 4 and 5 both become 5 and so give the same sequence.
  std::uint32_t x = seed | 1u;
  state_[0] = x;
  for (int i = 1; i < N; ++i) {
    x *= 69069u;
    state_[i] = x;
  }
  left_ = 0;
  next_ = state_;
}

void MersenneTwister::Twist() {
  int k = 0;
  for (; k < N - M; ++k) state_[k] = state_[k + M] ^ Twisted(state_[k], state_[k + 1]);
  // From word 227 on, the partner index wraps to words this pass has already renewed, so the order
  // of the loops matters.
  for (; k < N - 1; ++k) state_[k] = state_[k + M - N] ^ Twisted(state_[k], state_[k + 1]);
  state_[N - 1] = state_[M - 1] ^ Twisted(state_[N - 1], state_[0]);
}

std::uint32_t MersenneTwister::Next() {
  if (--left_ >= 0) return Temper(*next_++);
  // Unseeded, left_ falls from -1 to -2 and a seed is drawn; after Seed it falls from 0 to -1 and
  // only the twist runs.
  if (left_ < -1) Seed(SecureRandomWord());
  Twist();
  // Word 0 is returned by this call, which leaves 623.
  left_ = N - 1;
  next_ = state_ + 1;
  return Temper(state_[0]);
}

void SeedRandom(std::uint32_t seed) {
  std::lock_guard<std::mutex> guard(sharedLock);
  sharedGenerator.Seed(seed);
}

std::uint32_t NextRandom() {
  std::lock_guard<std::mutex> guard(sharedLock);
  return sharedGenerator.Next();
}

}  // namespace qv
