/*
 * Computes SHA-256 over input that arrives in pieces of any size. The constructor picks one of two
 * block functions, which share the same signature and state layout. Update hands whole blocks
 * straight to it and keeps the remainder in buffer_; Final pads that remainder, compresses it and
 * writes out the state. Between calls buffer_ holds fewer than 64 bytes, which both Update and
 * Final rely on.
 */
#include "release/Sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "release/PublisherKey.h"

namespace qv {
namespace {

// One word per round; the SHA instruction path loads them four at a time, so they must stay
// contiguous and in order.
constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::size_t LENGTH_FIELD_BYTES = 8;  // the message's bit count closing the last block

// n must be 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Widens each byte before shifting, as a byte of 0x80 or more shifted by 24 would not fit a signed
// int. Bytes 61 62 63 80 give 0x61626380.
inline std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Folds count blocks into state in order. All sums wrap modulo 2^32, as SHA-256 requires, hence
// the unsigned types.
void CompressPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += SHA256_BLOCK_BYTES) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian32(blocks + 4 * i);
    // Each word needs those 2, 7, 15 and 16 places back, so the first 16 come from the block and
    // the rest follow in order.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[i] + w[i];
      const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Shifts from h down to a, so each variable is read before it is overwritten; e takes the
      // old d before d changes.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adds the block's result to the state it started from, which then feeds the next block.
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
  }
}

#if defined(__x86_64__)
// Four rounds per step: the state lives as ABEF and CDGH, each sha256rnds2 does two rounds,
// and sha256msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaInstructions(std::uint32_t* state,
                                                                          const std::uint8_t* blocks,
                                                                          std::size_t count) {
  // Reverses the bytes within each 32-bit lane, doing for four words what LoadBigEndian32 does for
  // one.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // Vector names list lanes from high to low, so a, first in memory, is last in dcba. The loads
  // are unaligned because state is only known to be aligned for 32-bit words.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += SHA256_BLOCK_BYTES) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    __m128i w[4];
    for (int step = 0; step < 16; ++step) {
      // w is a ring of the latest 16 schedule words, four per entry; step s uses entry s % 4.
      __m128i& current = w[step % 4];
      if (step < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * step)), byteSwap);
      }
      __m128i message =
          _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * step)));
      // Yields the new ABEF, while the old abef becomes the new CDGH. The two variables thus swap
      // roles here, and the second call below swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      if (step >= 3 && step <= 14) {
        __m128i& next = w[(step + 1) % 4];
        // Adds the words seven places back. This must run before sha256msg1 below overwrites the
        // entry it reads: at step 3 it needs w[2] unchanged, and that same step then transforms
        // w[2].
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(step + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      // sha256rnds2 reads only the low two lanes, so the upper two words move down for the second
      // pair of rounds.
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      // Starts an entry three steps before it is used: step 1 prepares w[0] for step 4, and step
      // 12 prepares the last one, for step 15.
      if (step >= 1 && step <= 12) {
        __m128i& previous = w[(step + 3) % 4];
        previous = _mm_sha256msg1_epu32(previous, current);
      }
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  // Undoes the lane order set up on entry, so state is again a to h in memory, as Final and the
  // portable code expect.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

// Asks for all three instruction sets named in the target attribute above; a failed CPUID query
// counts as no support.
bool ProcessorHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}
#else
bool ProcessorHasSha() { return false; }
#endif

}  // namespace

bool Sha256::HasShaInstructions() {
  // A function-local static, so the processor is asked once, and initialisation is thread-safe.
  static const bool has = ProcessorHasSha();
  return has;
}

Sha256::Sha256(Sha256Engine engine) : compress_(CompressPortable) {
#if defined(__x86_64__)
  // The target attribute lets that function compile without build-wide flags, so this run-time
  // check is what keeps it from running on a processor lacking the instructions.
  if (engine == SHA256_ENGINE_BEST && HasShaInstructions()) compress_ = CompressShaInstructions;
#else
  (void)engine;
#endif
  std::memcpy(state_, INITIAL_STATE, sizeof state_);
}

void Sha256::Update(const void* bytes, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  totalBytes_ += length;
  if (buffered_ > 0) {
    // With 10 bytes buffered and 200 fed, 54 fill the block, 128 go directly as two blocks and 18
    // are kept.
    const std::size_t take = std::min(length, SHA256_BLOCK_BYTES - buffered_);
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += take;
    in += take;
    length -= take;
    // Still short of a block, so the input is used up and nothing may be compressed yet.
    if (buffered_ < SHA256_BLOCK_BYTES) return;
    compress_(state_, buffer_, 1);
    buffered_ = 0;
  }
  const std::size_t whole = length / SHA256_BLOCK_BYTES;
  if (whole > 0) compress_(state_, in, whole);
  in += whole * SHA256_BLOCK_BYTES;
  length -= whole * SHA256_BLOCK_BYTES;
  if (length > 0) std::memcpy(buffer_, in, length);
  buffered_ = length;
}

Sha256Digest Sha256::Final() {
  const std::uint64_t bits = totalBytes_ * 8;
  // There is always room for this byte, as Update never leaves a full buffer.
  buffer_[buffered_++] = 0x80;
  // The bit count needs the last 8 bytes. With 55 bytes buffered the marker makes 56 and one block
  // is enough; with 56 it makes 57, so this block is zero-filled and the count goes into another.
  if (buffered_ > SHA256_BLOCK_BYTES - LENGTH_FIELD_BYTES) {
    std::memset(buffer_ + buffered_, 0, SHA256_BLOCK_BYTES - buffered_);
    compress_(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, SHA256_BLOCK_BYTES - LENGTH_FIELD_BYTES - buffered_);
  // Writes the bit count big-endian from the last byte backwards; for a 3-byte input it is 24, so
  // the block ends in 0x18.
  for (std::size_t i = 0; i < LENGTH_FIELD_BYTES; ++i)
    buffer_[SHA256_BLOCK_BYTES - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress_(state_, buffer_, 1);
  Sha256Digest digest{};
  // Written by shifts, so the digest is big-endian whatever the processor's byte order.
  for (std::size_t i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  return digest;
}

Sha256Digest Sha256Of(const void* bytes, std::size_t length) {
  Sha256 sha;
  sha.Update(bytes, length);
  return sha.Final();
}

std::string DigestHex(const Sha256Digest& digest) { return HexText(digest.data(), digest.size()); }

}  // namespace qv
