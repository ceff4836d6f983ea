// Applies a BSDIFF40 binary patch to a file's contents, entirely in memory.
//
// A patch comes from the network, so every length in it is checked against what the patch can
// really produce before anything is allocated for it: the new length may not exceed what the
// diff and extra blocks hold, no block may decompress to more than the new file can use, and no
// control triple may read or write outside its blocks or the new file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Why a patch was refused.
enum class PatchFailure {
  NONE,                 // the patch applied
  TOO_SHORT,            // shorter than the 32-byte header
  BAD_MAGIC,            // does not start with "BSDIFF40"
  BAD_NUMBER,           // a header or control number is negative or too large to be exact
  BLOCKS_PAST_END,      // C and D announce more bytes than the patch holds
  BAD_BLOCK,            // a block is not valid bzip2 data, or its decompressor could not start
  BLOCK_TOO_LARGE,      // a block decompresses to more than the new file can use
  NEW_LENGTH_OVER_LIMIT,  // N exceeds the caller's limit (refused before anything is decompressed)
  NEW_LENGTH_UNBACKED,  // N exceeds what the diff and extra blocks hold together
  CONTROL_EXHAUSTED,    // the control block ends before the new file is complete
  WRITE_PAST_END,       // a triple writes past the new length N
  DIFF_PAST_END,        // a triple reads past the end of the diff block
  EXTRA_PAST_END,       // a triple reads past the end of the extra block
  OUT_OF_MEMORY,        // an allocation failed
};

// A short lower-case description of a failure, for messages.
const char* DescribePatchFailure(PatchFailure failure);

// Builds the new contents from oldData and a patch. On success *newData is a block of
// *newLength + 1 bytes from AllocateBlock (the last one zero) that the caller releases with
// ReleaseBlock. On failure *newData is null, *newLength 0, and nothing stays allocated.
// oldData may be null when oldLength is 0.
bool ApplyBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* patch,
                      std::size_t patchLength, std::uint8_t** newData, std::size_t* newLength);

// No limit on the new length beyond what the patch itself can back.
inline constexpr std::size_t PATCH_NO_SIZE_LIMIT = SIZE_MAX;

// The same, also saying why a patch was refused (when failure is not null). A patch whose
// header announces more than maxNewLength new bytes is refused from its header alone,
// before anything is allocated or decompressed.
bool ApplyBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* patch,
                      std::size_t patchLength, std::uint8_t** newData, std::size_t* newLength,
                      PatchFailure* failure, std::size_t maxNewLength = PATCH_NO_SIZE_LIMIT);

}  // namespace qv
