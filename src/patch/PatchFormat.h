// The BSDIFF40 binary patch format: header layout and the 8-byte number encoding.
//
// A patch is a 32-byte header (magic, C, D, N) followed by three bzip2-compressed blocks:
// the control block (C bytes), the diff block (D bytes) and the extra block (the rest).
// Shared by the applier and the patch builder so that both read and write the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr char PATCH_MAGIC[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};  // first 8 bytes of a patch
inline constexpr std::size_t PATCH_MAGIC_SIZE = 8;       // bytes of PATCH_MAGIC
inline constexpr std::size_t PATCH_NUMBER_SIZE = 8;      // bytes of one encoded number
inline constexpr std::size_t PATCH_HEADER_SIZE = 32;     // magic, then C, D and N
inline constexpr std::size_t PATCH_TRIPLE_SIZE = 24;     // one control triple (x, y, z)
inline constexpr std::int64_t PATCH_NUMBER_LIMIT = std::int64_t{1} << 31;  // magnitudes stay below this

// Reads one number: the magnitude is the first four bytes (little-endian), the sign the top bit
// of the eighth byte. Bytes 5 to 7 and the low bits of byte 8 are not part of the value.
inline std::int64_t ReadPatchNumber(const std::uint8_t* bytes) {
  const std::int64_t magnitude = static_cast<std::int64_t>(
      std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
      std::uint32_t{bytes[3]} << 24);
  return (bytes[7] & 0x80) != 0 ? -magnitude : magnitude;
}

// True when the number means the same to every reader of the format: the bits ReadPatchNumber
// ignores are clear and the magnitude is below PATCH_NUMBER_LIMIT. (A reader of the full 64-bit
// encoding would otherwise see a different value than ReadPatchNumber does.)
inline bool IsPatchNumberExact(const std::uint8_t* bytes) {
  return bytes[3] < 0x80 && bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0 && (bytes[7] & 0x7F) == 0;
}

// Writes value as a sign bit and a little-endian magnitude; |value| must be below PATCH_NUMBER_LIMIT.
inline void WritePatchNumber(std::int64_t value, std::uint8_t* bytes) {
  const std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < PATCH_NUMBER_SIZE; ++i) bytes[i] = static_cast<std::uint8_t>(magnitude >> (8 * i));
  if (value < 0) bytes[7] |= 0x80;
}

// Reads N, the new file's length, from a patch's header without looking further: false when
// the patch is shorter than the header, lacks the magic, or N is not an exact number of
// zero or more. Lets a caller compare N with what it expects before applying anything.
inline bool ReadPatchNewLength(const std::uint8_t* patch, std::size_t patchLength, std::size_t* newLength) {
  constexpr std::size_t NEW_LENGTH_OFFSET = PATCH_MAGIC_SIZE + 2 * PATCH_NUMBER_SIZE;  // after magic, C and D
  if (patch == nullptr || patchLength < PATCH_HEADER_SIZE) return false;
  for (std::size_t i = 0; i < PATCH_MAGIC_SIZE; ++i) {
    if (patch[i] != static_cast<std::uint8_t>(PATCH_MAGIC[i])) return false;
  }
  if (!IsPatchNumberExact(patch + NEW_LENGTH_OFFSET)) return false;
  const std::int64_t n = ReadPatchNumber(patch + NEW_LENGTH_OFFSET);
  if (n < 0) return false;
  *newLength = static_cast<std::size_t>(n);
  return true;
}

}  // namespace qv
