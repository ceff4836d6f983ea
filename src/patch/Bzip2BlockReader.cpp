/*
 * Runs one bzip2 decompression stream: Begin clears the record and starts it, each Decompress
 * resumes where the last stopped, and End must precede another Begin, which overwrites the record.
 */
#include "patch/Bzip2BlockReader.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv {

bool Bzip2BlockReader::Begin() {
  std::memset(&stream_, 0, sizeof stream_);
  const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
  live_ = true;
  return result == BZ_OK;
}

void Bzip2BlockReader::End() {
  if (live_) BZ2_bzDecompressEnd(&stream_);
  live_ = false;
}

Bzip2BlockReader::Step Bzip2BlockReader::Decompress(const std::uint8_t* input, std::size_t inputLength,
                                                    std::uint8_t* output, std::size_t outputRoom) {
  // Clamped before the cast, which would otherwise wrap: with a 32-bit unsigned, 4294967296 bytes
  // would become 0.
  const unsigned inGiven = static_cast<unsigned>(std::min<std::size_t>(inputLength, UINT_MAX));
  const unsigned outGiven = static_cast<unsigned>(std::min<std::size_t>(outputRoom, UINT_MAX));
  stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input));
  stream_.avail_in = inGiven;
  stream_.next_out = reinterpret_cast<char*>(output);
  stream_.avail_out = outGiven;
  Step step;
  step.result = BZ2_bzDecompress(&stream_);
  // The library counts avail_in down, so 100 given with 30 left means 70 used.
  step.used = inGiven - stream_.avail_in;
  step.produced = outGiven - stream_.avail_out;
  return step;
}

}  // namespace qv
