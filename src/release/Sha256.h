// Sha256: the SHA-256 digest of a byte sequence, all at once or in pieces. Blocks go through
// the processor's SHA instructions where it has them (several times the portable speed),
// otherwise through portable code; both give the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

constexpr std::size_t SHA256_BYTES = 32;                  // bytes of a digest
constexpr std::size_t SHA256_BLOCK_BYTES = 64;            // bytes of one compression block
using Sha256Digest = std::array<std::uint8_t, SHA256_BYTES>;

// How blocks are compressed.
enum Sha256Engine : std::uint8_t {
  SHA256_ENGINE_BEST = 0,      // the processor's SHA instructions when present, else portable
  SHA256_ENGINE_PORTABLE = 1,  // plain C++ (for tests and comparison)
};

// A digest being computed over pieces fed in order.
class Sha256 {
 public:
  explicit Sha256(Sha256Engine engine = SHA256_ENGINE_BEST);  // an empty input so far
  void Update(const void* bytes, std::size_t length);          // appends bytes to the input
  Sha256Digest Final();                                        // the digest of everything fed; the object is spent

  static bool HasShaInstructions();  // whether this processor runs the SHA instruction path

 private:
  using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

  BlockFunction compress_;                           // the engine's block function
  std::uint32_t state_[8];                           // the chaining value
  std::uint8_t buffer_[SHA256_BLOCK_BYTES];          // input not yet a whole block
  std::size_t buffered_ = 0;                         // bytes in buffer_
  std::uint64_t totalBytes_ = 0;                     // bytes fed so far
};

Sha256Digest Sha256Of(const void* bytes, std::size_t length);  // the digest of one piece
std::string DigestHex(const Sha256Digest& digest);             // 64 lower-case hex digits

}  // namespace qv
