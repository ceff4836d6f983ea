// Opens arbitrary bytes as a sealed datagram under an arbitrary key, on both AES engines,
// in place and into another buffer. Buffers are exactly as long as the datagram so any
// read or write past it is caught.
//
// Input: 16 key bytes, a mode byte, then the datagram. Mode bit 0 picks the engine, bit 1
// in-place opening, bit 2 seals the datagram first (so the opening's success path is
// reached), bit 3 then flips the bit the top four mode bits point at in the sealed form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "secure/DataBlockEncryptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qv::DATA_BLOCK_KEY_BYTES + 1) return 0;
  const unsigned char* key = data;
  const std::uint8_t mode = data[qv::DATA_BLOCK_KEY_BYTES];
  const std::uint8_t* body = data + qv::DATA_BLOCK_KEY_BYTES + 1;
  const std::size_t bodyLength = size - qv::DATA_BLOCK_KEY_BYTES - 1;
  if (bodyLength > 65536) return 0;

  qv::DataBlockEncryptor encryptor;
  encryptor.SelectEngine((mode & 1) ? qv::AES_ENGINE_HARDWARE : qv::AES_ENGINE_TABLE);
  encryptor.InstallKey(key);

  std::vector<unsigned char> datagram(body, body + bodyLength);
  const bool sealFirst = (mode & 4) != 0 && bodyLength > 0;
  if (sealFirst) {
    std::vector<unsigned char> sealed(bodyLength + qv::DATA_BLOCK_MAX_GROWTH);
    std::uint32_t sealedLength = 0;
    encryptor.EncryptBlocks(body, static_cast<std::uint32_t>(bodyLength), sealed.data(), sealedLength);
    if (sealedLength != qv::SealedLength(static_cast<std::uint32_t>(bodyLength))) __builtin_trap();
    sealed.resize(sealedLength);
    if (mode & 8) sealed[(mode >> 4) * 7 % sealedLength] ^= static_cast<unsigned char>(1u << (mode >> 5));
    datagram = sealed;
  }
  const auto length = static_cast<std::uint32_t>(datagram.size());

  std::vector<unsigned char> output;
  std::uint32_t opened = 0xFFFFFFFFu;
  bool ok;
  if (mode & 2) {
    output = datagram;
    ok = encryptor.DecryptBlocks(output.data(), length, output.data(), opened);
  } else {
    output.resize(length);
    ok = encryptor.DecryptBlocks(datagram.data(), length, output.data(), opened);
  }
  if (!ok) {
    if (opened != 0xFFFFFFFFu) __builtin_trap();  // a failure leaves the out length alone
    if (sealFirst && !(mode & 8)) __builtin_trap();  // an untouched sealed datagram must open
    return 0;
  }
  if (length % qv::DATA_BLOCK_SIZE != 0 || opened + qv::DATA_BLOCK_HEADER_BYTES > length) __builtin_trap();
  if (sealFirst && !(mode & 8) &&
      (opened != bodyLength || std::memcmp(output.data(), body, bodyLength) != 0))
    __builtin_trap();
  return 0;
}
