/*
 * Turns each offered datagram into zero, one or two delivery times, and holds datagrams in a heap
 * until they are popped in time order. LinkImpairment::Offer applies the drop rule, takes its
 * random draws, then asks TokenBucket::Admit for a departure time per copy and adds the delays to
 * it. No clock is read: time is whatever the caller passes as now, and the bucket, the generator
 * and lastInOrder_ carry state between calls, so the order of calls matters.
 */
#include "LinkImpairment.h"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr std::uint64_t BITS_PER_BYTE = 8;

}  // namespace

std::uint64_t ImpairRandom::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double ImpairRandom::Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

std::uint64_t ImpairRandom::Below(std::uint64_t n) {
  // The high half of the 128-bit product scales the draw without a division: for n = 10, a draw of
  // 2^63 gives 5.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64);
}

TokenBucket::TokenBucket(std::uint64_t bitsPerSecond, std::uint32_t burstBytes, std::uint64_t queueBytes)
    : bitsPerSecond_(bitsPerSecond),
      capacity_(static_cast<std::uint64_t>(burstBytes) * BITS_PER_BYTE * MICROSECONDS_PER_SECOND),
      queueLimit_(queueBytes),
      tokens_(capacity_) {}

std::uint64_t TokenBucket::QueuedBytes(ImpairTimeUs now) {
  while (!waiting_.empty() && waiting_.front().first <= now) {
    queued_ -= waiting_.front().second;
    waiting_.pop_front();
  }
  return queued_;
}

bool TokenBucket::Admit(ImpairTimeUs now, std::uint32_t bytes, ImpairTimeUs& departure) {
  if (bitsPerSecond_ == 0) {
    departure = now;
    return true;
  }
  // The datagram counts against the limit even when it could leave at once, so one larger than
  // queueLimit_ is refused even with nothing waiting.
  if (QueuedBytes(now) + bytes > queueLimit_) return false;

  // Tokens are bit-microseconds, so that every rate fills them in whole units per microsecond.
  const ImpairTimeUs start = std::max(now, lastDeparture_);
  const std::uint64_t idle = start - lastDeparture_;
  // Tokens left from a rounded-up wait can exceed a small capacity_; the guard keeps the
  // subtraction from wrapping.
  const std::uint64_t deficit = capacity_ > tokens_ ? capacity_ - tokens_ : 0;
  // Compared before multiplying, so that a long idle time cannot overflow.
  const bool refilled = idle >= (deficit + bitsPerSecond_ - 1) / bitsPerSecond_;
  std::uint64_t tokens = refilled ? std::max(capacity_, tokens_) : tokens_ + idle * bitsPerSecond_;
  const std::uint64_t need = static_cast<std::uint64_t>(bytes) * BITS_PER_BYTE * MICROSECONDS_PER_SECOND;
  ImpairTimeUs leaves = start;
  if (tokens >= need) {
    tokens -= need;
  } else {
    // Wait for the missing tokens; a datagram larger than the bucket waits for all of it.
    const std::uint64_t wait = (need - tokens + bitsPerSecond_ - 1) / bitsPerSecond_;
    leaves = start + wait;
    // Keeps what the rounding overfilled, so the long-run rate stays exact. At 3000000 bits per
    // second, an empty bucket and 1 byte need 8000000 tokens: the wait is 3 us, and 1000000
    // remain.
    tokens = tokens + wait * bitsPerSecond_ - need;
  }
  tokens_ = tokens;
  lastDeparture_ = leaves;
  if (leaves > now) {
    waiting_.emplace_back(leaves, bytes);
    queued_ += bytes;
  }
  departure = leaves;
  return true;
}

LinkImpairment::LinkImpairment(const ImpairSettings& settings, std::uint64_t seed)
    : settings_(settings),
      random_(seed),
      bucket_(settings.rateBitsPerSecond, settings.burstBytes, settings.queueBytes) {}

unsigned LinkImpairment::Offer(ImpairTimeUs now, const unsigned char* data, std::uint32_t length,
                               ImpairTimeUs (&deliveries)[MAX_COPIES]) {
  ++counters_.in;
  counters_.inBytes += length;
  // A reference into the object's own copy of the settings, so Settings() shows the count still
  // left.
  DropRule& rule = settings_.drop;
  if (rule.count > 0 && (rule.firstByte == IMPAIR_ANY_FIRST_BYTE || (length > 0 && data[0] == rule.firstByte))) {
    --rule.count;
    ++counters_.droppedRule;
    return 0;
  }

  // The same draws for every datagram, whatever becomes of it.
  const double lossDraw = random_.Unit();
  const double duplicateDraw = random_.Unit();
  double reorderDraw[MAX_COPIES];
  ImpairTimeUs jitter[MAX_COPIES];
  for (unsigned c = 0; c < MAX_COPIES; ++c) {
    reorderDraw[c] = random_.Unit();
    jitter[c] = random_.Below(settings_.jitterUs + 1);
  }

  if (lossDraw < settings_.lossRate) {
    ++counters_.droppedLoss;
    return 0;
  }
  const unsigned copies = duplicateDraw < settings_.duplicateRate ? 2u : 1u;
  if (copies == 2) ++counters_.duplicated;
  unsigned scheduled = 0;
  for (unsigned c = 0; c < copies; ++c) {
    ImpairTimeUs departure = now;
    if (!bucket_.Admit(now, length, departure)) {
      ++counters_.droppedQueue;
      continue;
    }
    ImpairTimeUs due = departure + settings_.delayUs + jitter[c];
    if (reorderDraw[c] < settings_.reorderRate) {
      due += settings_.reorderHoldUs;
      ++counters_.reordered;
    } else {
      // Raises a time that jitter made too early: after a copy due at 150, one computed as 120
      // becomes 150. Held-back copies skip this and leave lastInOrder_ alone, so later ones can
      // pass them.
      due = std::max(due, lastInOrder_);
      lastInOrder_ = due;
    }
    deliveries[scheduled++] = due;
    ++counters_.scheduled;
    counters_.scheduledBytes += length;
  }
  return scheduled;
}

namespace {

// Heap order: the earliest due (then the earliest pushed) on top.
bool Later(const DelayedDatagram& a, const DelayedDatagram& b) {
  // The standard heap functions keep the greatest element on top, hence the reversed comparison.
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

}  // namespace

void DelayLine::Push(ImpairTimeUs due, std::uint64_t flow, std::vector<unsigned char> bytes) {
  heap_.push_back(DelayedDatagram{due, pushed_++, flow, std::move(bytes)});
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

DelayedDatagram DelayLine::Pop() {
  // Moves the earliest entry to the back, where it can be taken without disturbing the rest of the
  // heap.
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  DelayedDatagram earliest = std::move(heap_.back());
  heap_.pop_back();
  return earliest;
}

}  // namespace qv
