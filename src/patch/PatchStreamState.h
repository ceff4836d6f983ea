// Decompression of the bzip2 blocks of a binary patch into one growing buffer.
//
// AppendBzip2Stream decompresses one bzip2 stream (or, for the last block of a patch, every
// stream that follows) and appends the output to the state's buffer, so that the blocks of a
// patch lie one after the other in a single buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "patch/Bzip2BlockReader.h"

namespace qv {

// What AppendBzip2Stream carries from one call to the next. Start from a value-initialised
// state; end with ReleasePatchStreamState.
struct PatchStreamState {
  Bzip2BlockReader reader;             // the decompressor, kept from one call to the next
  std::uint8_t* buffer = nullptr;      // decompressed bytes (C allocator), null until the first call
  std::size_t capacity = 0;            // bytes allocated for buffer
  std::size_t consumedTotal = 0;       // compressed bytes consumed over all calls
  std::size_t writtenTotal = 0;        // decompressed bytes held in buffer
  std::size_t outputLimit = SIZE_MAX;  // most bytes buffer may hold: more fails the call (bomb guard)
  bool exceededLimit = false;          // the last failure was a stream producing more than outputLimit
};

// Decompresses one bzip2 stream from input and appends its output to state.buffer. When isLast
// is true the input may hold further streams after the first; they are appended too. A stream
// whose input ends early is not an error: what it produced so far stays. False on a library
// error, a failed allocation or output beyond state.outputLimit; the buffer is then released.
bool AppendBzip2Stream(PatchStreamState& state, const std::uint8_t* input, std::size_t inputLength,
                       bool isLast);

// Asks the system to back a large block with huge pages, which saves most of the page faults of
// filling it; a hint only, ignored where unsupported.
void AdviseLargeBlock(void* block, std::size_t size);

// Frees the buffer and ends the decompressor if one is live; the state can then start afresh.
void ReleasePatchStreamState(PatchStreamState& state);

}  // namespace qv
