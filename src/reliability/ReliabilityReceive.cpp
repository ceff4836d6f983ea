// ReliabilityLayer, receiving half: acknowledgements, the duplicate test, reassembly of
// split messages with progress reports, ordering and sequencing, and the output queue.
#include <cstring>

#include "platform/MemoryHooks.h"
#include "reliability/PartProgress.h"
#include "reliability/ReliabilityLayer.h"

namespace qv {

namespace {

// Unsigned subtraction keeps the comparison right when an index wraps. Index 5 against an expected
// 7 gives 0xFFFFFFFE, which is behind; index 7 against an expected 0xFFFFFFFE gives 9, which is
// ahead.
constexpr std::uint32_t HALF_RANGE = 0x80000000u;  // index differences from here on mean "behind"

bool IsSequencedKind(std::uint32_t kind) { return kind == UNRELIABLE_SEQUENCED || kind == RELIABLE_SEQUENCED; }

// A record costs its payload rounded up to whole bytes plus a fixed amount, so tiny messages also
// use up the budget: 100 bits count as 13 bytes plus RECEIVE_RECORD_CHARGE.
std::uint64_t ChargeOf(const ReliableMessage& message) {
  return (message.bitLength + 7u) / 8u + RECEIVE_RECORD_CHARGE;
}

void PutLittleEndian32(unsigned char* out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8u * i));
}

}  // namespace

// Returns false for a datagram that cannot be decrypted, has a malformed acknowledgement block, or
// holds neither acknowledgements nor a readable message. Null or very short input is ignored and
// still returns true.
bool ReliabilityLayer::HandleDatagram(unsigned char* bytes, std::uint32_t length, SystemAddress address,
                                      ReliabilityObserver* observer, TimeUs now) {
  if (bytes == nullptr || length <= 2) return true;
  if (HasLinkKey()) {
    std::uint32_t plainLength = 0;
    if (!encryptor.DecryptBlocks(bytes, length, bytes, plainLength)) {
      ++stats.badDatagramsReceived;
      stats.badBitsReceived += length * 8u;
      return false;
    }
    // Decryption works in place, and from here on only the plain length counts; otherwise the
    // reader would run on into what sealing added.
    length = plainLength;
  }
  ++stats.datagramsReceived;
  stats.bitsReceived += length * 8u;

  BitBuffer buffer(bytes, length, false);
  bool hasAcks = false;
  buffer.ExtractFlag(hasAcks);
  // Acknowledgements precede the messages, so when they cannot be parsed the start of the messages
  // is unknown and the rest is given up.
  if (hasAcks && !ApplyAcks(buffer, now)) return false;

  bool hasMessages = false;
  if (buffer.ExtractFlag(hasMessages) && hasMessages) {
    std::uint32_t sendTime = 0;
    // WriteAcks sends this time back to the peer, whose ApplyAcks takes its timing sample from it.
    if (buffer.Extract(sendTime)) remoteSendTime = sendTime;
  }

  ReliableMessage* message = ReadMessage(buffer, now, messagePool);
  if (message == nullptr) return hasAcks;
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  // ProcessMessage takes over the record, so the observer has to see it first. A malformed message
  // ends the loop, but those already processed stay delivered.
  do {
    if (observer != nullptr) observer->ReliabilityTrace(message, datagramsReceivedCounter, address, nowMs, false);
    ProcessMessage(message, now);
    message = ReadMessage(buffer, now, messagePool);
  } while (message != nullptr);
  ++datagramsReceivedCounter;
  return true;
}

// Settles the sent messages the peer reports as received. A malformed range returns false before
// the timing sample is taken, while ranges handled before it stay applied.
bool ReliabilityLayer::ApplyAcks(BitBuffer& buffer, TimeUs now) {
  std::uint32_t echoTime = 0;
  if (!buffer.Extract(echoTime)) return false;
  DS_RangeList<std::uint32_t> ranges;
  if (!ranges.Deserialize(buffer)) return false;

  for (unsigned r = 0; r < ranges.Size(); ++r) {
    const std::uint32_t low = ranges[r].min;
    const std::uint32_t high = ranges[r].max;
    if (high < low) return false;
    // Needs 64 bits: the range 0 to 0xFFFFFFFF holds 2^32 numbers, which would wrap to 0 in 32.
    const std::uint64_t numbers = static_cast<std::uint64_t>(high - low) + 1u;
    // The cheaper side is walked. With 10 records queued, a range of 5 numbers costs 5 lookups,
    // and a range of 1000 costs a pass over the 10 records.
    if (numbers <= resendQueue.Size()) {
      for (std::uint32_t n = low;; ++n) {
        ReliableMessage* message = nullptr;
        // The record leaves the tree but stays in resendQueue, which still points to it, so it
        // must not go back to the pool here; FillDatagram discards it later.
        if (resendTree.Delete(n, message)) {
          message->resendTime = 0;  // purged when it reaches the head of resendQueue
          --awaitingAck;
          pacer->MessageAcknowledged(n, PacingCharge(*message));
          // Its bytes go now: behind a lost message at the head, the record may wait long.
          ReleasePayload(*message);
        } else {
          ++stats.duplicateAcks;
        }
        // Tested at the end because n <= high would hold forever when high is 0xFFFFFFFF.
        if (n == high) break;
      }
    } else {
      // A range wider than everything sent and unacknowledged: look the other way round,
      // so a hostile range of 2^32 numbers costs no more than the resend queue.
      std::uint64_t found = 0;
      for (unsigned i = 0; i < resendQueue.Size(); ++i) {
        ReliableMessage* queued = resendQueue[i];
        if (queued->resendTime == 0 || queued->messageNumber < low || queued->messageNumber > high) continue;
        ReliableMessage* message = nullptr;
        if (resendTree.Delete(queued->messageNumber, message)) {
          message->resendTime = 0;
          --awaitingAck;
          pacer->MessageAcknowledged(message->messageNumber, PacingCharge(*message));
          ReleasePayload(*message);
          ++found;
        }
      }
      // Numbers in the range that matched no waiting record count as duplicates: 1000 numbers with
      // 3 found add 997.
      stats.duplicateAcks += static_cast<std::uint32_t>(numbers - found);
    }
    // Zero means nothing is waiting for an acknowledgement; FillDatagram starts the time again at
    // the next reliable send.
    lastProgressTime = resendTree.IsEmpty() ? 0 : now;
  }
  timing.TakeSample(echoTime, now);
  pacer->AcknowledgementsDone(timing, now);
  return true;
}

// Owns the message from here: each path discards it, queues it for output or stores it in a split
// channel or ordering list.
void ReliabilityLayer::ProcessMessage(ReliableMessage* message, TimeUs now) {
  const std::uint32_t kind = message->deliveryKind;
  if (IsReliableKind(kind)) {
    // Done before the duplicate test on purpose. A repeat often means the first acknowledgement
    // was lost, and without a new one the sender would keep resending.
    ++stats.acksQueued;
    // A full list drops this acknowledgement; the sender's resend will be acknowledged.
    if (ackRanges.Size() < ACK_RANGE_LIMIT) ackRanges.Insert(message->messageNumber);
  }

  switch (receiveWindow.Admit(message->messageNumber, now)) {
    case WindowVerdict::DUPLICATE:
      ++stats.duplicateMessages;
      Discard(message);
      return;
    case WindowVerdict::TOO_FAR:
      Discard(message);
      return;
    case WindowVerdict::ACCEPTED:
      ++stats.messagesReceived;
      break;
  }

  if (IsSequencedKind(kind)) {
    const std::uint32_t channel = message->orderingChannel;
    if (channel >= ORDERING_CHANNEL_COUNT) {
      Discard(message);
      return;
    }
    // Sequenced messages are tested before reassembly, so fragments of an outdated message take up
    // no budget.
    if (message->orderingIndex - expectedSequencedIndex[channel] >= HALF_RANGE) {
      ++stats.sequencedOutOfOrder;
      if (message->splitCount > 0) {
        // A late fragment's message can never be delivered: free what it holds.
        bool exists = false;
        const unsigned index = splitChannels.FindIndex(message->splitId, exists);
        // Split ids have 16 bits and come round again, so the ordering index must match too;
        // otherwise a late fragment could destroy a newer message that reuses its id.
        if (exists && splitChannels[index]->fragments[0]->orderingIndex == message->orderingIndex) {
          DropSplitChannel(index);
        }
      }
      Discard(message);
      return;
    }
    ++stats.sequencedInOrder;
    if (message->splitCount > 0) {
      message = Reassemble(message, now);
      if (message == nullptr) return;
    }
    // Moves only once the message is whole, so that its own fragments keep passing the test above.
    // If 3 is expected and 6 arrives, 7 is expected next, and a late 4 or 5 is dropped.
    expectedSequencedIndex[channel] = message->orderingIndex + 1u;
    outputQueue.Push(message);
    return;
  }

  if (message->splitCount > 0) {
    if (kind != RELIABLE_ORDERED) message->orderingChannel = SPLIT_FRAGMENT_CHANNEL;
    // Ordering applies to the joined message, not to fragments, so an ordered split message takes
    // a single place in its channel.
    message = Reassemble(message, now);
    if (message == nullptr) return;
  }
  if (message->deliveryKind == RELIABLE_ORDERED) {
    DeliverOrdered(message);
    return;
  }
  outputQueue.Push(message);  // UNRELIABLE, RELIABLE, and the meaningless kinds 5-7
}

// Passes on messages of a channel strictly by index, and holds early ones until the gap before
// them closes.
void ReliabilityLayer::DeliverOrdered(ReliableMessage* message) {
  const std::uint32_t channel = message->orderingChannel;
  if (channel >= ORDERING_CHANNEL_COUNT) {
    Discard(message);
    return;
  }
  std::uint32_t& expected = expectedOrderedIndex[channel];
  const std::uint32_t index = message->orderingIndex;
  if (index == expected) {
    ++stats.orderedInOrder;
    outputQueue.Push(message);
    ++expected;
    OutOfOrderList* waiting = outOfOrderLists[channel].get();
    // The arrival may have closed a gap. With 5 expected and 6, 7 and 9 waiting, the arrival of 5
    // releases 5, 6 and 7; 9 stays and 8 is expected.
    while (waiting != nullptr && waiting->Size() > 0) {
      bool exists = false;
      const unsigned at = waiting->FindIndex(expected, exists);
      if (!exists) break;
      ReliableMessage* next = (*waiting)[at];
      waiting->RemoveAt(at);
      // Gives back exactly what was charged when the message was put aside; messages in the output
      // queue are not charged.
      receiveHeld -= ChargeOf(*next);
      outputQueue.Push(next);
      ++expected;
    }
    return;
  }
  if (index - expected >= HALF_RANGE) {  // behind the channel: can never be delivered
    Discard(message);
    return;
  }
  ++stats.orderedOutOfOrder;
  if (!outOfOrderLists[channel]) outOfOrderLists[channel] = std::make_unique<OutOfOrderList>();
  OutOfOrderList& waiting = *outOfOrderLists[channel];
  if (waiting.HasData(index)) {  // a second message under the same index: keep the first
    Discard(message);
    return;
  }
  if (!ChargeReceive(ChargeOf(*message))) {
    // Acknowledged and now undeliverable: the connection cannot keep its promise.
    deadConnection = true;
    Discard(message);
    return;
  }
  waiting.Insert(index, message, true);
}

bool ReliabilityLayer::ChargeReceive(std::uint64_t bytes) {
  // Compares by subtraction so that no sum can overflow; the first test keeps the subtraction from
  // going below zero. With a budget of 1000 and 900 held, a request for 200 fails because 900 >
  // 800.
  if (bytes > receiveBudget || receiveHeld > receiveBudget - bytes) return false;
  receiveHeld += bytes;
  return true;
}

// Frees the fragments and returns the channel's whole charge. References to its fragments are
// invalid afterwards, and channels behind it move down one index.
void ReliabilityLayer::DropSplitChannel(unsigned index) {
  SplitChannel* channel = splitChannels[index];
  for (unsigned i = 0; i < channel->fragments.Size(); ++i) Discard(channel->fragments[i]);
  receiveHeld -= channel->charge;
  delete channel;
  splitChannels.RemoveAt(index);
}

ReliableMessage* ReliabilityLayer::NewRecord() {
  ReliableMessage* record = messagePool.Allocate();
  if (record == nullptr) NotifyOutOfMemory("ReliabilityLayer", __LINE__);
  return record;
}

// Takes over the fragment and returns the joined message when the last one arrives, else nullptr,
// whether the fragment was kept or discarded.
ReliableMessage* ReliabilityLayer::Reassemble(ReliableMessage* fragment, TimeUs now) {
  if (fragment->splitIndex >= fragment->splitCount) {  // cannot belong to its message
    Discard(fragment);
    return nullptr;
  }
  bool exists = false;
  // When the id is absent, the returned index is the place where a new channel has to be inserted.
  unsigned channelIndex = splitChannels.FindIndex(fragment->splitId, exists);
  SplitChannel* channel = nullptr;
  if (exists) {
    channel = splitChannels[channelIndex];
    const ReliableMessage& first = *channel->fragments[0];
    const bool consistent = fragment->splitCount == first.splitCount && fragment->deliveryKind == first.deliveryKind &&
                            fragment->orderingChannel == first.orderingChannel;
    bool held = false;
    channel->fragments.FindIndex(fragment->splitIndex, held);
    if (!consistent || held) {  // a repeated or foreign fragment
      Discard(fragment);
      return nullptr;
    }
  } else {
    if (!ChargeReceive(RECEIVE_RECORD_CHARGE)) {
      if (IsReliableKind(fragment->deliveryKind)) deadConnection = true;
      Discard(fragment);
      return nullptr;
    }
    // A new channel is empty only until this call stores its fragment or drops it again. Other
    // code relies on that and reads fragments[0] unchecked.
    channel = new SplitChannel;
    channel->splitId = fragment->splitId;
    channel->charge = RECEIVE_RECORD_CHARGE;
    splitChannels.InsertAtIndex(channel, channelIndex);
  }

  const std::uint64_t charge = ChargeOf(*fragment);
  if (!ChargeReceive(charge)) {
    // Over the budget: the whole split message goes. A reliable one was acknowledged and
    // can no longer be delivered, so the connection is declared dead.
    if (IsReliableKind(fragment->deliveryKind)) deadConnection = true;
    // The refused fragment is not in the channel yet, so dropping the channel would not free it.
    Discard(fragment);
    DropSplitChannel(channelIndex);
    return nullptr;
  }
  // Grows only after the budget accepted the fragment, so that DropSplitChannel returns neither
  // more nor less than was taken.
  channel->charge += charge;
  channel->fragments.Insert(fragment->splitIndex, fragment, true);
  channel->lastArrival = now;

  const ReliableMessage& first = *channel->fragments[0];
  const std::uint32_t held = channel->fragments.Size();
  // Reports need fragment 0, whose bytes they carry. With an interval of 16 and 40 fragments they
  // come at 16 and 32 held, and completion delivers the message instead.
  if (splitProgressInterval != 0 && first.splitIndex == 0 && held != first.splitCount &&
      held % splitProgressInterval == 0) {
    const std::uint32_t firstBytes = (first.bitLength + 7u) / 8u;
    ReliableMessage* report = NewRecord();
    unsigned char* block =
        report != nullptr ? static_cast<unsigned char*>(AllocateBlock(PART_PROGRESS_HEADER_BYTES + firstBytes)) : nullptr;
    if (block != nullptr) {
      // Layout: id in byte 0, fragments held in 1 to 4, total count in 5 to 8, length of the first
      // fragment in 9 to 12, then its bytes.
      block[0] = PART_PROGRESS_MESSAGE_ID;
      PutLittleEndian32(block + 1, held);
      PutLittleEndian32(block + 5, fragment->splitCount);
      PutLittleEndian32(block + 9, firstBytes);
      std::memcpy(block + PART_PROGRESS_HEADER_BYTES, first.data, firstBytes);
      *report = first;
      report->creationTime = now;
      report->resendTime = 0;
      report->splitCount = 0;
      report->splitIndex = 0;
      // The copied record still pointed to the fragment's bytes, which the channel owns; the
      // report needs its own block because Receive gives it away.
      report->data = block;
      report->bitLength = (PART_PROGRESS_HEADER_BYTES + firstBytes) * 8u;
      outputQueue.Push(report);
    } else if (report != nullptr) {
      NotifyOutOfMemory("ReliabilityLayer", __LINE__);
      messagePool.Release(report);
    }
  }

  // Indexes are distinct and below splitCount, so reaching the count means that none is missing.
  if (held != first.splitCount) return nullptr;

  // Complete: join the fragments in index order.
  std::uint64_t totalBits = 0;
  std::uint64_t totalBytes = 0;
  for (unsigned i = 0; i < held; ++i) {
    totalBits += channel->fragments[i]->bitLength;
    // Rounded for each fragment, as the copy below does: three of 9 bits need 6 bytes, though 27
    // bits would fit in 4.
    totalBytes += (channel->fragments[i]->bitLength + 7u) / 8u;
  }
  ReliableMessage* whole = totalBits <= 0xFFFFFFFFu ? NewRecord() : nullptr;
  unsigned char* block = whole != nullptr ? static_cast<unsigned char*>(AllocateBlock(totalBytes)) : nullptr;
  if (block == nullptr) {
    if (whole != nullptr) {
      NotifyOutOfMemory("ReliabilityLayer", __LINE__);
      messagePool.Release(whole);
    }
    if (IsReliableKind(first.deliveryKind)) deadConnection = true;
    DropSplitChannel(channelIndex);
    return nullptr;
  }
  std::uint64_t offset = 0;
  for (unsigned i = 0; i < held; ++i) {
    const ReliableMessage& part = *channel->fragments[i];
    const std::uint32_t bytes = (part.bitLength + 7u) / 8u;
    std::memcpy(block + offset, part.data, bytes);
    offset += bytes;
  }
  *whole = first;
  whole->creationTime = now;
  whole->resendTime = 0;
  whole->splitId = 0;
  whole->splitIndex = 0;
  whole->splitCount = 0;
  whole->bitLength = static_cast<std::uint32_t>(totalBits);
  whole->data = block;
  // Must come last, since first refers to a fragment that this frees.
  DropSplitChannel(channelIndex);
  return whole;
}

// Only unreliable split messages expire. Fragments of reliable ones were acknowledged and will not
// be sent again, so dropping them would lose the message.
void ReliabilityLayer::DropStaleSplitMessages(TimeUs now) {
  const TimeUs timeout = static_cast<TimeUs>(timeoutMs) * 1000u;
  // Runs backwards because dropping a channel shifts those behind it.
  for (unsigned i = splitChannels.Size(); i-- > 0;) {
    const SplitChannel* channel = splitChannels[i];
    const std::uint32_t kind = channel->fragments[0]->deliveryKind;
    if (channel->lastArrival + timeout < now && (kind == UNRELIABLE || kind == UNRELIABLE_SEQUENCED)) {
      DropSplitChannel(i);
    }
  }
}

// Hands the payload block to the caller and returns its length in bits. Zero means the queue is
// empty, and *data is then left untouched.
std::uint32_t ReliabilityLayer::Receive(unsigned char** data) {
  if (outputQueue.Size() == 0) return 0;
  ReliableMessage* message = outputQueue.Pop();
  *data = message->data;
  const std::uint32_t bits = message->bitLength;
  // Releases the record alone; Discard would also free the block the caller now owns.
  messagePool.Release(message);
  return bits;
}

}  // namespace qv
