// The fast pacing over a simulated bottleneck (virtual time, seeded): it ramps up within a
// few round trips, holds the link under random loss with a bounded queue, backs off under
// heavy loss, shares a bottleneck evenly with another fast sender and leaves an established
// written-pace sender its share; the update thread's sleep (NextActionTime) neither spins
// nor stalls; the resend timer and the dead-link rule still work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimBottleneck.h"
#include "SimLink.h"
#include "reliability/FastPacing.h"
#include "reliability/LinkTiming.h"

namespace qv {
namespace {

using sim::Bottleneck;
using sim::BottleneckLink;
using sim::Flow;
using sim::FlowSettings;
using sim::Workload;

constexpr TimeUs SECOND = 1000000;
constexpr double WIRE_PAYLOAD_SHARE = 1442.0 / 1492.0;  // payload of a full fragment datagram on the wire

BottleneckLink Link(std::uint64_t bitsPerSecond, TimeUs rtt, double loss) {
  BottleneckLink link;
  link.bitsPerSecond = bitsPerSecond;
  link.rttUs = rtt;
  link.lossRate = loss;
  link.queueLimitBytes = static_cast<std::uint64_t>(4 * link.Bdp());  // room to see a queue grow past 2 BDP
  return link;
}

FlowSettings Sender(PacingKind pacing, TimeUs start = 0) {
  FlowSettings settings;
  settings.pacing = pacing;
  settings.startUs = start;
  settings.backlogBytes = 8u << 20;
  return settings;
}

TEST(FastPacingTest, RampsToTheLinkWithinAFewRoundTripsWhereTheWrittenPaceCrawls) {
  const BottleneckLink link = Link(100000000, 100000, 0.0);
  Bottleneck fastNet(link, 1);
  Flow& fast = fastNet.AddFlow(Sender(PACING_FAST));
  fastNet.Run(4 * SECOND);
  EXPECT_GE(fastNet.Share(fast, 2 * SECOND, 4 * SECOND), 0.85);
  EXPECT_EQ(fast.sender.Fast().State(), FAST_PROBE_BW);
  EXPECT_NEAR(fast.sender.Fast().BottleneckRate(), 100e6 / 8 * WIRE_PAYLOAD_SHARE, 100e6 / 8 * 0.08);
  EXPECT_GE(fast.sender.Fast().MinRtt(), 100000u);
  EXPECT_LE(fast.sender.Fast().MinRtt(), 103000u);  // propagation, one datagram's wire time, millisecond echo

  Bottleneck writtenNet(link, 1);
  Flow& written = writtenNet.AddFlow(Sender(PACING_WRITTEN));
  writtenNet.Run(4 * SECOND);
  EXPECT_LT(writtenNet.Share(written, 2 * SECOND, 4 * SECOND), 0.1);
  EXPECT_EQ(written.sender.Pacing(), PACING_WRITTEN);
}

struct LinkCase {
  std::uint64_t bitsPerSecond;
  TimeUs rtt;
  double loss;
  double minimumShare;  // from 2 s on
};

TEST(FastPacingTest, HoldsTheLinkUnderRandomLossWithTheQueueBelowTwoBdp) {
  for (const LinkCase c : {LinkCase{10000000, 20000, 0.0, 0.93}, LinkCase{100000000, 20000, 0.01, 0.88},
                           LinkCase{10000000, 100000, 0.05, 0.7}, LinkCase{100000000, 100000, 0.05, 0.7}}) {
    const std::string where = std::to_string(c.bitsPerSecond / 1000000) + " Mbit/s " + std::to_string(c.rtt / 1000) +
                              " ms loss " + std::to_string(c.loss);
    const BottleneckLink link = Link(c.bitsPerSecond, c.rtt, c.loss);
    Bottleneck net(link, 7);
    Flow& flow = net.AddFlow(Sender(PACING_FAST));
    net.Run(10 * SECOND);
    EXPECT_GE(net.Share(flow, 2 * SECOND, 10 * SECOND), c.minimumShare) << where;
    EXPECT_LE(static_cast<double>(net.peakQueueBytes), 2 * link.Bdp()) << where;
    EXPECT_EQ(net.queueDrops, 0u) << where;
    // Isolated random loss is not congestion: the rate estimate stays at the link's.
    EXPECT_EQ(flow.sender.Fast().LossBackoffs(), 0u) << where;
    EXPECT_GE(flow.sender.Fast().BottleneckRate(), 0.85 * static_cast<double>(c.bitsPerSecond) / 8) << where;
    if (c.loss > 0) {
      EXPECT_GT(flow.sender.ReadStats().messagesResent, 0u) << where;
    }
    EXPECT_FALSE(flow.sender.IsLinkDead()) << where;
  }
}

TEST(FastPacingTest, AWindowCoversAMillisecondWhereTheRoundTripIsTensOfMicroseconds) {
  // Every acknowledgement 20 us after its send, as between two processes of one host whose
  // threads happen to be awake: a window of two such round trips would be four datagrams.
  constexpr TimeUs RTT = 20;
  constexpr std::uint32_t BYTES = FAST_SEGMENT_BYTES;
  constexpr unsigned PER_ROUND = 8;
  FastPacing fast;
  LinkTiming timing;
  TimeUs now = SECOND;
  fast.Reset(now, 0);
  std::uint32_t number = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::uint32_t first = number;
    for (unsigned i = 0; i < PER_ROUND; ++i, ++now) {
      fast.MessageSent(number++, BYTES, now);
      fast.DatagramSent(BYTES * 8u, FAST_SEGMENT_BYTES, false, now);
    }
    now += RTT;
    for (std::uint32_t n = first; n < number; ++n) fast.MessageAcknowledged(n, BYTES);
    timing.lastRtt = RTT;
    fast.AcknowledgementsDone(timing, now);
  }
  ASSERT_EQ(fast.MinRtt(), RTT);
  ASSERT_GT(fast.BottleneckRate(), 0.0);
  EXPECT_GE(static_cast<double>(fast.Window()),
            fast.BottleneckRate() * static_cast<double>(FAST_WINDOW_RTT_FLOOR_US) / 1e6)
      << "state " << static_cast<int>(fast.State()) << ", rate " << fast.BottleneckRate();
}

TEST(FastPacingTest, HeavyLossSlowsIt) {
  // At 30% loss each way, data and acknowledgements, the measured delivery rate falls and
  // the pace with it; at 5% (above) it does not.
  const BottleneckLink link = Link(10000000, 20000, 0.3);
  Bottleneck net(link, 3);
  Flow& flow = net.AddFlow(Sender(PACING_FAST));
  net.Run(10 * SECOND);
  EXPECT_LT(flow.sender.Fast().PacingRate(), 0.5 * static_cast<double>(link.bitsPerSecond) / 8);
  EXPECT_GT(flow.sender.Fast().LossBackoffs(), 0u) << "the heavy-loss rule itself cut the rate";
  EXPECT_GT(flow.deliveredMessages, 0u);  // still getting through, only slower
  EXPECT_FALSE(flow.sender.IsLinkDead());
}

TEST(FastPacingTest, TwoFastSendersShareOneBottleneckEvenly) {
  for (const TimeUs rtt : {TimeUs{20000}, TimeUs{100000}}) {
    Bottleneck net(Link(100000000, rtt, 0.0), 11);
    Flow& first = net.AddFlow(Sender(PACING_FAST));
    Flow& second = net.AddFlow(Sender(PACING_FAST, SECOND));
    net.Run(20 * SECOND);
    const double a = net.Share(first, 10 * SECOND, 20 * SECOND);
    const double b = net.Share(second, 10 * SECOND, 20 * SECOND);
    EXPECT_GE(a, 0.4) << "rtt " << rtt;
    EXPECT_LE(a, 0.6) << "rtt " << rtt;
    EXPECT_GE(b, 0.4) << "rtt " << rtt;
    EXPECT_LE(b, 0.6) << "rtt " << rtt;
    EXPECT_LE(static_cast<double>(net.peakQueueBytes), 2 * net.link.Bdp()) << "rtt " << rtt;
  }
}

TEST(FastPacingTest, AnEstablishedWrittenSenderKeepsAQuarterWhenAFastOneJoins) {
  Bottleneck net(Link(100000000, 20000, 0.0), 5);
  Flow& written = net.AddFlow(Sender(PACING_WRITTEN));
  Flow& fast = net.AddFlow(Sender(PACING_FAST, 10 * SECOND));
  net.Run(30 * SECOND);
  EXPECT_GE(net.Share(written, 8 * SECOND, 10 * SECOND), 0.8);  // it had the link to itself
  EXPECT_GE(net.Share(written, 20 * SECOND, 30 * SECOND), 0.25);
  EXPECT_GT(net.Share(fast, 20 * SECOND, 30 * SECOND), 0.05);  // the newcomer is not shut out either
}

TEST(FastPacingTest, TheUpdateThreadSleepsUntilThereIsWorkAndNeverSpins) {
  // The harness wakes each layer only at NextActionTime (rounded up to milliseconds, as the
  // peer sleeps) or when a datagram arrives. A pace or window that NextActionTime does not
  // show would make the transfer stall; a time in the past would make the peer spin.
  for (const std::uint64_t rate : {std::uint64_t{10000000}, std::uint64_t{1000000000}}) {
    Bottleneck net(Link(rate, 20000, 0.01), 9);
    FlowSettings settings = Sender(PACING_FAST);
    settings.workload = Workload::ONE_MESSAGE;
    settings.messageBytes = rate > 100000000 ? 32u << 20 : 2u << 20;
    Flow& flow = net.AddFlow(settings);
    net.Run(30 * SECOND, [&] { return flow.deliveredMessages > 0; });
    ASSERT_EQ(flow.deliveredMessages, 1u) << rate;
    const double seconds = static_cast<double>(net.now - net.startTime) / SECOND;
    EXPECT_LE(seconds, 1.5 * settings.messageBytes * 8.0 / static_cast<double>(rate) + 1.0) << rate;
    EXPECT_EQ(flow.spinWakes, 0u) << rate;
    EXPECT_LE(flow.idleWakes, flow.wakes / 20) << rate;
    EXPECT_LE(flow.immediateWakes, flow.wakes / 100) << rate;  // more acknowledgements than one datagram holds
  }
}

// Sends into a link that takes everything and answers nothing.
class BlackHole : public DatagramSink {
 public:
  void SendDatagram(const unsigned char*, std::uint32_t, SystemAddress) override { ++datagrams; }
  std::uint64_t datagrams = 0;
};

TEST(FastPacingTest, AFullWindowWaitsForAcknowledgementsNotForTheClock) {
  const TimeUs start = 5 * SECOND;
  ReliabilityLayer layer(start);
  layer.SetPacing(PACING_FAST, start);
  std::vector<unsigned char> payload(1 << 20, 0x33);
  ASSERT_TRUE(layer.Send(payload.data(), static_cast<std::uint32_t>(payload.size() * 8), PRIORITY_LOW, RELIABLE, 0,
                         true, DEFAULT_MTU, start));
  BlackHole sink;
  const SystemAddress to{0x0100007Fu, 1};
  TimeUs now = start;
  // Follow the layer's own schedule until the initial window is full.
  for (int i = 0; i < 1000 && layer.Fast().WindowOpen(); ++i) {
    now = std::max(now + 1, layer.NextActionTime(now));
    layer.Update(sink, to, DEFAULT_MTU, now, 0, nullptr);
  }
  ASSERT_FALSE(layer.Fast().WindowOpen());
  EXPECT_GE(layer.Fast().Pipe(), layer.Fast().Window());
  EXPECT_LE(layer.Fast().Pipe(), layer.Fast().Window() + FAST_SEGMENT_BYTES);
  // Nothing is due before the first resend: no paced time for data that cannot go.
  const TimeUs due = layer.NextActionTime(now);
  EXPECT_GE(due, start + FIRST_RESEND_DELAY_US);
  const std::uint64_t sent = sink.datagrams;
  layer.Update(sink, to, DEFAULT_MTU, due - 1, 0, nullptr);
  EXPECT_EQ(sink.datagrams, sent);
  // The resends are not held by the window.
  layer.Update(sink, to, DEFAULT_MTU, due + 1, 0, nullptr);
  EXPECT_GT(sink.datagrams, sent);
  EXPECT_GT(layer.ReadStats().messagesResent, 0u);
}

TEST(FastPacingTest, ResendTimerFollowsTheRoundTripAndASilentLinkDies) {
  Bottleneck net(Link(10000000, 100000, 0.02), 13);
  Flow& flow = net.AddFlow(Sender(PACING_FAST));
  flow.sender.SetTimeoutMs(3000);
  net.Run(5 * SECOND);
  // Samples go into the history under the fast pacing, so the timer is twice the round
  // trip (with what little queue there is) plus 100 ms.
  const TimeUs mean = flow.sender.Timing().MeanRtt();
  EXPECT_GE(mean, 100000u);
  EXPECT_LE(mean, 150000u);
  EXPECT_EQ(flow.sender.Timing().ResendDelay(), flow.sender.Timing().rttSum / 128 + RESEND_MARGIN_US);
  EXPECT_GT(flow.sender.ReadStats().messagesResent, 0u);

  net.link.lossRate = 1.0;  // the far end goes away
  const TimeUs silentFrom = net.now;
  net.Run(15 * SECOND, [&] { return flow.sender.IsLinkDead(); });
  ASSERT_TRUE(flow.sender.IsLinkDead());
  const TimeUs diedAfter = net.now - silentFrom;
  EXPECT_GE(diedAfter, 3000000u);
  EXPECT_LE(diedAfter, 3000000u + 2 * sim::PEER_WAIT_GRAIN_US + 200000u);  // the last acknowledgement was in flight
}

TEST(FastPacingTest, PacingIsChosenPerConnectionAndSurvivesReset) {
  ReliabilityLayer layer(SECOND);
  EXPECT_EQ(layer.Pacing(), PACING_WRITTEN);
  layer.SetPacing(PACING_FAST, SECOND);
  EXPECT_EQ(layer.Pacing(), PACING_FAST);
  layer.Reset(true, 2 * SECOND);
  EXPECT_EQ(layer.Pacing(), PACING_FAST);
  EXPECT_EQ(layer.Fast().State(), FAST_STARTUP);
  layer.SetPacing(PACING_WRITTEN, 2 * SECOND);
  EXPECT_EQ(layer.Pacing(), PACING_WRITTEN);
}

TEST(FastPacingTest, SwitchingToFastMidTransferCountsWhatIsInFlight) {
  sim::SimPair pair(21);
  sim::LinkConditions link;
  link.oneWayDelayUs = 20000;
  link.bitsPerSecond = 20000000;
  link.lossRate = 0.01;
  pair.SetConditions(link);
  std::vector<unsigned char> payload(3 << 20, 0x44);
  ASSERT_TRUE(pair.a.Send(payload.data(), static_cast<std::uint32_t>(payload.size() * 8), PRIORITY_LOW,
                          RELIABLE_ORDERED, 0, true, pair.mtu, pair.now));
  pair.RunUntil([&] { return pair.a.ReadStats().messagesAwaitingAck > 20; }, 20 * SECOND);
  pair.a.SetPacing(PACING_FAST, pair.now);
  EXPECT_GT(pair.a.Fast().InFlight(), 20u * 1400u);
  ASSERT_TRUE(pair.RunUntil([&] { return !pair.receivedByB.empty(); }, 60 * SECOND));
  EXPECT_EQ(pair.receivedByB[0].bytes, payload);
  ASSERT_TRUE(pair.RunUntil([&] { return !pair.a.HasPendingOutput(); }, 10 * SECOND));
  EXPECT_EQ(pair.a.Fast().InFlight(), 0u);  // every byte counted out was counted in
}

}  // namespace
}  // namespace qv
