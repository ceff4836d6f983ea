// Bzip2BlockReader: the one place where the patch code drives the bzip2 decompressor.
//
// A patch's blocks are bzip2 data. The applier reads the control block through a small
// window and the diff and extra blocks into one growing buffer; both go through this reader,
// one library call at a time, so the handling of the library (its unsigned counts, its
// results, starting and ending a decompressor) lives here alone.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>

namespace qv {

class Bzip2BlockReader {
 public:
  // What one call did.
  struct Step {
    int result = BZ_OK;         // the library's result: BZ_OK, BZ_STREAM_END or an error
    std::size_t used = 0;       // input bytes consumed
    std::size_t produced = 0;   // output bytes written
  };

  Bzip2BlockReader() = default;
  ~Bzip2BlockReader() { End(); }
  Bzip2BlockReader(const Bzip2BlockReader&) = delete;
  Bzip2BlockReader& operator=(const Bzip2BlockReader&) = delete;

  // Starts a decompressor (default allocator, no small-memory mode). It counts as live even
  // when starting fails, since ending one that failed to start is harmless.
  bool Begin();
  void End();                        // ends the decompressor, if live
  bool Live() const { return live_; }  // a decompressor was started and not ended

  // One call of the library: decompresses from input into output as far as either reaches
  // (each at most what an unsigned count holds).
  Step Decompress(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output, std::size_t outputRoom);

 private:
  bz_stream stream_{};  // the library's record
  bool live_ = false;   // stream_ holds a decompressor to end
};

}  // namespace qv
