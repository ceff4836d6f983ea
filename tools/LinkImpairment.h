// LinkImpairment: what an impaired network link does to the datagrams of one direction,
// decided from a seed and the time alone, with no sockets.
//
// A datagram offered to a direction goes through, in order:
//   1. the drop rule: the first `count` datagrams (only those whose first byte matches,
//      when a byte is given) are dropped, deterministically;
//   2. loss: dropped with the loss rate;
//   3. duplication: with the duplicate rate a second copy follows it onto the link;
//   4. per copy, the rate limit: a token bucket (bits per second, burstBytes deep) with a
//      first-in first-out queue in front of it; a copy the queue cannot hold is dropped;
//   5. per copy, delay: the fixed delay plus jitter drawn from [0, jitterUs]; jitter alone
//      never reorders (a copy never arrives before one offered earlier);
//   6. per copy, reordering: with the reorder rate the copy is held back reorderHoldUs
//      more, so that later ones overtake it.
// Every offered datagram that passes the rule draws the same number of random values,
// so the decisions for the n-th datagram depend only on the seed and n, not on timing.
//
// DelayLine keeps the copies until their delivery time. Both are used by udp-impair and
// tested with virtual time.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace qv {

using ImpairTimeUs = std::uint64_t;  // microseconds on the caller's clock

constexpr std::uint32_t IMPAIR_DEFAULT_BURST_BYTES = 1500;           // token bucket depth
constexpr std::uint64_t IMPAIR_DEFAULT_QUEUE_BYTES = 1u << 20;       // queue in front of the bucket
constexpr ImpairTimeUs IMPAIR_DEFAULT_REORDER_HOLD_US = 10000;       // extra delay of a reordered copy
constexpr int IMPAIR_ANY_FIRST_BYTE = -1;                            // a drop rule that matches every datagram

// A deterministic generator (splitmix64): the same values for a seed on every platform.
class ImpairRandom {
 public:
  explicit ImpairRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();                  // the next 64 random bits
  double Unit();                         // uniform in [0, 1)
  std::uint64_t Below(std::uint64_t n);  // uniform in [0, n); 0 for n == 0

 private:
  std::uint64_t state_;
};

// A token bucket with a bounded first-in first-out queue in front of it. Tokens (bits) fill
// at the rate up to burstBytes; a datagram leaves when every earlier one has left and the
// bucket holds its size. 0 bits per second: no limit, every datagram leaves at once.
class TokenBucket {
 public:
  TokenBucket(std::uint64_t bitsPerSecond, std::uint32_t burstBytes, std::uint64_t queueBytes);
  // Admits a datagram of bytes offered at now and sets its departure time; false (nothing
  // changes) when the queue's bytes plus this datagram would pass queueBytes.
  bool Admit(ImpairTimeUs now, std::uint32_t bytes, ImpairTimeUs& departure);
  std::uint64_t QueuedBytes(ImpairTimeUs now);  // bytes admitted that have not left by now

 private:
  std::uint64_t bitsPerSecond_;
  std::uint64_t capacity_;           // bucket depth, in bit-microseconds (bits x 1 000 000)
  std::uint64_t queueLimit_;         // bytes
  std::uint64_t tokens_;             // bit-microseconds in the bucket at lastDeparture_
  ImpairTimeUs lastDeparture_ = 0;   // departure of the latest datagram admitted
  std::uint64_t queued_ = 0;         // bytes of the entries in waiting_
  std::deque<std::pair<ImpairTimeUs, std::uint32_t>> waiting_;  // departure and size, not yet left
};

// Deterministic drops: the first count datagrams that match.
struct DropRule {
  std::uint64_t count = 0;                  // datagrams still to drop
  int firstByte = IMPAIR_ANY_FIRST_BYTE;    // only datagrams whose first byte is this; -1: all
};

// What one direction does.
struct ImpairSettings {
  double lossRate = 0.0;                                    // share of datagrams dropped at random
  double duplicateRate = 0.0;                               // share of datagrams sent twice
  double reorderRate = 0.0;                                 // share of copies held back
  ImpairTimeUs reorderHoldUs = IMPAIR_DEFAULT_REORDER_HOLD_US;  // how long a held-back copy waits more
  ImpairTimeUs delayUs = 0;                                 // fixed one-way delay
  ImpairTimeUs jitterUs = 0;                                // largest extra delay, drawn uniformly
  std::uint64_t rateBitsPerSecond = 0;                      // 0: no rate limit
  std::uint32_t burstBytes = IMPAIR_DEFAULT_BURST_BYTES;    // token bucket depth
  std::uint64_t queueBytes = IMPAIR_DEFAULT_QUEUE_BYTES;    // queue in front of the bucket
  DropRule drop;                                            // deterministic drops
};

// What one direction did.
struct ImpairCounters {
  std::uint64_t in = 0;             // datagrams offered
  std::uint64_t inBytes = 0;        // their bytes
  std::uint64_t droppedRule = 0;    // dropped by the drop rule
  std::uint64_t droppedLoss = 0;    // dropped at random
  std::uint64_t droppedQueue = 0;   // copies the rate limit's queue could not hold
  std::uint64_t duplicated = 0;     // datagrams given a second copy
  std::uint64_t reordered = 0;      // copies held back
  std::uint64_t scheduled = 0;      // copies given a delivery time
  std::uint64_t scheduledBytes = 0;  // their bytes
};

// One direction of an impaired link.
class LinkImpairment {
 public:
  LinkImpairment(const ImpairSettings& settings, std::uint64_t seed);
  static constexpr unsigned MAX_COPIES = 2;  // a datagram and its duplicate
  // Decides what becomes of a datagram of length bytes offered at now: stores the delivery
  // time of each copy to send in deliveries and returns their number (0 when dropped).
  unsigned Offer(ImpairTimeUs now, const unsigned char* data, std::uint32_t length,
                 ImpairTimeUs (&deliveries)[MAX_COPIES]);
  const ImpairCounters& Counters() const { return counters_; }
  const ImpairSettings& Settings() const { return settings_; }

 private:
  ImpairSettings settings_;
  ImpairRandom random_;
  TokenBucket bucket_;
  ImpairTimeUs lastInOrder_ = 0;  // delivery time of the latest copy not held back
  ImpairCounters counters_;
};

// A datagram waiting for its delivery time.
struct DelayedDatagram {
  ImpairTimeUs due = 0;              // when to deliver it
  std::uint64_t order = 0;           // push order, keeps equal times first-in first-out
  std::uint64_t flow = 0;            // the caller's tag (which socket, which way)
  std::vector<unsigned char> bytes;  // the datagram
};

// Datagrams ordered by delivery time; equal times come out in the order they went in.
class DelayLine {
 public:
  void Push(ImpairTimeUs due, std::uint64_t flow, std::vector<unsigned char> bytes);
  bool Empty() const { return heap_.empty(); }
  std::size_t Size() const { return heap_.size(); }
  ImpairTimeUs NextDue() const { return heap_.front().due; }  // not on an empty line
  DelayedDatagram Pop();  // the earliest; not on an empty line

 private:
  std::vector<DelayedDatagram> heap_;  // a binary heap, earliest on top
  std::uint64_t pushed_ = 0;
};

}  // namespace qv
