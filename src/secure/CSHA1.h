// CSHA1: the SHA-1 hash (FIPS 180-1), used for the secured handshake's cookies.
//
// Begin, Feed any number of times, Finish, then read Digest. Objects are short-lived locals.
#pragma once

#include <cstdint>

#include "platform/MemoryHooks.h"

namespace qv {

constexpr std::uint32_t SHA1_DIGEST_BYTES = 20;
constexpr std::uint32_t SHA1_BLOCK_BYTES = 64;

class CSHA1 : public MemoryOverride {
 public:
  CSHA1() { Begin(); }
  ~CSHA1();  // wipes the working state

  void Begin();  // starts a new hash: initial chaining words, bit count 0
  void Feed(const void* data, std::uint32_t length);  // absorbs bytes, one 64-byte block at a time
  void Finish();  // pads, stores the digest, clears the working state and begins anew
  const unsigned char* Digest() const { return digest_; }  // the 20 bytes of the last Finish

 private:
  void ProcessBlock(const unsigned char* block);

  std::uint32_t chain_[5];             // chaining words H0..H4
  std::uint64_t bitCount_;             // message length so far, in bits
  unsigned char buffer_[SHA1_BLOCK_BYTES];  // bytes of the block being filled
  unsigned char digest_[SHA1_DIGEST_BYTES] = {};  // result of the last Finish
};

}  // namespace qv
