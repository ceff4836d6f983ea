// InboundPacket: a received or locally made message as plug-ins and the application see it.
#pragma once

#include <cstdint>

#include "serialize/SystemAddress.h"

namespace qv {

struct InboundPacket {
  std::uint16_t senderIndex;  // sender's slot in the remote-system table; 0xFFFF when none
  SystemAddress sender;       // sender (for a local message: the system it concerns)
  std::uint32_t byteCount;    // length of data in bytes
  std::uint32_t bitCount;     // length of data in bits
  unsigned char* data;        // the message, starting with its MessageId
  bool dataIsSeparate;        // true: data is its own block; false: data follows the record
};

constexpr std::uint16_t NO_SENDER_INDEX = 0xFFFF;  // senderIndex of a message tied to no slot

// Allocates a record and byteCount data bytes as one block through the allocation hooks;
// byteCount is set, data points behind the record, the other fields are zero. Null when the
// allocation fails.
InboundPacket* AllocatePacket(std::uint32_t byteCount);
// Wraps an existing data block (from AllocateBlock) in a record that owns it. Null when the
// allocation fails; the block is then still the caller's.
InboundPacket* AdoptPacketData(unsigned char* data, std::uint32_t byteCount, std::uint32_t bitCount);
// Releases the data block when it is separate, then the record. Null is ignored.
void ReleasePacket(InboundPacket* packet);

}  // namespace qv
