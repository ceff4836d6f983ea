// ContentChecksum: the 32-bit checksum of file contents that client and server compare.
//
// The published SuperFastHash block function applied as a chain: the value starts as the
// length, and each 65536-byte block (then the remainder) is hashed with the previous value
// as its seed. The value is part of the wire format (file lists and patches carry it), so it
// must not change. An empty input gives 0.
#pragma once

#include <cstdint>

namespace qv {

constexpr std::uint32_t CONTENT_CHECKSUM_BLOCK = 65536;  // bytes hashed per chained step

// One chained step: the block function over n bytes seeded with h; 0 when n is 0 or p null.
std::uint32_t ContentChecksumStep(const unsigned char* p, std::uint32_t n, std::uint32_t h);

// Checksum of length bytes held in memory.
std::uint32_t ContentChecksum(const unsigned char* bytes, std::uint32_t length);

// Checksum of an open file's whole contents: the length is taken by seeking to the end,
// then the file is read from its start and hashed with the same chaining as in memory.
// Files of 8 MiB and more are read by a short-lived helper thread ahead of the hashing
// (the call still returns only when both are done). The read position is left at the end.
// When the file cannot be read to the length first seen (read error, file shrank), *ok is
// set false and the value must not be used; otherwise *ok is set true.
std::uint32_t FileContentChecksum(int fd, bool* ok = nullptr);

}  // namespace qv
