// Drives ApplyBinaryPatch with arbitrary patches, as a patch from the network would arrive.
// Input: two bytes (little-endian) giving the old file's length, the old file, then the patch.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "autopatcher/ApplyBinaryPatch.h"
#include "autopatcher/PatchFormat.h"
#include "platform/MemoryHooks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t oldLength = static_cast<std::size_t>(data[0] | data[1] << 8);
  if (oldLength > size - 2) oldLength = size - 2;
  const std::uint8_t* oldData = data + 2;
  const std::uint8_t* patch = oldData + oldLength;
  const std::size_t patchLength = size - 2 - oldLength;

  std::uint8_t* out = nullptr;
  std::size_t outLength = 0;
  qv::PatchFailure failure = qv::PatchFailure::NONE;
  const bool ok = qv::ApplyBinaryPatch(oldData, oldLength, patch, patchLength, &out, &outLength, &failure);
  if (ok != (failure == qv::PatchFailure::NONE)) __builtin_trap();
  if (!ok) {
    if (out != nullptr || outLength != 0) __builtin_trap();
    return 0;
  }
  // A success hands back exactly the header's N bytes plus the closing zero, all readable.
  if (out == nullptr || patchLength < qv::PATCH_HEADER_SIZE) __builtin_trap();
  if (static_cast<std::int64_t>(outLength) != qv::ReadPatchNumber(patch + 24) || out[outLength] != 0) __builtin_trap();
  volatile std::uint8_t sink = 0;
  for (std::size_t i = 0; i < outLength; ++i) sink = sink + out[i];
  qv::ReleaseBlock(out);
  return 0;
}
