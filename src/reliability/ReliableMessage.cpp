/*
 * Turns message records into the bits of a datagram and back, and manages the memory of their
 * payloads. The writer and the header reader must agree on fields and order, and the size
 * calculation must match what the writer appends, because the sender uses it to decide what fits.
 * A received record owns its block, while fragments cut by the sender point into one counted block
 * that goes with its last user. The shared pointer tells the two cases apart whenever a payload is
 * released.
 */
#include "reliability/ReliableMessage.h"

#include <cstring>
#include <new>

#include "platform/Assert.h"
#include "platform/DS_MemoryPool.h"
#include "platform/MemoryHooks.h"
#include "serialize/BitBuffer.h"

namespace qv {

namespace {

constexpr std::uint32_t BYTE_BITS = 8;

}  // namespace

// The size depends on where the message starts, because the payload is byte-aligned within the
// datagram. Starting at bit 10 with 60 bits of fields, the payload begins at bit 72; a 12-bit
// payload takes 16 bits, so the result is 62 + 16 = 78.
std::uint32_t MessageWireBits(const ReliableMessage& message, std::uint32_t startBits) {
  std::uint32_t fields = FixedHeaderBitsOf(message.deliveryKind) +
                         PackedUnsignedBits(message.bitLength & 0xFFFFu, 16u);  // the low 16 bits travel
  if (message.splitCount > 0) {
    fields += SPLIT_ID_BITS + PackedUnsignedBits(message.splitIndex, 32u) + PackedUnsignedBits(message.splitCount, 32u);
  }
  const std::uint32_t payloadStart = (startBits + fields + BYTE_BITS - 1u) / BYTE_BITS * BYTE_BITS;
  return payloadStart - startBits + (message.bitLength + BYTE_BITS - 1u) / BYTE_BITS * BYTE_BITS;
}

std::uint32_t WriteMessage(BitBuffer& buffer, const ReliableMessage& message) {
  const std::uint32_t start = buffer.BitLength();
  buffer.Append<std::uint32_t>(message.messageNumber);
  const unsigned char kind = static_cast<unsigned char>(message.deliveryKind);
  buffer.AppendBits(&kind, DELIVERY_KIND_BITS, true);
  if (HasOrderingFields(message.deliveryKind)) {
    const unsigned char channel = message.orderingChannel;
    buffer.AppendBits(&channel, ORDERING_CHANNEL_BITS, true);
    buffer.Append<std::uint32_t>(message.orderingIndex);
  }
  buffer.AppendFlag(message.splitCount > 0);
  if (message.splitCount > 0) {
    buffer.Append<std::uint16_t>(message.splitId);
    buffer.AppendPackedValue<std::uint32_t>(message.splitIndex);
    buffer.AppendPackedValue<std::uint32_t>(message.splitCount);
  }
  buffer.AppendPackedValue<std::uint16_t>(static_cast<std::uint16_t>(message.bitLength));
  buffer.AppendAlignedBytes(message.data, (message.bitLength + 7u) / 8u);
  // Includes the alignment padding before the payload.
  return buffer.BitLength() - start;
}

namespace {

// Reads every field before the payload; false when one is missing.
bool ReadHeader(BitBuffer& buffer, ReliableMessage& message) {
  unsigned char kind = 0;
  if (!buffer.Extract(message.messageNumber) || !buffer.ExtractBits(&kind, DELIVERY_KIND_BITS, true)) return false;
  message.deliveryKind = static_cast<DeliveryKind>(kind);
  // Cleared because kinds without ordering fields send none, and the record could otherwise keep
  // old values.
  message.orderingChannel = 0;
  message.orderingIndex = 0;
  if (HasOrderingFields(kind)) {
    unsigned char channel = 0;
    if (!buffer.ExtractBits(&channel, ORDERING_CHANNEL_BITS, true) || !buffer.Extract(message.orderingIndex)) return false;
    message.orderingChannel = channel;
  }
  bool split = false;
  if (!buffer.ExtractFlag(split)) return false;
  message.splitId = 0;
  message.splitIndex = 0;
  message.splitCount = 0;
  if (split && (!buffer.Extract(message.splitId) || !buffer.ExtractPackedValue(message.splitIndex) ||
                !buffer.ExtractPackedValue(message.splitCount))) {
    return false;
  }
  std::uint16_t bitLength = 0;
  if (!buffer.ExtractPackedValue(bitLength)) return false;
  message.bitLength = bitLength;
  return true;
}

}  // namespace

// Returns nullptr alike at the end of the datagram, for a malformed message and when memory runs
// out. The caller then stops, since the start of a next message is unknown.
ReliableMessage* ReadMessage(BitBuffer& buffer, TimeUs now, DS_MemoryPool<ReliableMessage>& pool) {
  // The message number alone takes 32 bits, so a shorter rest cannot be a message.
  if (buffer.UnreadBits() < 32u) return nullptr;
  ReliableMessage* message = pool.Allocate();
  if (message == nullptr) return nullptr;
  message->data = nullptr;
  message->shared = nullptr;
  message->priority = PRIORITY_HIGH;
  message->creationTime = now;
  message->resendTime = 0;

  // An empty message is refused because the code below indexes bytes - 1, and because Receive
  // returns 0 for an empty queue.
  if (!ReadHeader(buffer, *message) || message->bitLength == 0 ||
      (message->bitLength + 7u) / 8u >= RECEIVE_LIMIT_BYTES) {
    pool.Release(message);
    return nullptr;
  }
  const std::uint32_t bytes = (message->bitLength + 7u) / 8u;
  // Padding must be skipped before the rest is measured: of 100 unread bits with 4 of padding, 12
  // bytes remain for the payload.
  buffer.AlignReadPosition();
  if (buffer.UnreadBits() / 8u < bytes) {  // announced payload is not there
    pool.Release(message);
    return nullptr;
  }
  // Allocated only once the announced bytes are known to be present, so a false length costs no
  // memory.
  message->data = static_cast<unsigned char*>(AllocateBlock(bytes));
  if (message->data == nullptr) {
    NotifyOutOfMemory("ReliableMessage", __LINE__);
    pool.Release(message);
    return nullptr;
  }
  message->data[bytes - 1] = 0;
  buffer.ExtractAlignedBytes(message->data, bytes);
  return message;
}

void DiscardMessage(ReliableMessage* message, DS_MemoryPool<ReliableMessage>& pool) {
  if (message == nullptr) return;
  ReleasePayload(*message);
  pool.Release(message);
}

void ReleasePayload(ReliableMessage& message) {
  if (message.shared != nullptr) {
    ReleaseSharedPayload(message.shared);
    message.shared = nullptr;
  } else {
    ReleaseBlock(message.data);
  }
  // ApplyAcks releases a payload long before the record is discarded; the cleared pointer keeps
  // that second pass from freeing the block again.
  message.data = nullptr;
}

// Gives the message its own copy so that it no longer keeps the whole shared block alive. On
// failure it returns false and the message stays shared and usable.
bool DetachFromShared(ReliableMessage& message) {
  if (message.shared == nullptr) return true;
  const std::uint32_t bytes = (message.bitLength + 7u) / 8u;
  auto* own = static_cast<unsigned char*>(AllocateBlock(bytes));
  if (own == nullptr) return false;
  // Copied before the release, which may free the source.
  std::memcpy(own, message.data, bytes);
  ReleaseSharedPayload(message.shared);
  message.shared = nullptr;
  message.data = own;
  return true;
}

SharedPayload* MakeSharedPayload(unsigned char* bytes) {
  // The count starts at 1 for the maker. SplitMessage adds one per fragment, so 3 fragments make
  // 4, and Send then gives up its own. On failure the bytes remain the caller's.
  auto* payload = new (std::nothrow) SharedPayload{bytes, 1};
  if (payload == nullptr) NotifyOutOfMemory("ReliableMessage", __LINE__);
  return payload;
}

void ReleaseSharedPayload(SharedPayload* payload) {
  QV_ASSERT(payload->users > 0);
  if (--payload->users > 0) return;
  ReleaseBlock(payload->bytes);
  delete payload;
}

}  // namespace qv
