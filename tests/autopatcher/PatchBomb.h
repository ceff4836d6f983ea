// The patch bomb: a BSDIFF40 patch of about 3 KB whose header announces a new file of nearly
// 2 GiB, and whose extra block really expands to that much (bzip2 streams of zeros, each
// about 43 MiB from a few dozen bytes). A reader that trusts the header, or decompresses
// before comparing the announced length with what it expects, spends gigabytes on it.
// Built once per test program, from a small buffer (it never holds the expanded data).
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "PatchTestSupport.h"

namespace qv::patchtest {

constexpr std::int64_t BOMB_NEW_LENGTH = (std::int64_t{1} << 31) - 1;  // the largest N a patch can announce
constexpr std::uint64_t BOMB_STREAM_ZEROS = 45'000'000;                 // zeros per stream: one bzip2 block
constexpr std::uint64_t BOMB_STREAMS = (BOMB_NEW_LENGTH + BOMB_STREAM_ZEROS - 1) / BOMB_STREAM_ZEROS;
constexpr std::size_t BOMB_MAX_BYTES = 4096;                            // what "about 3 KB" must stay under

// One bzip2 stream (level 9) of count zero bytes, compressed from a small buffer.
inline Bytes Bzip2Zeros(std::uint64_t count) {
  constexpr std::size_t CHUNK = 1 << 20;
  static const std::vector<char> zeros(CHUNK, 0);
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) std::abort();
  Bytes out;
  char buffer[4096];
  std::uint64_t left = count;
  for (;;) {
    const unsigned given = static_cast<unsigned>(left < CHUNK ? left : CHUNK);
    stream.next_in = const_cast<char*>(zeros.data());
    stream.avail_in = given;
    const int action = left == given ? BZ_FINISH : BZ_RUN;
    int result = BZ_RUN_OK;
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      result = BZ2_bzCompress(&stream, action);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    } while (stream.avail_in > 0 || (action == BZ_FINISH && result != BZ_STREAM_END));
    if (result < 0) std::abort();
    left -= given;
    if (action == BZ_FINISH) break;
  }
  BZ2_bzCompressEnd(&stream);
  return out;
}

// The bomb: control (0, N, 0) takes all N bytes from the extra block, which is BOMB_STREAMS
// concatenated streams of zeros; the diff block is empty.
inline const Bytes& PatchBomb() {
  static const Bytes bomb = [] {
    const Bytes stream = Bzip2Zeros(BOMB_STREAM_ZEROS);
    Bytes extra;
    for (std::uint64_t i = 0; i < BOMB_STREAMS; ++i) extra.insert(extra.end(), stream.begin(), stream.end());
    return PatchOf(Bzip2(Control({{0, BOMB_NEW_LENGTH, 0}})), Bzip2({}), extra, BOMB_NEW_LENGTH);
  }();
  return bomb;
}

// Bytes one bzip2 stream at the start of data decompresses to, counted through a small
// window (so a bomb's stream can be measured without holding it).
inline std::uint64_t Bzip2StreamOutputLength(const Bytes& data) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return 0;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned>(data.size());
  std::uint64_t total = 0;
  char window[65536];
  int result = BZ_OK;
  while (result == BZ_OK) {
    stream.next_out = window;
    stream.avail_out = sizeof window;
    result = BZ2_bzDecompress(&stream);
    total += sizeof window - stream.avail_out;
    if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out > 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
  return result == BZ_STREAM_END ? total : 0;
}

}  // namespace qv::patchtest
