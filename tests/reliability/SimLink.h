// A simulated network for reliability layers: two layers joined by an in-memory link with a
// virtual clock, one-way delay, bandwidth with a drop-tail queue, loss, duplication and
// reordering, all drawn from a seeded generator so that every run can be repeated.
//
// Used by the reliability tests and by the reliability benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "platform/MemoryHooks.h"
#include "reliability/ReliabilityLayer.h"

namespace qv::sim {

// What one direction of the link does to datagrams.
struct LinkConditions {
  TimeUs oneWayDelayUs = 10000;       // propagation delay
  std::uint64_t bitsPerSecond = 0;    // serialisation rate; 0 = unlimited
  std::uint32_t queueLimitBytes = 0;  // bytes waiting for the wire before drops; 0 = unbounded
  double lossRate = 0.0;              // share of datagrams dropped
  double duplicateRate = 0.0;         // share of datagrams delivered twice
  double reorderRate = 0.0;           // share of datagrams held back by up to reorderSpreadUs
  TimeUs reorderSpreadUs = 20000;     // largest extra delay of a held-back datagram
  bool silent = false;                // drop everything (the far end went away)
};

// Counts of one direction.
struct LinkCounters {
  std::uint64_t offered = 0;    // datagrams handed to the link
  std::uint64_t delivered = 0;  // datagrams handed to the far layer
  std::uint64_t lost = 0;       // dropped at random, by the queue, or while silent
  std::uint64_t bytesDelivered = 0;
};

// One direction: a DatagramSink that queues datagrams for delivery at a later virtual time.
class SimDirection : public DatagramSink {
 public:
  SimDirection(const TimeUs& clock, std::mt19937_64& random) : clock_(clock), random_(random) {}

  void SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress) override {
    ++counters.offered;
    const TimeUs now = clock_;
    if (conditions.silent || Chance(conditions.lossRate)) {
      ++counters.lost;
      return;
    }
    TimeUs departure = now;
    if (conditions.bitsPerSecond != 0) {
      const TimeUs start = std::max(now, wireFreeAt_);
      const std::uint64_t backlogBytes = (start - now) * conditions.bitsPerSecond / 8000000u;
      if (conditions.queueLimitBytes != 0 && backlogBytes + length > conditions.queueLimitBytes) {
        ++counters.lost;
        return;
      }
      departure = start + (static_cast<std::uint64_t>(length) * 8000000u + conditions.bitsPerSecond - 1) /
                              conditions.bitsPerSecond;
      wireFreeAt_ = departure;
    }
    TimeUs arrival = departure + conditions.oneWayDelayUs;
    if (Chance(conditions.reorderRate)) arrival += Uniform(conditions.reorderSpreadUs);
    Enqueue(arrival, data, length);
    if (Chance(conditions.duplicateRate)) Enqueue(arrival + Uniform(conditions.reorderSpreadUs), data, length);
  }

  // Earliest arrival time, or UINT64_MAX when nothing is in flight.
  TimeUs NextArrival() const { return inFlight_.empty() ? UINT64_MAX : inFlight_.begin()->first; }
  // Hands every datagram due by now to the layer, oldest first.
  void DeliverDue(ReliabilityLayer& receiver, SystemAddress from, TimeUs now) {
    while (!inFlight_.empty() && inFlight_.begin()->first <= now) {
      std::vector<unsigned char> datagram = std::move(inFlight_.begin()->second);
      inFlight_.erase(inFlight_.begin());
      ++counters.delivered;
      counters.bytesDelivered += datagram.size();
      receiver.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()), from, nullptr, now);
    }
  }
  void DropInFlight() { inFlight_.clear(); }
  std::size_t InFlight() const { return inFlight_.size(); }

  LinkConditions conditions;
  LinkCounters counters;

 private:
  bool Chance(double rate) { return rate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate; }
  TimeUs Uniform(TimeUs spread) { return spread == 0 ? 0 : random_() % (spread + 1); }
  void Enqueue(TimeUs arrival, const unsigned char* data, std::uint32_t length) {
    inFlight_.emplace(arrival, std::vector<unsigned char>(data, data + length));
  }

  const TimeUs& clock_;
  std::mt19937_64& random_;
  TimeUs wireFreeAt_ = 0;
  std::multimap<TimeUs, std::vector<unsigned char>> inFlight_;  // by arrival time, stable for equal times
};

// A message taken out of a layer.
struct Delivered {
  std::vector<unsigned char> bytes;
  std::uint32_t bitLength = 0;
  TimeUs at = 0;  // virtual time of the Receive
};

// Two layers and the link between them. Each Step advances the clock by one tick (or to the
// next arrival when that comes sooner), delivers what arrived, updates both layers (as the
// peer's update thread does) and collects what they hand out.
class SimPair {
 public:
  static constexpr SystemAddress ADDRESS_A{0x0100007Fu, 1000};
  static constexpr SystemAddress ADDRESS_B{0x0200007Fu, 2000};

  explicit SimPair(std::uint64_t seed, TimeUs start = 1000000, std::uint32_t linkMtu = DEFAULT_MTU)
      : now(start), mtu(linkMtu), random_(seed), a(start), b(start), aToB(now, random_), bToA(now, random_) {}

  void SetConditions(const LinkConditions& both) {
    aToB.conditions = both;
    bToA.conditions = both;
  }

  void Step() {
    const TimeUs next = std::min({now + tickUs, aToB.NextArrival(), bToA.NextArrival()});
    now = std::max(next, now + 1);
    aToB.DeliverDue(b, ADDRESS_A, now);
    bToA.DeliverDue(a, ADDRESS_B, now);
    a.Update(aToB, ADDRESS_B, mtu, now, rateLimit, nullptr);
    b.Update(bToA, ADDRESS_A, mtu, now, rateLimit, nullptr);
    if (collect) {
      Drain(a, receivedByA);
      Drain(b, receivedByB);
    }
  }
  // Steps until done() holds or the virtual time limit passes; true when done() held.
  template <class Done>
  bool RunUntil(Done done, TimeUs limitUs) {
    const TimeUs end = now + limitUs;
    while (!done()) {
      if (now >= end) return false;
      Step();
    }
    return true;
  }
  // Advances the clock with both layers idle-updated and nothing in flight changing.
  void Idle(TimeUs duration) { RunUntil([] { return false; }, duration); }

  static void Drain(ReliabilityLayer& layer, std::vector<Delivered>& into) {
    unsigned char* data = nullptr;
    while (std::uint32_t bits = layer.Receive(&data)) {
      Delivered message;
      message.bytes.assign(data, data + (bits + 7u) / 8u);
      message.bitLength = bits;
      into.push_back(std::move(message));
      ReleaseBlock(data);
    }
  }

  TimeUs now;
  TimeUs tickUs = 1000;          // update cycle of the simulated peers
  std::uint32_t mtu;
  std::uint32_t rateLimit = 0;   // bits-per-second limit handed to Update
  bool collect = true;           // take delivered messages out after each step

 private:
  std::mt19937_64 random_;

 public:
  ReliabilityLayer a;
  ReliabilityLayer b;
  SimDirection aToB;
  SimDirection bToA;
  std::vector<Delivered> receivedByA;
  std::vector<Delivered> receivedByB;
};

// Test payloads: a tag byte, the message's serial number, and bytes that follow from it, so
// that any corruption or mix-up shows.
constexpr unsigned char PAYLOAD_TAG = 0xA5;
inline std::vector<unsigned char> MakePayload(std::uint32_t serial, std::uint32_t byteCount) {
  std::vector<unsigned char> bytes(std::max<std::uint32_t>(byteCount, 5));
  bytes[0] = PAYLOAD_TAG;
  std::memcpy(&bytes[1], &serial, 4);
  std::uint32_t x = serial * 2654435761u + 12345u;
  for (std::size_t i = 5; i < bytes.size(); ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<unsigned char>(x >> 24);
  }
  return bytes;
}
inline std::uint32_t SerialOf(const std::vector<unsigned char>& bytes) {
  std::uint32_t serial = 0;
  if (bytes.size() >= 5) std::memcpy(&serial, &bytes[1], 4);
  return serial;
}

}  // namespace qv::sim
