// UnpackString over arbitrary bytes: a sequence of packed strings, each unpacked into a
// buffer whose size the input picks. Whatever decodes must pack and unpack to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

// One reference for the whole run, as a peer would hold it: the default code is built once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::StringCompressor::AcquireShared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  qv::StringCompressorReference compressor;
  const std::int32_t maxChars = static_cast<std::int32_t>(data[0]) * 2 - 1;  // -1 .. 509, odd
  qv::BitBuffer in(data + 1, static_cast<std::uint32_t>(size - 1), false);
  char text[512];
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t before = in.ReadPosition();
    if (!compressor->UnpackString(text, maxChars, in)) break;
    if (maxChars <= 0) __builtin_trap();  // must have been refused
    const std::size_t length = ::strnlen(text, sizeof text);
    if (length >= static_cast<std::size_t>(maxChars)) __builtin_trap();  // always terminated inside the buffer
    if (in.ReadPosition() < before) __builtin_trap();

    qv::BitBuffer again;
    compressor->PackString(text, 512, again);
    char back[512];
    if (!compressor->UnpackString(back, 512, again) || std::strcmp(back, text) != 0) __builtin_trap();
    if (again.UnreadBits() != 0) __builtin_trap();
  }
  return 0;
}
