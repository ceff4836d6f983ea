/*
 * Computes SHA-1 over input that arrives in pieces of any size. Feed passes full 64-byte blocks to
 * ProcessBlock, which folds them into chain_, and keeps the remainder in buffer_. No separate fill
 * index exists: bitCount_ / 8 modulo 64 gives the bytes waiting, so bitCount_ and buffer_ must
 * change together. Finish pads through the same buffer and writes chain_ out to digest_, which
 * Begin leaves intact.
 */
#include "secure/CSHA1.h"

#include <string.h>  // explicit_bzero

#include <cstring>

namespace qv {
namespace {

// n must stay within 1..31, because a shift by 32 is undefined; the callers pass 1, 5 and 30.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadBigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

CSHA1::~CSHA1() {
  explicit_bzero(chain_, sizeof chain_);
  explicit_bzero(buffer_, sizeof buffer_);
}

void CSHA1::Begin() {
  chain_[0] = 0x67452301u;
  chain_[1] = 0xEFCDAB89u;
  chain_[2] = 0x98BADCFEu;
  chain_[3] = 0x10325476u;
  chain_[4] = 0xC3D2E1F0u;
  bitCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void CSHA1::ProcessBlock(const unsigned char* block) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  std::uint32_t a = chain_[0], b = chain_[1], c = chain_[2], d = chain_[3], e = chain_[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t temp = Rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  chain_[0] += a;
  chain_[1] += b;
  chain_[2] += c;
  chain_[3] += d;
  chain_[4] += e;
  // The schedule starts with the message words themselves, so its stack copy is wiped.
  explicit_bzero(w, sizeof w);
}

void CSHA1::Feed(const void* data, std::uint32_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint32_t used = static_cast<std::uint32_t>((bitCount_ / 8) % SHA1_BLOCK_BYTES);
  bitCount_ += std::uint64_t{length} * 8;
  if (used != 0) {
    // With 60 bytes waiting and 10 arriving, take is 4: the block is completed and processed, and
    // the other 6 start the next one.
    const std::uint32_t take = length < SHA1_BLOCK_BYTES - used ? length : SHA1_BLOCK_BYTES - used;
    std::memcpy(buffer_ + used, bytes, take);
    bytes += take;
    length -= take;
    used += take;
    if (used < SHA1_BLOCK_BYTES) return;
    ProcessBlock(buffer_);
  }
  for (; length >= SHA1_BLOCK_BYTES; bytes += SHA1_BLOCK_BYTES, length -= SHA1_BLOCK_BYTES)
    ProcessBlock(bytes);
  // Nothing is pending here, so the tail goes to the start of buffer_.
  if (length != 0) std::memcpy(buffer_, bytes, length);
}

void CSHA1::Finish() {
  const std::uint64_t messageBits = bitCount_;
  std::uint32_t used = static_cast<std::uint32_t>((bitCount_ / 8) % SHA1_BLOCK_BYTES);
  buffer_[used++] = 0x80;
  // The last 8 bytes hold the bit count. A 55-byte tail plus 0x80 fills exactly 56 and fits; a
  // 56-byte tail makes 57 and needs a second block.
  if (used > 56) {
    std::memset(buffer_ + used, 0, SHA1_BLOCK_BYTES - used);
    ProcessBlock(buffer_);
    used = 0;
  }
  std::memset(buffer_ + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<unsigned char>(messageBits >> (56 - 8 * i));
  ProcessBlock(buffer_);
  for (int i = 0; i < 5; ++i) {
    digest_[4 * i] = static_cast<unsigned char>(chain_[i] >> 24);
    digest_[4 * i + 1] = static_cast<unsigned char>(chain_[i] >> 16);
    digest_[4 * i + 2] = static_cast<unsigned char>(chain_[i] >> 8);
    digest_[4 * i + 3] = static_cast<unsigned char>(chain_[i]);
  }
  // Clear what the message left behind and make the object ready for the next hash, so a
  // Feed after Finish without Begin still hashes correctly instead of from zero words.
  explicit_bzero(buffer_, sizeof buffer_);
  Begin();
}

}  // namespace qv
