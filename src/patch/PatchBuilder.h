// Builds BSDIFF40 binary patches for the update server.
//
// The matching is the bsdiff 4.x algorithm over a suffix array of the old file (libdivsufsort,
// 32-bit indexes); the control, diff and extra blocks are compressed with bzip2 at level 9 and
// handed to the sink as they are made, so that beside the two files the builder holds only the
// suffix array (4 bytes per old byte while sorting, then packed to the bits a position needs;
// freed before compression), a prefix table and the list of control triples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

// Files must be smaller than this: lengths and offsets travel as magnitudes below 2^31.
inline constexpr std::size_t PATCH_INPUT_LIMIT = std::size_t{1} << 31;

// Where a patch goes while it is built: its bytes in order, then the 32-byte header again once
// the block sizes are known.
class PatchSink {
 public:
  virtual ~PatchSink() = default;
  // Appends the next bytes of the patch; false when they could not be stored.
  virtual bool Append(const std::uint8_t* data, std::size_t length) = 0;
  // Replaces the first 32 bytes (already appended as a placeholder) with the final header.
  virtual bool RewriteHeader(const std::uint8_t* header) = 0;
};

// A sink that keeps the patch in memory.
class MemoryPatchSink final : public PatchSink {
 public:
  bool Append(const std::uint8_t* data, std::size_t length) override;
  bool RewriteHeader(const std::uint8_t* header) override;
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }  // the patch built so far

 private:
  std::vector<std::uint8_t> bytes_;
};

// Builds the patch that turns oldData into newData and writes it to sink. False, with a
// one-line reason in *error when error is not null, when an input is PATCH_INPUT_LIMIT bytes or
// longer, memory runs out, a block would be too large to encode, or the sink fails.
bool BuildBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* newData,
                      std::size_t newLength, PatchSink& sink, std::string* error);

// Hands the builder the new file once the old one is sorted, so that the new file is not in
// memory beside the sort's full-width suffix array. Sets *data and *length (the caller keeps the
// bytes alive until the build ends), or returns false with a reason in *error to abandon.
using NewFileLoader = std::function<bool(const std::uint8_t** data, std::size_t* length, std::string* error)>;

// The same, with the new file loaded only when the builder needs it.
bool BuildBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const NewFileLoader& loadNew,
                      PatchSink& sink, std::string* error);

}  // namespace qv
