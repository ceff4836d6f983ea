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
#include "secure/DataBlockEncryptor.h"

namespace qv {

class BitBuffer;
template <class T>
class DS_MemoryPool;

// The bytes of a split message being sent, shared by its fragments (each points into them),
// so that a large message is not copied once per fragment. Update thread only.
struct SharedPayload {
  unsigned char* bytes;  // the whole message, from the allocation hooks
  std::uint32_t users;   // fragments (and a maker's hold) still pointing into bytes
};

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
  unsigned char* data;           // payload, (bitLength + 7) / 8 bytes: the record's own, or inside shared
  SharedPayload* shared;         // the message a sent fragment points into; null when data is the record's own
};

constexpr std::uint32_t UNNUMBERED_MESSAGE = 0xFFFFFFFFu;  // messageNumber before first send
constexpr std::uint8_t SPLIT_FRAGMENT_CHANNEL = 255;       // channel of a received non-ordered fragment
constexpr std::uint32_t DELIVERY_KIND_COUNT = 5;     // kinds 0..4; 5..7 fit the field but mean nothing
constexpr std::uint32_t SEND_PRIORITY_COUNT = 4;     // priorities 0..3, one send queue each

// Wire sizes.
constexpr std::uint32_t MESSAGE_NUMBER_BITS = 32;    // messageNumber, fixed width
constexpr std::uint32_t DELIVERY_KIND_BITS = 3;      // deliveryKind
constexpr std::uint32_t ORDERING_CHANNEL_BITS = 5;   // orderingChannel
constexpr std::uint32_t ORDERING_INDEX_BITS = 32;    // orderingIndex, fixed width
constexpr std::uint32_t SPLIT_FLAG_BITS = 1;         // split flag
constexpr std::uint32_t UNORDERED_HEADER_BITS = MESSAGE_NUMBER_BITS + DELIVERY_KIND_BITS;  // a kind's header size: 35
constexpr std::uint32_t ORDERED_HEADER_BITS = UNORDERED_HEADER_BITS + ORDERING_CHANNEL_BITS + ORDERING_INDEX_BITS;  // 72
constexpr std::uint32_t SPLIT_ID_BITS = 16;          // splitId, fixed width
constexpr std::uint32_t PACKED_U32_MAX_BITS = 33;    // a packed 32-bit field at its longest
constexpr std::uint32_t SPLIT_FIELDS_MAX_BITS = SPLIT_ID_BITS + 2u * PACKED_U32_MAX_BITS;  // id, index, count
constexpr std::uint32_t SPLIT_ESTIMATE_BITS = 80;    // what the estimate reckons for the split fields
constexpr std::uint32_t LENGTH_FIELD_MAX_BITS = 17;  // the packed 16-bit bitLength at its longest
constexpr std::uint32_t ALIGNMENT_MAX_BITS = 7;      // zero bits before a payload at most
constexpr std::uint32_t IP_UDP_HEADER_BYTES = 28;    // what the network adds to each datagram
constexpr std::uint32_t ACK_BUDGET_RESERVE_BITS = 225;  // unsealed range list budget is mtu*8 - this
constexpr std::uint32_t DATAGRAM_FLAG_BITS = 1;      // hasAcks, hasMessages
constexpr std::uint32_t DATAGRAM_TIME_BITS = 32;     // echoTime, sendTime
constexpr std::uint32_t ACK_HEADER_BITS = DATAGRAM_FLAG_BITS + DATAGRAM_TIME_BITS;  // hasAcks bit and echoTime
constexpr std::uint32_t RANGE_LIST_OVERRUN_BITS = 1;  // a range list may pass its budget by this much
constexpr std::uint32_t DATAGRAM_HEADER_BITS = DATAGRAM_FLAG_BITS + DATAGRAM_TIME_BITS;  // hasMessages bit and sendTime
constexpr std::uint32_t FIRST_MESSAGE_START_BITS = DATAGRAM_FLAG_BITS + DATAGRAM_HEADER_BITS;  // after a 0 hasAcks bit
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
// Header size of a kind, as the estimate and the unsealed split sizes reckon it: number,
// kind and ordering fields. The split flag is not counted.
constexpr std::uint32_t HeaderBitsOf(std::uint32_t kind) {
  return HasOrderingFields(kind) ? ORDERED_HEADER_BITS : UNORDERED_HEADER_BITS;
}
// Bits of the fixed fields WriteMessage writes before any split fields and the length.
constexpr std::uint32_t FixedHeaderBitsOf(std::uint32_t kind) { return HeaderBitsOf(kind) + SPLIT_FLAG_BITS; }

// Bits WriteMessage appends for message to a buffer that already holds startBits bits:
// header, split fields, length, the zero bits up to the next byte boundary and the payload.
std::uint32_t MessageWireBits(const ReliableMessage& message, std::uint32_t startBits);

// A SharedPayload over bytes with the maker's hold as its one user; null when out of memory.
SharedPayload* MakeSharedPayload(unsigned char* bytes);
// Drops one user; the last frees the bytes and the record.
void ReleaseSharedPayload(SharedPayload* payload);
// Gives up a record's bytes (its own block, or its hold on a shared one) once nothing can
// need them again: data becomes null.
void ReleasePayload(ReliableMessage& message);
// Gives a sent fragment that has to go again its own copy of its bytes, so that the whole
// message's block need not wait for its resends; false (still shared) when memory fails.
bool DetachFromShared(ReliableMessage& message);

// What placing a message in an unsealed datagram is reckoned to cost. It leaves out the
// split flag, the alignment, a partial last byte and split fields over SPLIT_ESTIMATE_BITS,
// so the real record may be up to 17 bits longer. Unsealed datagrams are still filled by this
// reckoning (their layout stays as it always was): the last record placed, with the 33
// datagram header bits when it is the first, may take one up to 7 bytes past mtu - 28.
// Sealed datagrams are filled by MessageWireBits and never pass their limit.
constexpr std::uint32_t EstimatedCostBits(const ReliableMessage& message) {
  return HeaderBitsOf(message.deliveryKind) + message.bitLength + LENGTH_FIELD_MAX_BITS +
         (message.splitCount > 0 ? SPLIT_ESTIMATE_BITS : 0u);
}

// Sealing adds DATA_BLOCK_HEADER_BYTES and pads to a multiple of DATA_BLOCK_SIZE; this is the
// largest plain datagram whose sealed form still fits mtu - IP_UDP_HEADER_BYTES.
constexpr std::uint32_t SealedPlainLimitBytes(std::uint32_t mtu) {
  return (mtu - IP_UDP_HEADER_BYTES) / DATA_BLOCK_SIZE * DATA_BLOCK_SIZE - DATA_BLOCK_HEADER_BYTES;
}
// Bits of one datagram available to acknowledgements, time stamps and messages. Sealed, the
// limit is exact: nothing may pass it.
constexpr std::uint32_t AvailableDatagramBits(std::uint32_t mtu, bool sealed) {
  return (sealed ? SealedPlainLimitBytes(mtu) : mtu - IP_UDP_HEADER_BYTES) * 8u;
}
// Budget handed to the acknowledgement range list. Sealed, the whole block (header, range
// list with its overrun) and a hasMessages bit stay within AvailableDatagramBits.
constexpr std::uint32_t AckBudgetBits(std::uint32_t mtu, bool sealed) {
  return sealed ? AvailableDatagramBits(mtu, true) - ACK_HEADER_BITS - RANGE_LIST_OVERRUN_BITS - DATAGRAM_FLAG_BITS
                : mtu * 8u - ACK_BUDGET_RESERVE_BITS;
}
// Byte at which the payload of a datagram's first message starts when no acknowledgements
// precede it, for the longest header of a kind (split: with split fields at their longest).
constexpr std::uint32_t FirstPayloadByte(std::uint32_t kind, bool split) {
  return (FIRST_MESSAGE_START_BITS + FixedHeaderBitsOf(kind) + (split ? SPLIT_FIELDS_MAX_BITS : 0u) +
          LENGTH_FIELD_MAX_BITS + ALIGNMENT_MAX_BITS) / 8u;
}
// Largest payload in bytes that a kind may have without being split. Unsealed links split by
// the estimate; sealed ones so that the message alone in a datagram fits exactly.
constexpr std::uint32_t MaxUnsplitBytes(std::uint32_t mtu, std::uint32_t kind, bool sealed) {
  if (sealed) return SealedPlainLimitBytes(mtu) - FirstPayloadByte(kind, false);
  return mtu - IP_UDP_HEADER_BYTES - (HeaderBitsOf(kind) + LENGTH_FIELD_MAX_BITS + ALIGNMENT_MAX_BITS) / 8u;
}
// Payload bytes of each fragment but the last, on the same two rules.
constexpr std::uint32_t FragmentBytes(std::uint32_t mtu, std::uint32_t kind, bool sealed) {
  if (sealed) return SealedPlainLimitBytes(mtu) - FirstPayloadByte(kind, true);
  return mtu - IP_UDP_HEADER_BYTES -
         (HeaderBitsOf(kind) + SPLIT_ESTIMATE_BITS + LENGTH_FIELD_MAX_BITS + ALIGNMENT_MAX_BITS) / 8u;
}
// Largest payload the record may carry as it stands (whole or as a fragment) and still go
// into a datagram of mtu; larger ones were cut for a bigger budget and must be cut again.
constexpr std::uint32_t PayloadLimitBytes(const ReliableMessage& message, std::uint32_t mtu, bool sealed) {
  return message.splitCount > 0 ? FragmentBytes(mtu, message.deliveryKind, sealed)
                                : MaxUnsplitBytes(mtu, message.deliveryKind, sealed);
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
