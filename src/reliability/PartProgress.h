// The local progress message the reliability layer makes while a split message arrives.
//
// Byte layout (little-endian, byte-aligned): the id, parts received (u32), total parts
// (u32), length L of the first part (u32), then the L bytes of the first part, which begin
// with the split message's own identifier.
#pragma once

#include <cstdint>

namespace qv {

constexpr std::uint8_t PART_PROGRESS_MESSAGE_ID = 31;  // first byte; the peer names it MSG_PART_PROGRESS
constexpr std::uint32_t PART_PROGRESS_HEADER_BYTES = 13;  // bytes before the first part's copy

}  // namespace qv
