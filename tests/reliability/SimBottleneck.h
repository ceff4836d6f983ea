// A simulated bottleneck shared by several flows, each a sending and a receiving reliability
// layer, in virtual time and seeded, driven the way the peer's update thread drives a layer.
//
// The link: every datagram of every flow from sender to receiver goes through one
// first-in first-out queue in front of a wire of the given rate (drop-tail at the queue's
// limit), then the one-way delay; the way back (acknowledgements) has a wire of its own of
// the same rate. Random loss strikes each direction before the queue. A datagram's size on
// the wire counts its IP and UDP headers.
//
// The endpoints: each layer sleeps as the peer's thread does, until the time its
// NextActionTime gives, rounded up to whole milliseconds, or until a datagram for it
// arrives (rounded up to wakeGranularityUs, the batching of a busy thread). A wake-up at
// which a layer neither received nor sent anything is counted as idle, and as a spin when
// the layer had asked to run again at once (a peer would spin on it).
//
// Used by the fast pacing tests and by the pacing benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "platform/MemoryHooks.h"
#include "reliability/ReliabilityLayer.h"

namespace qv::sim {

constexpr TimeUs NEVER = ~TimeUs{0};
constexpr TimeUs PEER_WAIT_GRAIN_US = 1000;  // the peer's thread sleeps in whole milliseconds

// The shared link.
struct BottleneckLink {
  std::uint64_t bitsPerSecond = 100000000;  // wire rate, each direction
  TimeUs rttUs = 20000;                     // propagation round trip (half each way)
  std::uint64_t queueLimitBytes = 0;        // bottleneck queue limit; 0 = unbounded
  double lossRate = 0.0;                    // random loss, each direction
  // Bytes one round trip holds at the wire rate.
  double Bdp() const { return static_cast<double>(bitsPerSecond) / 8.0 * static_cast<double>(rttUs) / 1e6; }
};

// What a flow's sender does.
enum class Workload {
  BACKLOG,      // keeps backlogBytes queued in messageBytes RELIABLE messages
  ONE_MESSAGE,  // sends one RELIABLE_ORDERED message of messageBytes at its start
};

struct FlowSettings {
  PacingKind pacing = PACING_FAST;
  Workload workload = Workload::BACKLOG;
  std::uint32_t messageBytes = 64u * 1024u;
  std::uint64_t backlogBytes = 64ull << 20;
  TimeUs startUs = 0;  // when the sender starts, from the start of the run
};

// A sender, a receiver and what passes between them.
struct Flow {
  struct Arrival {
    TimeUs at;
    std::vector<unsigned char> bytes;
  };
  Flow(const FlowSettings& flowSettings, TimeUs now, std::uint16_t index)
      : settings(flowSettings),
        senderAddress{0x0A000001u + index, static_cast<std::uint16_t>(1000 + index)},
        receiverAddress{0x0A010001u + index, static_cast<std::uint16_t>(2000 + index)},
        sender(now),
        receiver(now) {
    sender.SetPacing(settings.pacing, now);
  }

  FlowSettings settings;
  SystemAddress senderAddress;
  SystemAddress receiverAddress;
  ReliabilityLayer sender;
  ReliabilityLayer receiver;
  std::deque<Arrival> toReceiver;  // in arrival order (one delay, one queue)
  std::deque<Arrival> toSender;
  TimeUs senderWake = 0;
  TimeUs receiverWake = NEVER;
  bool started = false;
  std::uint64_t queuedBytes = 0;     // bytes handed to sender.Send that are not delivered yet
  std::uint64_t deliveredBits = 0;   // payload bits taken out of receiver
  std::uint64_t deliveredMessages = 0;
  TimeUs firstMessageAt = NEVER;     // when the first whole message came out
  std::vector<std::uint64_t> deliveredAtSample;  // deliveredBits at each sample point
  std::uint64_t immediateWakes = 0;  // updates after which the layer asked to run again at once
  std::uint64_t idleWakes = 0;       // wake-ups that neither received nor sent
  std::uint64_t spinWakes = 0;       // idle wake-ups the layer had asked for at once
  bool senderAskedAtOnce = false;
  bool receiverAskedAtOnce = false;
  std::uint64_t wakes = 0;
};

class Bottleneck {
 public:
  Bottleneck(const BottleneckLink& linkSettings, std::uint64_t seed, TimeUs start = 1000000)
      : link(linkSettings), now(start), startTime(start), random_(seed) {}

  Flow& AddFlow(const FlowSettings& settings) {
    flows.push_back(std::make_unique<Flow>(settings, now, static_cast<std::uint16_t>(flows.size())));
    Flow& flow = *flows.back();
    flow.senderWake = now + settings.startUs;
    return flow;
  }

  // Runs until the run's time reaches durationUs from the start, or stop() holds.
  template <class Stop>
  void Run(TimeUs durationUs, Stop stop) {
    const TimeUs end = startTime + durationUs;
    if (nextSample == 0) nextSample = startTime + sampleUs;
    while (now < end && !stop()) {
      TimeUs next = end;
      for (const auto& flow : flows) {
        next = std::min({next, flow->senderWake, flow->receiverWake, WakeFor(flow->toReceiver),
                         WakeFor(flow->toSender)});
      }
      now = std::max(next, now);
      while (nextSample <= now) TakeSamples();
      for (auto& flow : flows) {
        if (flow->receiverWake <= now || WakeFor(flow->toReceiver) <= now) WakeReceiver(*flow);
        if (flow->senderWake <= now || WakeFor(flow->toSender) <= now) WakeSender(*flow);
      }
    }
  }
  void Run(TimeUs durationUs) {
    Run(durationUs, [] { return false; });
  }

  // Share of the wire's rate that flow delivered as payload between two times from the start.
  double Share(const Flow& flow, TimeUs fromUs, TimeUs toUs) const {
    const std::uint64_t bits = BitsAt(flow, toUs) - BitsAt(flow, fromUs);
    return static_cast<double>(bits) / (static_cast<double>(link.bitsPerSecond) * static_cast<double>(toUs - fromUs) / 1e6);
  }
  // Payload bits flow had delivered by time atUs from the start (at the sample before it).
  std::uint64_t BitsAt(const Flow& flow, TimeUs atUs) const {
    const std::size_t index = static_cast<std::size_t>(atUs / sampleUs);
    if (index == 0 || flow.deliveredAtSample.empty()) return 0;
    return flow.deliveredAtSample[std::min(index, flow.deliveredAtSample.size()) - 1];
  }

  BottleneckLink link;
  TimeUs now;
  TimeUs startTime;
  TimeUs wakeGranularityUs = 250;  // how late a woken thread gets to its datagrams
  TimeUs sampleUs = 100000;        // spacing of the delivered-bits samples
  std::vector<std::unique_ptr<Flow>> flows;
  std::uint64_t peakQueueBytes = 0;  // largest queue at the bottleneck seen
  std::uint64_t queueDrops = 0;      // datagrams the full queue dropped
  std::uint64_t randomDrops = 0;     // datagrams lost at random (both ways)

 private:
  // One direction's wire.
  struct Wire {
    TimeUs freeAt = 0;  // when the wire has sent everything queued
  };

  TimeUs WakeFor(const std::deque<Flow::Arrival>& arrivals) const {
    if (arrivals.empty()) return NEVER;
    const TimeUs at = arrivals.front().at;
    return (at + wakeGranularityUs - 1) / wakeGranularityUs * wakeGranularityUs;
  }

  // The sink a layer sends through: puts datagrams on the wire towards the other end.
  class Sink : public DatagramSink {
   public:
    Sink(Bottleneck& net, Wire& wire, std::deque<Flow::Arrival>& to, bool bottleneck, std::uint64_t& sent)
        : net_(net), wire_(wire), to_(to), bottleneck_(bottleneck), sent_(sent) {}
    void SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress) override {
      ++sent_;
      net_.Carry(wire_, to_, bottleneck_, data, length);
    }

   private:
    Bottleneck& net_;
    Wire& wire_;
    std::deque<Flow::Arrival>& to_;
    bool bottleneck_;
    std::uint64_t& sent_;
  };

  void Carry(Wire& wire, std::deque<Flow::Arrival>& to, bool bottleneck, const unsigned char* data,
             std::uint32_t length) {
    if (link.lossRate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < link.lossRate) {
      ++randomDrops;
      return;
    }
    const std::uint64_t wireBytes = length + IP_UDP_HEADER_BYTES;
    const TimeUs start = std::max(now, wire.freeAt);
    const std::uint64_t waiting = (start - now) * link.bitsPerSecond / 8000000u;
    if (bottleneck) {
      if (link.queueLimitBytes != 0 && waiting + wireBytes > link.queueLimitBytes) {
        ++queueDrops;
        return;
      }
      peakQueueBytes = std::max(peakQueueBytes, waiting + wireBytes);
    }
    wire.freeAt = start + (wireBytes * 8000000u + link.bitsPerSecond - 1) / link.bitsPerSecond;
    std::vector<unsigned char> bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.assign(data, data + length);
    to.push_back(Flow::Arrival{wire.freeAt + link.rttUs / 2, std::move(bytes)});
  }

  // Hands a layer what has arrived for it by now; true when anything did.
  bool Deliver(std::deque<Flow::Arrival>& arrivals, ReliabilityLayer& layer, SystemAddress from) {
    bool any = false;
    while (!arrivals.empty() && arrivals.front().at <= now) {
      Flow::Arrival arrival = std::move(arrivals.front());
      arrivals.pop_front();
      layer.HandleDatagram(arrival.bytes.data(), static_cast<std::uint32_t>(arrival.bytes.size()), from, nullptr, now);
      spare_.push_back(std::move(arrival.bytes));
      any = true;
    }
    return any;
  }

  // When a layer that has just been updated next runs: at its next action, rounded up to
  // the peer's millisecond sleep.
  TimeUs NextWake(Flow& flow, const ReliabilityLayer& layer, bool& askedAtOnce) {
    const TimeUs due = layer.NextActionTime(now);
    askedAtOnce = due != NO_ACTION_DUE && due <= now;
    if (due == NO_ACTION_DUE) return NEVER;
    if (askedAtOnce) {
      ++flow.immediateWakes;
      return now + 1;
    }
    return now + (due - now + PEER_WAIT_GRAIN_US - 1) / PEER_WAIT_GRAIN_US * PEER_WAIT_GRAIN_US;
  }

  void WakeReceiver(Flow& flow) {
    ++flow.wakes;
    const bool got = Deliver(flow.toReceiver, flow.receiver, flow.senderAddress);
    std::uint64_t sent = 0;
    Sink sink(*this, back_, flow.toSender, false, sent);
    flow.receiver.Update(sink, flow.senderAddress, DEFAULT_MTU, now, 0, nullptr);
    unsigned char* data = nullptr;
    while (std::uint32_t bits = flow.receiver.Receive(&data)) {
      flow.deliveredBits += bits;
      ++flow.deliveredMessages;
      if (flow.firstMessageAt == NEVER) flow.firstMessageAt = now;
      flow.queuedBytes -= std::min<std::uint64_t>(flow.queuedBytes, (bits + 7u) / 8u);
      ReleaseBlock(data);
    }
    if (!got && sent == 0) {
      ++flow.idleWakes;
      if (flow.receiverAskedAtOnce) ++flow.spinWakes;
    }
    flow.receiverWake = NextWake(flow, flow.receiver, flow.receiverAskedAtOnce);
  }

  void WakeSender(Flow& flow) {
    ++flow.wakes;
    const bool got = Deliver(flow.toSender, flow.sender, flow.receiverAddress);
    if (!flow.started) {
      flow.started = true;
      if (flow.settings.workload == Workload::ONE_MESSAGE) Queue(flow);
    }
    if (flow.settings.workload == Workload::BACKLOG) {
      while (flow.queuedBytes < flow.settings.backlogBytes) Queue(flow);
    }
    std::uint64_t sent = 0;
    Sink sink(*this, forward_, flow.toReceiver, true, sent);
    flow.sender.Update(sink, flow.receiverAddress, DEFAULT_MTU, now, 0, nullptr);
    if (!got && sent == 0) {
      ++flow.idleWakes;
      if (flow.senderAskedAtOnce) ++flow.spinWakes;
    }
    flow.senderWake = NextWake(flow, flow.sender, flow.senderAskedAtOnce);
  }

  void Queue(Flow& flow) {
    if (payload_.size() != flow.settings.messageBytes) payload_.assign(flow.settings.messageBytes, 0x5A);
    const DeliveryKind kind = flow.settings.workload == Workload::ONE_MESSAGE ? RELIABLE_ORDERED : RELIABLE;
    flow.sender.Send(payload_.data(), flow.settings.messageBytes * 8u, PRIORITY_LOW, kind, 0, true, DEFAULT_MTU, now);
    flow.queuedBytes += flow.settings.messageBytes;
  }

  void TakeSamples() {
    for (auto& flow : flows) flow->deliveredAtSample.push_back(flow->deliveredBits);
    nextSample += sampleUs;
  }

  std::mt19937_64 random_;
  Wire forward_;
  Wire back_;
  TimeUs nextSample = 0;  // time of the next delivered-bits sample; set by the first Run
  std::vector<std::vector<unsigned char>> spare_;  // datagram buffers to reuse
  std::vector<unsigned char> payload_;
};

}  // namespace qv::sim
