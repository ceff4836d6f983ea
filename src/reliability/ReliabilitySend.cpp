// ReliabilityLayer, sending half: accepting and splitting messages, filling datagrams,
// resending, pacing and the bandwidth limit.
#include <cstring>
#include <vector>

#include "platform/Assert.h"
#include "platform/MemoryHooks.h"
#include "reliability/ReliabilityLayer.h"

namespace qv {

namespace {

constexpr int SEND_OUT_OF_MEMORY_LINE = 1000;  // line the out-of-memory notification names for a failed send

bool IsUnreliableKind(std::uint32_t kind) { return kind == UNRELIABLE || kind == UNRELIABLE_SEQUENCED; }

}  // namespace

bool ReliabilityLayer::Send(unsigned char* data, std::uint32_t bitLength, int priority, int deliveryKind,
                            std::uint32_t orderingChannel, bool copyData, std::uint32_t mtu, TimeUs now) {
  if (deliveryKind < 0 || deliveryKind >= static_cast<int>(DELIVERY_KIND_COUNT)) deliveryKind = RELIABLE;
  if (priority < 0 || priority >= static_cast<int>(SEND_PRIORITY_COUNT)) priority = PRIORITY_HIGH;
  if (orderingChannel >= ORDERING_CHANNEL_COUNT) orderingChannel = 0;
  // Unreliable messages go reliably while the connection is young (wrapping milliseconds,
  // so the rule holds however long the clock has run).
  if (static_cast<TimeMs>(static_cast<TimeMs>(now / 1000u) - stats.connectionStartMs) < RELIABLE_START_PERIOD_US / 1000u) {
    if (deliveryKind == UNRELIABLE) deliveryKind = RELIABLE;
    if (deliveryKind == UNRELIABLE_SEQUENCED) deliveryKind = RELIABLE_ORDERED;
  }
  if (bitLength == 0 || data == nullptr) return false;

  ReliableMessage* message = messagePool.Allocate();
  if (message == nullptr) {
    NotifyOutOfMemory("ReliabilityLayer", SEND_OUT_OF_MEMORY_LINE);
    return false;
  }
  const std::uint32_t byteCount = (bitLength + 7u) / 8u;
  message->creationTime = now;
  message->data = data;
  message->bitLength = bitLength;
  message->resendTime = 0;
  message->messageNumber = UNNUMBERED_MESSAGE;
  message->priority = static_cast<SendPriority>(priority);
  message->deliveryKind = static_cast<DeliveryKind>(deliveryKind);
  message->orderingChannel = 0;
  message->orderingIndex = 0;
  message->splitId = 0;
  message->splitIndex = 0;
  message->splitCount = 0;
  message->shared = nullptr;

  const bool split = byteCount > MaxUnsplitBytes(mtu, message->deliveryKind, HasLinkKey());
  if (!split && copyData) {
    message->data = static_cast<unsigned char*>(AllocateBlock(byteCount));
    if (message->data == nullptr) {
      NotifyOutOfMemory("ReliabilityLayer", SEND_OUT_OF_MEMORY_LINE);
      messagePool.Release(message);
      return false;
    }
    std::memcpy(message->data, data, byteCount);
  }

  std::uint32_t* indexTable = nullptr;
  if (deliveryKind == UNRELIABLE_SEQUENCED || deliveryKind == RELIABLE_SEQUENCED) indexTable = nextSequencedIndex;
  if (deliveryKind == RELIABLE_ORDERED) indexTable = nextOrderedIndex;
  if (indexTable != nullptr) {
    message->orderingChannel = static_cast<std::uint8_t>(orderingChannel);
    message->orderingIndex = indexTable[orderingChannel];
  }

  if (split) {
    // The fragments point into one block of the whole message: the caller's own when it
    // hands it over, else one copy of it.
    unsigned char* bytes = data;
    if (copyData) {
      bytes = static_cast<unsigned char*>(AllocateBlock(byteCount));
      if (bytes != nullptr) std::memcpy(bytes, data, byteCount);
    }
    SharedPayload* payload = bytes != nullptr ? MakeSharedPayload(bytes) : nullptr;
    std::vector<ReliableMessage*> fragments;
    if (payload == nullptr || !SplitMessage(*message, mtu, *payload, fragments)) {
      if (bytes == nullptr) NotifyOutOfMemory("ReliabilityLayer", SEND_OUT_OF_MEMORY_LINE);
      if (copyData) ReleaseBlock(bytes);
      delete payload;  // no fragment holds it; the caller's block stays the caller's
      messagePool.Release(message);
      return false;
    }
    for (ReliableMessage* fragment : fragments) sendQueues[priority].Push(fragment);
    ++stats.splitMessages;
    ReleaseSharedPayload(payload);  // the fragments hold it now
    messagePool.Release(message);
  } else {
    ++stats.unsplitMessages;
    sendQueues[priority].Push(message);
  }
  if (indexTable != nullptr) ++indexTable[orderingChannel];
  return true;
}

bool ReliabilityLayer::SplitMessage(const ReliableMessage& whole, std::uint32_t mtu, SharedPayload& payload,
                                    std::vector<ReliableMessage*>& fragments) {
  const std::uint32_t fragmentBytes = FragmentBytes(mtu, whole.deliveryKind, HasLinkKey());
  const std::uint32_t byteCount = (whole.bitLength + 7u) / 8u;
  const std::uint32_t count = (byteCount - 1u) / fragmentBytes + 1u;

  fragments.clear();
  fragments.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = i * fragmentBytes;
    const std::uint32_t length = std::min(fragmentBytes, byteCount - offset);
    ReliableMessage* fragment = messagePool.Allocate();
    if (fragment == nullptr) {
      NotifyOutOfMemory("ReliabilityLayer", SEND_OUT_OF_MEMORY_LINE);
      for (ReliableMessage* made : fragments) Discard(made);
      fragments.clear();
      return false;
    }
    *fragment = whole;
    fragment->data = payload.bytes + offset;
    fragment->shared = &payload;
    ++payload.users;
    fragment->splitIndex = i;
    fragment->splitCount = count;
    fragment->splitId = nextSplitId;
    // Every fragment but the last is whole bytes; the last keeps the message's odd bits,
    // even when it is exactly fragmentBytes long.
    fragment->bitLength = i + 1u < count ? length * 8u : whole.bitLength - offset * 8u;
    fragments.push_back(fragment);
  }
  stats.fragmentsCreated += count;
  ++nextSplitId;
  return true;
}

bool ReliabilityLayer::RecutQueueHead(DS_Queue<ReliableMessage*>& queue, std::uint32_t mtu) {
  ReliableMessage* head = queue.Peek();
  ReliableMessage whole = *head;
  std::uint32_t pieces = 1;
  std::uint64_t byteCount = (head->bitLength + 7u) / 8u;
  if (head->splitCount > 0) {
    // Only a split message none of whose fragments has gone out can be cut anew: the
    // receiver has seen nothing of it. Its fragments then lie at the head, in order.
    if (head->splitIndex != 0 || queue.Size() < head->splitCount) return false;
    byteCount = 0;
    for (std::uint32_t i = 0; i < head->splitCount; ++i) {
      const ReliableMessage* fragment = queue[i];
      if (fragment->splitId != head->splitId || fragment->splitIndex != i || fragment->splitCount != head->splitCount) {
        return false;
      }
      byteCount += (fragment->bitLength + 7u) / 8u;
    }
    pieces = head->splitCount;
    whole.bitLength = static_cast<std::uint32_t>(byteCount * 8u) -
                      ((8u - queue[pieces - 1u]->bitLength % 8u) % 8u);  // the last fragment's odd bits
    whole.splitCount = 0;
    whole.splitIndex = 0;
  }
  // The message's bytes, put back together in a block of their own for the new fragments.
  auto* bytes = static_cast<unsigned char*>(AllocateBlock(byteCount));
  SharedPayload* payload = bytes != nullptr ? MakeSharedPayload(bytes) : nullptr;
  if (payload == nullptr) {
    NotifyOutOfMemory("ReliabilityLayer", SEND_OUT_OF_MEMORY_LINE);
    ReleaseBlock(bytes);
    return false;
  }
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const ReliableMessage* piece = queue[i];
    const std::uint32_t pieceBytes = (piece->bitLength + 7u) / 8u;
    std::memcpy(bytes + offset, piece->data, pieceBytes);
    offset += pieceBytes;
  }
  whole.data = bytes;
  whole.shared = nullptr;

  std::vector<ReliableMessage*> fragments;
  const bool cut = SplitMessage(whole, mtu, *payload, fragments);
  ReleaseSharedPayload(payload);  // the fragments hold it now; without any it goes at once
  if (!cut) return false;
  // The new fragments take the old record's place, ahead of whatever waited behind it.
  std::vector<ReliableMessage*> behind;
  for (std::uint32_t i = 0; i < pieces; ++i) Discard(queue.Pop());
  while (queue.Size() > 0) behind.push_back(queue.Pop());
  for (ReliableMessage* fragment : fragments) queue.Push(fragment);
  for (ReliableMessage* message : behind) queue.Push(message);
  if (pieces == 1) {  // a message queued whole is now a split one
    --stats.unsplitMessages;
    ++stats.splitMessages;
  }
  return true;
}

bool ReliabilityLayer::Outgrown(const ReliableMessage& message, std::uint32_t mtu) const {
  return (message.bitLength + 7u) / 8u > PayloadLimitBytes(message, mtu, HasLinkKey());
}

bool ReliabilityLayer::Fits(const BitBuffer& buffer, const ReliableMessage& message, bool firstMessage,
                            std::uint32_t available) const {
  if (!HasLinkKey()) return buffer.BitLength() + EstimatedCostBits(message) <= available;
  const std::uint32_t start = buffer.BitLength() + (firstMessage ? DATAGRAM_HEADER_BITS : 0u);
  return start + MessageWireBits(message, start) <= available;
}

void ReliabilityLayer::WriteMessageHeaderOnce(BitBuffer& buffer, bool& wroteHeader, TimeUs now) {
  if (wroteHeader) return;
  buffer.AppendOne();  // hasMessages
  buffer.Append<std::uint32_t>(static_cast<TimeMs>(now / 1000u));
  wroteHeader = true;
}

std::uint32_t ReliabilityLayer::WriteAcks(BitBuffer& buffer, std::uint32_t mtu) {
  buffer.AppendOne();  // hasAcks
  buffer.Append<std::uint32_t>(remoteSendTime);
  const std::uint32_t bits = ackRanges.Serialize(buffer, AckBudgetBits(mtu, HasLinkKey()), true);
  stats.ackBitsSent += bits;
  return bits;
}

ReliabilityLayer::FillResult ReliabilityLayer::FillDatagram(BitBuffer& buffer, std::uint32_t mtu, TimeUs now,
                                                            SystemAddress address, ReliabilityObserver* observer,
                                                            std::uint64_t windowRoom) {
  FillResult result;
  const std::uint32_t available = AvailableDatagramBits(mtu, HasLinkKey());
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  bool wroteMessage = false;

  if (ackRanges.Size() > 0) {
    WriteAcks(buffer, mtu);
    result.hasContent = true;
  } else {
    buffer.AppendZero();
  }

  // Resends first; a resend that does not fit ends the datagram.
  bool ended = false;
  while (resendQueue.Size() > 0) {
    ReliableMessage* message = resendQueue.Peek();
    if (message->resendTime == 0) {  // acknowledged: purge it now that it reached the head
      resendQueue.Pop();
      pacer->AcknowledgedPurged();
      Discard(message);
      continue;
    }
    if (message->resendTime >= now) break;
    if (!Fits(buffer, *message, !wroteMessage, available)) {
      // Sent before the link key, and now too big to go again in a sealed datagram: it can
      // never be resent, so the link cannot keep its promise.
      if (Outgrown(*message, mtu)) deadConnection = true;
      result.messageLeftOut = true;
      ended = true;
      break;
    }
    resendQueue.Pop();
    // A fragment that has to go again no longer holds its whole message in memory.
    DetachFromShared(*message);
    if (observer != nullptr) observer->ReliabilityTrace(message, datagramCounter, address, nowMs, true);
    ++stats.messagesResent;
    stats.resentPayloadBits += message->bitLength;
    WriteMessageHeaderOnce(buffer, wroteMessage, now);
    stats.resentTotalBits += WriteMessage(buffer, *message);
    message->resendTime = now + timing.ResendDelay();
    pacer->MessageResent(resendQueue.Size(), PacingCharge(*message));
    resendQueue.Push(message);
  }

  // New messages, most urgent queue first; one that does not fit lets later queues try.
  // They stop when the pacer's window is full.
  for (unsigned p = 0; p < SEND_PRIORITY_COUNT && !ended; ++p) {
    DS_Queue<ReliableMessage*>& queue = sendQueues[p];
    while (queue.Size() > 0) {
      if (windowRoom == 0) {
        ended = true;
        break;
      }
      ReliableMessage* message = queue.Peek();
      if (IsUnreliableKind(message->deliveryKind) && unreliableExpiry != 0 &&
          now > message->creationTime + unreliableExpiry) {
        queue.Pop();
        Discard(message);
        continue;
      }
      // Cut for a bigger budget (queued before the link key, or for a larger MTU): cut it
      // again where it stands, so that it still goes and no datagram outgrows the budget.
      // The rest of a split message partly sent can be neither cut again nor sent: an
      // unreliable one is dropped, a reliable one leaves the link dead.
      if (Outgrown(*message, mtu)) {
        if (RecutQueueHead(queue, mtu)) continue;
        if (IsUnreliableKind(message->deliveryKind)) {
          const std::uint16_t splitId = message->splitId;
          while (queue.Size() > 0 && queue.Peek()->splitCount > 0 && queue.Peek()->splitId == splitId)
            Discard(queue.Pop());
          continue;
        }
        deadConnection = true;
        result.messageLeftOut = true;
        ended = true;
        break;
      }
      if (!Fits(buffer, *message, !wroteMessage, available)) {
        result.messageLeftOut = true;
        break;
      }
      queue.Pop();
      ++stats.messagesSent[p];
      stats.payloadBitsSent[p] += message->bitLength;
      if (observer != nullptr) observer->ReliabilityTrace(message, datagramCounter, address, nowMs, true);
      WriteMessageHeaderOnce(buffer, wroteMessage, now);
      message->messageNumber = nextMessageNumber++;
      stats.totalBitsSent[p] += WriteMessage(buffer, *message);
      const std::uint32_t charge = PacingCharge(*message);
      windowRoom = windowRoom > charge ? windowRoom - charge : 0;
      if (IsReliableKind(message->deliveryKind)) {
        pacer->MessageSent(message->messageNumber, charge, now);
        message->resendTime = now + timing.FirstSendDelay();
        if (resendTree.Insert(message->messageNumber, message)) ++awaitingAck;
        if (lastProgressTime == 0) lastProgressTime = now;
        resendQueue.Push(message);
      } else {
        Discard(message);  // sent once only
      }
    }
  }

  if (!wroteMessage) buffer.AppendZero();  // hasMessages
  if (result.hasContent || wroteMessage) {
    ++datagramCounter;
    result.hasContent = true;
  }
  return result;
}

void ReliabilityLayer::SendDatagram(DatagramSink& sink, SystemAddress address, BitBuffer& buffer) {
  std::uint32_t length = buffer.ByteLength();
  if (HasLinkKey()) {
    buffer.Reserve(DATA_BLOCK_MAX_GROWTH * 8u);  // sealing grows the datagram in place
    std::uint32_t sealedLength = 0;
    encryptor.EncryptBlocks(buffer.Data(), length, buffer.Data(), sealedLength);
    const std::uint32_t plainLength = length;
    length = sealedLength;
    QV_ASSERT(( length % 16 ) == 0);
    stats.encryptionOverheadBits = (length - plainLength) * 8u;
  }
  ++stats.datagramsSent;
  stats.bitsSent += length * 8u;
  statsWindowBits += length * 8u;
  sink.SendDatagram(buffer.Data(), length, address);
}

void ReliabilityLayer::AddBandwidthDebt(std::uint32_t bits, std::uint32_t bitsPerSecondLimit) {
  bandwidthDebt += static_cast<std::int64_t>(static_cast<double>(bits) * 1000000.0 / bitsPerSecondLimit);
}

void ReliabilityLayer::Update(DatagramSink& sink, SystemAddress address, std::uint32_t mtu, TimeUs now,
                              std::uint32_t bitsPerSecondLimit, ReliabilityObserver* observer) {
  if (now <= lastUpdateTime) {
    lastUpdateTime = now;
    return;
  }
  const TimeUs elapsed = now - lastUpdateTime;
  lastUpdateTime = now;
  if (deadConnection) return;  // nothing more goes out until the peer resets the layer
  if (!resendTree.IsEmpty() && TestLinkDead(now)) {
    deadConnection = true;
    return;
  }
  if (now >= statsWindowStart + RATE_WINDOW_US) {
    statsWindowStart = now;
    statsWindowBits = 0;
  }

  if (bitsPerSecondLimit != 0 && bandwidthDebt > 0) {
    bandwidthDebt -= static_cast<std::int64_t>(elapsed);
    if (bandwidthDebt >= 0) {
      timing.sendingAtCapacity = false;
      DropStaleSplitMessages(now);
      return;
    }
    bandwidthDebt = 0;
  }

  if (pacer->PacedTime(now) > now) {
    // The pace forbids data: acknowledgements alone may go.
    if (ackRanges.Size() > 0) {
      scratchBuffer.Clear();
      WriteAcks(scratchBuffer, mtu);
      const std::uint32_t bits = scratchBuffer.BitLength();
      SendDatagram(sink, address, scratchBuffer);
      if (bitsPerSecondLimit != 0) AddBandwidthDebt(bits, bitsPerSecondLimit);
    }
    DropStaleSplitMessages(now);
    return;
  }

  pacer->BeginBurst(now);
  bool outOfData = false;
  for (;;) {
    scratchBuffer.Clear();
    const FillResult filled = FillDatagram(scratchBuffer, mtu, now, address, observer, pacer->WindowRoom());
    if (!filled.hasContent) {
      outOfData = SendQueuesEmpty();
      break;
    }
    const std::uint32_t bits = scratchBuffer.BitLength();
    SendDatagram(sink, address, scratchBuffer);
    if (bitsPerSecondLimit != 0) {
      AddBandwidthDebt(bits, bitsPerSecondLimit);
      if (bandwidthDebt > static_cast<std::int64_t>(BANDWIDTH_DEBT_STOP_US)) break;
    }
    if (!pacer->DatagramSent(bits, mtu, filled.messageLeftOut, now) || deadConnection) break;
  }
  pacer->EndBurst(now, outOfData);

  DropStaleSplitMessages(now);
}

}  // namespace qv
