// DataBlockEncryptor: seals and opens the datagrams of one secured connection.
//
// A sealed datagram is, before encryption:
//   0  4  checksum (little-endian) of bytes 4..L-1, see EexecChecksum
//   4  1  random byte
//   5  1  padding byte: high nibble random, low nibble P = number of padding bytes (0..15)
//   6  P  random padding bytes
//   6+P n the datagram's bytes
// L = n + 6 + P is the smallest multiple of 16 that holds n + 6 bytes. Block 0 is enciphered
// with AES-128 on its own; the blocks after it are chained backwards from the last one,
// which is mixed with the ciphertext of block 0. Random bytes come from NextRandom.
//
// Sealing and opening work in place, never allocate, and use AES-NI when the processor
// has it. One encryptor belongs to one connection and is used by one thread at a time.
#pragma once

#include <cstdint>

namespace qv {

constexpr std::uint32_t DATA_BLOCK_KEY_BYTES = 16;    // link key length
constexpr std::uint32_t DATA_BLOCK_SIZE = 16;         // AES block; sealed lengths are multiples
constexpr std::uint32_t DATA_BLOCK_HEADER_BYTES = 6;  // checksum, random byte, padding byte
constexpr std::uint32_t DATA_BLOCK_MAX_GROWTH = 21;   // most bytes sealing adds (header + 15 padding)

// Which AES implementation an encryptor runs.
enum AesEngine : std::uint8_t {
  AES_ENGINE_AUTO,      // AES-NI when the processor has it, else the tables
  AES_ENGINE_TABLE,     // portable table implementation
  AES_ENGINE_HARDWARE,  // AES-NI instructions
};

// Length of the sealed form of an n-byte datagram (n >= 1).
constexpr std::uint32_t SealedLength(std::uint32_t n) {
  return (n + DATA_BLOCK_HEADER_BYTES + DATA_BLOCK_SIZE - 1) / DATA_BLOCK_SIZE * DATA_BLOCK_SIZE;
}

// The sealed datagram checksum: the sum of the bytes that the eexec encryption of the Type 1
// font format (r = 55665, c1 = 52845, c2 = 22719) makes of data[0..length-1].
std::uint32_t EexecChecksum(const unsigned char* data, std::uint32_t length);

// True when this processor has the AES-NI and SSE4.1 instructions (asked once).
bool HardwareAesAvailable();

class DataBlockEncryptor {
 public:
  DataBlockEncryptor();  // no key installed; engine AES_ENGINE_AUTO
  ~DataBlockEncryptor();  // wipes the key schedules
  DataBlockEncryptor(const DataBlockEncryptor&) = default;
  DataBlockEncryptor& operator=(const DataBlockEncryptor&) = default;

  // Builds both key schedules from a 16-byte link key. The key is read as text: the first
  // zero byte ends it and every key byte from there on counts as 0, on both ends.
  void InstallKey(const unsigned char* key);
  void RemoveKey();  // the schedules stay, but KeyInstalled() turns false
  bool KeyInstalled() const { return keyInstalled_; }

  // Seals input[0..inputLength-1] (inputLength >= 1) into output and sets outputLength to
  // SealedLength(inputLength). Output may equal input; it needs inputLength + 21 bytes.
  void EncryptBlocks(const unsigned char* input, std::uint32_t inputLength, unsigned char* output,
                     std::uint32_t& outputLength);
  // Opens a sealed datagram of inputLength bytes into output (inputLength bytes of room;
  // may equal input). On success the unsealed bytes start output and outputLength is their
  // count. False for a length that is not a positive multiple of 16, a padding count that
  // does not fit, or a checksum mismatch (also what a wrong key gives); output then holds
  // garbage and outputLength is unchanged.
  bool DecryptBlocks(const unsigned char* input, std::uint32_t inputLength, unsigned char* output,
                     std::uint32_t& outputLength);

  // Chooses the AES implementation (tests and benchmarks compare them). False, with nothing
  // changed, when AES_ENGINE_HARDWARE is asked for on a processor without AES-NI.
  bool SelectEngine(AesEngine engine);
  AesEngine Engine() const { return engine_; }  // the engine in use: TABLE or HARDWARE

 private:
  alignas(16) unsigned char encryptionKeys_[11 * DATA_BLOCK_SIZE];  // round keys 0..10
  alignas(16) unsigned char decryptionKeys_[11 * DATA_BLOCK_SIZE];  // equivalent inverse cipher, round 10..0
  bool keyInstalled_ = false;
  AesEngine engine_;
};

}  // namespace qv
