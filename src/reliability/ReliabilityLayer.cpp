// ReliabilityLayer: construction, reset, the link key and the statistics record.
#include "reliability/ReliabilityLayer.h"

#include "platform/MemoryHooks.h"

namespace qv {

namespace {

// Sets up, empties and restarts a connection's state, and answers what is pending, when to act
// next and how the link is doing. Construction and a full reset share one path: first every held
// record is released, then numbering, timing and counters start again. The queries read the same
// queues, acknowledgement ranges and resend tree that sending and receiving change. The pace comes
// from whichever pacer is selected, while the dead-link test and the bandwidth debt are kept here,
// outside the pacers.
constexpr unsigned QUEUE_INITIAL = 16;          // queues at construction
constexpr unsigned SEND_QUEUE_FRESH = 32;       // send and output queues after a reset
constexpr unsigned RESEND_QUEUE_FRESH = 512;    // resend queue after a reset
constexpr std::uint32_t POOL_PAGE_BYTES = 16384;  // pages of the record and tree pools

}  // namespace

// Orders fragments by ascending splitIndex: key 3 against a record at 5 gives -1. Comparing rather
// than subtracting avoids unsigned wrap.
int CompareSplitIndex(const std::uint32_t& key, ReliableMessage* const& message) {
  if (key < message->splitIndex) return -1;
  return key == message->splitIndex ? 0 : 1;
}

int CompareOrderingIndex(const std::uint32_t& key, ReliableMessage* const& message) {
  if (key < message->orderingIndex) return -1;
  return key == message->orderingIndex ? 0 : 1;
}

int CompareSplitId(const std::uint16_t& key, SplitChannel* const& channel) {
  if (key < channel->splitId) return -1;
  return key == channel->splitId ? 0 : 1;
}

ReliabilityLayer::ReliabilityLayer(TimeUs now)
    : outputQueue(QUEUE_INITIAL),
      resendQueue(QUEUE_INITIAL),
      sendQueues{DS_Queue<ReliableMessage*>(QUEUE_INITIAL), DS_Queue<ReliableMessage*>(QUEUE_INITIAL),
                 DS_Queue<ReliableMessage*>(QUEUE_INITIAL), DS_Queue<ReliableMessage*>(QUEUE_INITIAL)},
      scratchBuffer(SCRATCH_BUFFER_BYTES),
      messagePool(POOL_PAGE_BYTES) {
  Reset(true, now);
}

ReliabilityLayer::~ReliabilityLayer() { DiscardAll(); }

void ReliabilityLayer::Discard(ReliableMessage* message) { DiscardMessage(message, messagePool); }

// Empties every container that holds records but leaves numbering, timing and the dead mark alone.
void ReliabilityLayer::DiscardAll() {
  while (splitChannels.Size() > 0) DropSplitChannel(splitChannels.Size() - 1);
  while (outputQueue.Size() > 0) Discard(outputQueue.Pop());
  outputQueue.ResetWithCapacity(SEND_QUEUE_FRESH);
  for (auto& list : outOfOrderLists) {
    if (!list) continue;
    for (unsigned i = 0; i < list->Size(); ++i) Discard((*list)[i]);
    list.reset();
  }
  // The tree is only cleared, not discarded from: its records also sit in the resend queue, whose
  // loop below releases each one once.
  resendTree.Clear();
  awaitingAck = 0;
  while (resendQueue.Size() > 0) Discard(resendQueue.Pop());
  resendQueue.ResetWithCapacity(RESEND_QUEUE_FRESH);
  for (auto& queue : sendQueues) {
    while (queue.Size() > 0) Discard(queue.Pop());
    queue.ResetWithCapacity(SEND_QUEUE_FRESH);
  }
  // The pool goes last, since the Discard calls above still hand records back to it.
  messagePool.Clear();
  ackRanges.Clear();
  receiveHeld = 0;
}

// The link key, the chosen pacing, the time-out and the receive budget survive even a full reset.
void ReliabilityLayer::Reset(bool resetVariables, TimeUs now) {
  DiscardAll();
  if (!resetVariables) return;
  for (unsigned c = 0; c < ORDERING_CHANNEL_COUNT; ++c) {
    nextOrderedIndex[c] = 0;
    nextSequencedIndex[c] = 0;
    expectedOrderedIndex[c] = 0;
    expectedSequencedIndex[c] = 0;
  }
  stats = {};
  stats.connectionStartMs = static_cast<TimeMs>(now / 1000u);
  nextSplitId = 0;
  bandwidthDebt = 0;
  nextMessageNumber = 0;
  lastUpdateTime = now;
  timing.Reset(now);
  // Zero bytes in flight is right here because DiscardAll has just emptied the resend queue.
  fastPace.Reset(now, 0);
  remoteSendTime = 0;
  deadConnection = false;
  lastProgressTime = 0;
  receiveWindow.Restart();
  datagramCounter = 0;
  datagramsReceivedCounter = 0;
  statsWindowStart = 0;
  statsWindowBits = 0;
}

void ReliabilityLayer::SetLinkKey(const unsigned char* key) {
  if (key != nullptr)
    encryptor.InstallKey(key);
  else
    encryptor.RemoveKey();
}

void ReliabilityLayer::SetPacing(PacingKind kind, TimeUs now) {
  // Choosing the pacing already in use returns early, so what the fast pacing has measured is
  // kept.
  if (kind == pacer->Kind()) return;
  if (kind == PACING_FAST) {
    // What is already in flight counts against the new window.
    std::uint64_t inFlight = 0;
    for (unsigned i = 0; i < resendQueue.Size(); ++i) {
      // A resendTime of 0 marks a record already acknowledged that still waits to reach the
      // queue's head; it is no longer in flight.
      if (resendQueue[i]->resendTime != 0) inFlight += PacingCharge(*resendQueue[i]);
    }
    fastPace.Reset(now, inFlight);
    pacer = &fastPace;
  } else {
    pacer = &writtenPace;
  }
}

std::uint32_t ReliabilityLayer::PacingCharge(const ReliableMessage& message) {
  // Rounds up to whole bytes: 801 bits are charged as 101 bytes.
  return (EstimatedCostBits(message) + 7u) / 8u;
}

bool ReliabilityLayer::SendQueuesEmpty() const {
  for (const auto& queue : sendQueues) {
    if (queue.Size() > 0) return false;
  }
  return true;
}

bool ReliabilityLayer::HasPendingOutput() const {
  // The tree is asked, not the resend queue, because the queue can still hold acknowledged
  // records.
  return !SendQueuesEmpty() || ackRanges.Size() > 0 || !resendTree.IsEmpty();
}

bool ReliabilityLayer::HasPendingAcks() const { return ackRanges.Size() > 0; }

// Takes the earliest of the candidate times, then lets the bandwidth debt push it back.
TimeUs ReliabilityLayer::NextActionTime(TimeUs now) const {
  if (deadConnection) return NO_ACTION_DUE;
  TimeUs due = NO_ACTION_DUE;
  const TimeUs paced = pacer->PacedTime(now);
  if (ackRanges.Size() > 0) due = now;
  // New messages wait for the pace, and under a window for an acknowledgement to open it
  // (its arrival wakes the peer anyway).
  if (!SendQueuesEmpty() && pacer->WindowOpen() && paced < due) due = paced;
  // Acknowledged records wait in the resend queue until they reach its head; the first
  // one still unacknowledged is the next resend.
  for (unsigned i = 0; i < resendQueue.Size(); ++i) {
    const ReliableMessage* message = resendQueue[i];
    if (message->resendTime == 0) continue;
    // A resend needs both its own time and the pace, so the later one counts.
    const TimeUs resend = message->resendTime > paced ? message->resendTime : paced;
    if (resend < due) due = resend;
    break;
  }
  if (!resendTree.IsEmpty() && lastProgressTime != 0) {
    // The extra microsecond matches the strict comparison in TestLinkDead: with a 10000 ms
    // time-out the link is dead from 10,000,001 us after the last progress, not at 10,000,000.
    const TimeUs deadline = lastProgressTime + static_cast<TimeUs>(timeoutMs) * 1000u + 1u;
    if (deadline < due) due = deadline;
  }
  // Under the bits-per-second limit nothing goes out until the debt is paid.
  if (due != NO_ACTION_DUE && bandwidthDebt > 0) {
    // Debt is in microseconds counted from the last update: 40,000 owed at 5,000,000 holds
    // everything until 5,040,000.
    const TimeUs paid = lastUpdateTime + static_cast<TimeUs>(bandwidthDebt);
    if (paid > due) due = paid;
  }
  return due;
}

bool ReliabilityLayer::TestLinkDead(TimeUs now) const {
  // Checking now > lastProgressTime first keeps the unsigned subtraction from wrapping to a huge
  // wait.
  return lastProgressTime != 0 && now > lastProgressTime &&
         now - lastProgressTime > static_cast<TimeUs>(timeoutMs) * 1000u;
}

// Returns a reference to the layer's own record, so a later call overwrites what the caller sees.
const ConnectionStats& ReliabilityLayer::ReadStats() {
  for (unsigned p = 0; p < SEND_PRIORITY_COUNT; ++p) stats.messagesWaiting[p] = sendQueues[p].Size();
  stats.ackRangesWaiting = ackRanges.Size();
  stats.messagesAwaitingAck = awaitingAck;
  std::uint32_t fragments = 0;
  for (unsigned i = 0; i < splitChannels.Size(); ++i) fragments += splitChannels[i]->fragments.Size();
  stats.fragmentsWaiting = fragments;
  stats.outputQueueSize = outputQueue.Size();
  // Also keeps the division below from a zero or wrapped time span.
  if (statsWindowBits == 0 || lastUpdateTime <= statsWindowStart) {
    stats.bitsPerSecond = 0;
  } else {
    // 2,000,000 bits over 4,000,000 us give 500,000 bits per second.
    stats.bitsPerSecond = statsWindowBits / (static_cast<double>(lastUpdateTime - statsWindowStart) / 1000000.0);
  }
  stats.paceLimited = pacer->PaceLimited(lastUpdateTime);
  return stats;
}

}  // namespace qv
