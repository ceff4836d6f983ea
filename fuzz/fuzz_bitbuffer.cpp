// Drives every bounded read of BitBuffer over arbitrary bytes, the way message parsers do:
// the first byte picks a script of reads, the rest is the buffer.
#include <cstddef>
#include <cstdint>

#include "serialize/BitBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t* script = data;
  const std::size_t scriptLength = size < 16 ? 1 : 8;
  qv::BitBuffer in(data + scriptLength, static_cast<std::uint32_t>(size - scriptLength), false);
  unsigned char out[512];
  for (std::size_t step = 0; step < 64; ++step) {
    const std::uint8_t op = script[step % scriptLength] ^ static_cast<std::uint8_t>(step * 37);
    const std::uint32_t n = (op >> 3) + 1;
    bool flag;
    std::uint32_t v32;
    std::uint16_t v16;
    std::uint8_t v8;
    switch (op & 7) {
      case 0: in.ExtractBits(out, n * 7 % 4096 + 1, (op & 0x80) != 0); break;
      case 1: in.ExtractBytes(out, n % 512); break;
      case 2: in.ExtractAlignedBytes(out, n % 512); break;
      case 3: in.ExtractFlag(flag); break;
      case 4: in.ExtractPackedValue(v32); break;
      case 5: in.ExtractPackedValue(v16); in.ExtractPackedValue(v8); break;
      case 6: in.ExtractPacked(out, 32, false); in.Extract(v32); break;
      case 7: if (in.UnreadBits() > 0) in.ExtractBitRaw(); in.AlignReadPosition(); break;
    }
  }
  // Whatever was read must be writable again and read back the same.
  qv::BitBuffer copy(data, static_cast<std::uint32_t>(size), true);
  qv::BitBuffer echo;
  echo.AppendFrom(copy, copy.BitLength());
  if (echo.BitLength() != size * 8u) __builtin_trap();
  for (std::size_t i = 0; i < size; ++i)
    if (echo.Data()[i] != data[i]) __builtin_trap();
  return 0;
}
