// ReliableMessage: the reliability layer's record of one message or fragment, and the
// packed encoding of that record inside a connected datagram.
//
// A message record on the wire, bit after bit (fixed-width fields little-endian):
//   messageNumber 32 | deliveryKind 3 | [orderingChannel 5 | orderingIndex 32] |
//   split flag 1 | [splitId 16 | splitIndex packed u32 | splitCount packed u32] |
//   bitLength packed u16 (its low 16 bits) | zero bits to a byte boundary | payload bytes
// The ordering fields travel for the sequenced and ordered kinds only, the split fields
// only when the split flag is 1.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "reliability/PacketPriority.h"

namespace qv {

class BitBuffer;
template <class T>
class DS_MemoryPool;

struct ReliableMessage {
  std::uint32_t messageNumber;   // given when first put into a datagram; all ones until then
  SendPriority priority;         // send queue it waits in
  DeliveryKind deliveryKind;     // reliability and ordering asked for
  std::uint8_t orderingChannel;  // 0..31; 255 on a received non-ordered fragment
  std::uint32_t orderingIndex;   // position in its channel's ordered or sequenced stream
  std::uint16_t splitId;         // split message this fragment belongs to
  std::uint32_t splitIndex;      // fragment number, from 0
  std::uint32_t splitCount;      // fragments of the split message; 0 when not split
  TimeUs creationTime;           // when the record was made (send call or arrival)
  TimeUs resendTime;             // when a reliable message is due again; 0 once acknowledged
  std::uint32_t bitLength;       // payload length in bits
  unsigned char* data;           // payload, (bitLength + 7) / 8 bytes, owned by the record
};

constexpr std::uint32_t UNNUMBERED_MESSAGE = 0xFFFFFFFFu;  // messageNumber before first send
constexpr std::uint8_t SPLIT_FRAGMENT_CHANNEL = 255;       // channel of a received non-ordered fragment
constexpr std::uint32_t DELIVERY_KIND_COUNT = 5;           // kinds 0..4; 5..7 fit the field but mean nothing
constexpr std::uint32_t SEND_PRIORITY_COUNT = 4;           // priorities 0..3, one send queue each

// Wire sizes.
constexpr std::uint32_t UNORDERED_HEADER_BITS = 35;  // number + kind + split flag
constexpr std::uint32_t ORDERED_HEADER_BITS = 72;    // the same plus channel and index
constexpr std::uint32_t IP_UDP_HEADER_BYTES = 28;    // what the network adds to each datagram
constexpr std::uint32_t SEAL_GROWTH_BYTES = 16;      // room left for the growth of sealing
constexpr std::uint32_t SEAL_MAX_GROWTH_BYTES = 21;  // most bytes sealing can add
constexpr std::uint32_t ACK_BUDGET_RESERVE_BITS = 225;  // range list budget is mtu*8 - this
constexpr std::uint32_t DATAGRAM_HEADER_BITS = 33;   // hasMessages bit and sendTime
constexpr std::uint32_t RECEIVE_LIMIT_BYTES = 1492;  // a received payload must be shorter
constexpr std::uint32_t DEFAULT_MTU = 1492;          // datagram size when the peer gives none

// True for the kinds that carry a channel and an index (1, 3, 4).
constexpr bool HasOrderingFields(std::uint32_t kind) {
  return kind == UNRELIABLE_SEQUENCED || kind == RELIABLE_ORDERED || kind == RELIABLE_SEQUENCED;
}
// True for the kinds that are acknowledged and resent (2, 3, 4).
constexpr bool IsReliableKind(std::uint32_t kind) {
  return kind == RELIABLE || kind == RELIABLE_ORDERED || kind == RELIABLE_SEQUENCED;
}
// Header size of a kind: every fixed field but the split fields, alignment and length.
constexpr std::uint32_t HeaderBitsOf(std::uint32_t kind) {
  return HasOrderingFields(kind) ? ORDERED_HEADER_BITS : UNORDERED_HEADER_BITS;
}
// What placing a message in a datagram is reckoned to cost.
constexpr std::uint32_t EstimatedCostBits(const ReliableMessage& message) {
  return HeaderBitsOf(message.deliveryKind) + message.bitLength + 17u + (message.splitCount > 0 ? 80u : 0u);
}
// Largest payload in bytes that a kind may have without being split.
constexpr std::uint32_t MaxUnsplitBytes(std::uint32_t mtu, std::uint32_t kind, bool sealed) {
  return mtu - IP_UDP_HEADER_BYTES - (HeaderBitsOf(kind) + 24u) / 8u - (sealed ? SEAL_GROWTH_BYTES : 0u);
}
// Payload bytes of each fragment but the last.
constexpr std::uint32_t FragmentBytes(std::uint32_t mtu, std::uint32_t kind, bool sealed) {
  return mtu - IP_UDP_HEADER_BYTES - (HeaderBitsOf(kind) + 104u) / 8u - (sealed ? SEAL_GROWTH_BYTES : 0u);
}
// Bits of one datagram available to acknowledgements, time stamps and messages.
constexpr std::uint32_t AvailableDatagramBits(std::uint32_t mtu, bool sealed) {
  return (mtu - IP_UDP_HEADER_BYTES - (sealed ? SEAL_GROWTH_BYTES : 0u)) * 8u;
}

// Appends one message record and returns the bits appended.
std::uint32_t WriteMessage(BitBuffer& buffer, const ReliableMessage& message);

// Reads one message record at the buffer's read position into a record from pool, with
// creationTime = now. Null (nothing held) when fewer than 32 bits remain, the pool is
// exhausted, a field is missing, or the payload is empty or of RECEIVE_LIMIT_BYTES or more.
// The length is checked against the bytes the datagram still holds before allocating.
ReliableMessage* ReadMessage(BitBuffer& buffer, TimeUs now, DS_MemoryPool<ReliableMessage>& pool);

// Frees the payload of a record and gives the record back to its pool. Null is ignored.
void DiscardMessage(ReliableMessage* message, DS_MemoryPool<ReliableMessage>& pool);

}  // namespace qv
