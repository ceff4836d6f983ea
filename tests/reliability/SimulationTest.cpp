// Two layers over a simulated link (delay, bandwidth, loss, duplication, reordering), seeded:
// the delivery promises of every kind hold over many seeds, large messages reassemble
// byte-identical, a silent link dies on time, and every block is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "SimLink.h"
#include "platform/MemoryHooks.h"
#include "reliability/PartProgress.h"

namespace qv {
namespace {

using sim::Delivered;
using sim::LinkConditions;
using sim::MakePayload;
using sim::SerialOf;
using sim::SimPair;

// Counts the blocks that pass through the allocation hooks, so a test can see that every
// one of them came back.
std::atomic<long long> liveBlocks{0};
// Only a block that was really handed out is counted; a failed malloc returns null, which
// CountingRelease ignores, so counting it would leave the balance off by one.
void* CountingAllocate(std::size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) ++liveBlocks;
  return block;
}
// A null block is a first allocation and goes through the counting path. Otherwise one block takes
// the place of another, so the count stays as it is; it also stays right when realloc fails,
// because the old block is then still live.
void* CountingReallocate(void* block, std::size_t size) {
  if (block == nullptr) return CountingAllocate(size);
  return std::realloc(block, size);
}
void CountingRelease(void* block) {
  if (block == nullptr) return;
  --liveBlocks;
  std::free(block);
}

// Compares the number of live blocks before and after each test. TearDown runs once the test body
// has returned, so the SimPair objects local to it are already destroyed and their blocks must be
// back by then. The difference from baseline is what counts, not zero.
class SimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllocationFunctions(CountingAllocate, CountingReallocate, CountingRelease);
    baseline = liveBlocks.load();
  }
  void TearDown() override {
    EXPECT_EQ(liveBlocks.load(), baseline) << "blocks not given back";
    SetAllocationFunctions(nullptr, nullptr, nullptr);
  }
  long long baseline = 0;
};

// What was sent, to check what arrived against.
struct SentMessage {
  std::uint32_t serial;
  std::uint32_t bytes;
  std::uint32_t bitLength;
  std::uint32_t channel;
};

// SendSpread numbers messages from 0, so a serial is also the index of its entry in sent.
// CheckPromises relies on this to look up what a received serial should look like.
struct Traffic {
  std::vector<SentMessage> sent;
  std::map<std::uint32_t, std::uint32_t> lastSerialOfChannel;
};

// Sends count messages of one kind from pair.a, spread over time, sizes 1..maxBytes (some
// split), bit lengths not always whole bytes, channels 0..3, all priorities.
Traffic SendSpread(SimPair& pair, DeliveryKind kind, std::uint32_t count, std::uint32_t maxBytes, std::mt19937& random) {
  Traffic traffic;
  for (std::uint32_t serial = 0; serial < count; ++serial) {
    // The range is 5 to maxBytes + 4, for example 5 to 2504 for 2500. Five bytes are the least
    // that hold the tag and the serial, and MakePayload would round anything shorter up to that.
    const std::uint32_t bytes = 5 + random() % maxBytes;
    // Takes 0 to 7 bits off the last byte but never a whole byte: 5 bytes give 33 to 40 bits,
    // which Drain rounds back up to 5 bytes.
    const std::uint32_t bitLength = bytes * 8 - random() % 8;
    const std::uint32_t channel = random() % 4;
    const int priority = static_cast<int>(random() % 4);
    auto payload = MakePayload(serial, bytes);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(pair.a.Send(payload.data(), bitLength, priority, kind, channel, true, pair.mtu, pair.now));
    traffic.sent.push_back({serial, bytes, bitLength, channel});
    traffic.lastSerialOfChannel[channel] = serial;
    // About one message in four is followed by 0 to 4 steps, so messages often queue up at the
    // same virtual instant while earlier ones are already travelling.
    if (random() % 4 == 0) {
      const int steps = static_cast<int>(random() % 5);
      for (int s = 0; s < steps; ++s) pair.Step();
    }
  }
  return traffic;
}

// Checks the delivery promises of kind for what pair.b received. Sequenced kinds may see
// messages of one channel overtaken only by newer ones of the same channel.
void CheckPromises(DeliveryKind kind, const Traffic& traffic, const std::vector<Delivered>& received,
                   const std::string& where) {
  // Deliveries per serial. The fatal assertions below leave just this function; the calling test
  // goes on.
  std::map<std::uint32_t, int> times;
  std::map<std::uint32_t, std::uint32_t> lastOfChannel;  // serial last delivered per channel
  std::map<std::uint32_t, bool> anyOfChannel;
  for (const Delivered& message : received) {
    // SerialOf returns 0 for fewer than 5 bytes, so without this check a truncated message would
    // pass for serial 0.
    ASSERT_GE(message.bytes.size(), 5u) << where;
    ASSERT_EQ(message.bytes[0], sim::PAYLOAD_TAG) << where;
    const std::uint32_t serial = SerialOf(message.bytes);
    // Guards the index into sent, here and in the ordered check further down.
    ASSERT_LT(serial, traffic.sent.size()) << where;
    const SentMessage& sent = traffic.sent[serial];
    EXPECT_EQ(message.bitLength, sent.bitLength) << where << " serial " << serial;
    // Whole bytes are compared, so the bits of the last byte that lie beyond bitLength must arrive
    // unchanged too.
    EXPECT_EQ(message.bytes, MakePayload(serial, sent.bytes)) << where << " serial " << serial;
    ++times[serial];
    if (kind == RELIABLE_ORDERED || kind == UNRELIABLE_SEQUENCED || kind == RELIABLE_SEQUENCED) {
      // lastOfChannel starts at 0, which is also a valid serial. Without this flag a first
      // delivery of serial 0 would be compared with 0 and fail.
      if (anyOfChannel[sent.channel]) {
        EXPECT_GT(serial, lastOfChannel[sent.channel]) << where << ": channel " << sent.channel << " went backwards";
      }
      anyOfChannel[sent.channel] = true;
      lastOfChannel[sent.channel] = serial;
    }
  }
  for (const auto& [serial, count] : times) EXPECT_EQ(count, 1) << where << ": serial " << serial << " duplicated";
  // Serials are below sent.size() and the map holds distinct ones, so equal sizes mean that none
  // is missing. RELIABLE_SEQUENCED is left out because an older message may be dropped once a
  // newer one has overtaken it.
  if (kind == RELIABLE || kind == RELIABLE_ORDERED) {
    EXPECT_EQ(times.size(), traffic.sent.size()) << where << ": reliable messages missing";
  }
  if (kind == RELIABLE_ORDERED) {
    // In order and complete means each channel's serials arrive as sent.
    std::map<std::uint32_t, std::vector<std::uint32_t>> expected, got;
    // Grouped by channel, since the order between channels is not promised.
    for (const SentMessage& s : traffic.sent) expected[s.channel].push_back(s.serial);
    for (const Delivered& m : received) got[traffic.sent[SerialOf(m.bytes)].channel].push_back(SerialOf(m.bytes));
    EXPECT_EQ(got, expected) << where;
  }
  // Nothing newer exists on the channel to overtake its last message, so that one must arrive even
  // if older ones were skipped.
  if (kind == RELIABLE_SEQUENCED) {
    for (const auto& [channel, serial] : traffic.lastSerialOfChannel)
      EXPECT_EQ(times.count(serial), 1u) << where << ": newest message of channel " << channel << " lost";
  }
}

// Only the delay varies, from 5 to just under 35 ms. At 20 Mbit/s the 128 KiB queue holds about 52
// ms of traffic (1048576 bits / 20000000) before the link drops what follows.
LinkConditions Rough(std::mt19937& random) {
  LinkConditions link;
  link.oneWayDelayUs = 5000 + random() % 30000;
  link.bitsPerSecond = 20000000;
  link.queueLimitBytes = 128 * 1024;
  link.lossRate = 0.10;
  link.duplicateRate = 0.05;
  link.reorderRate = 0.10;
  link.reorderSpreadUs = 20000;
  return link;
}

// Every kind's promises over seeds seeds, both ends pacing with pacing.
void CheckPromisesOverSeeds(PacingKind pacing, int seeds) {
  for (const DeliveryKind kind : {UNRELIABLE, UNRELIABLE_SEQUENCED, RELIABLE, RELIABLE_ORDERED, RELIABLE_SEQUENCED}) {
    for (int seed = 1; seed <= seeds; ++seed) {
      const std::string where =
          "pacing " + std::to_string(pacing) + " kind " + std::to_string(kind) + " seed " + std::to_string(seed);
      std::mt19937 random(static_cast<std::uint32_t>(seed * 7919 + kind));
      SimPair pair(static_cast<std::uint64_t>(seed) * 1000003u + kind);
      pair.a.SetPacing(pacing, pair.now);
      pair.b.SetPacing(pacing, pair.now);
      pair.tickUs = 100000;
      pair.Idle(61000000);  // past the first minute: unreliable kinds are unreliable
      pair.tickUs = 1000;
      pair.SetConditions(Rough(random));
      // Some reliable traffic the other way, so acknowledgements also ride on data.
      for (std::uint32_t i = 0; i < 20; ++i) {
        auto back = MakePayload(100000 + i, 40);
        ASSERT_TRUE(pair.b.Send(back.data(), 320, PRIORITY_HIGH, RELIABLE, 0, true, pair.mtu, pair.now));
      }
      const Traffic traffic = SendSpread(pair, kind, 120, 2500, random);
      const bool settled = pair.RunUntil(
          [&] {
            return !pair.a.HasPendingOutput() && !pair.b.HasPendingOutput() && pair.aToB.InFlight() == 0 &&
                   pair.bToA.InFlight() == 0;
          },
          120000000);
      ASSERT_TRUE(settled) << where << ": did not settle";
      EXPECT_FALSE(pair.a.IsLinkDead()) << where;
      CheckPromises(kind, traffic, pair.receivedByB, where);
      EXPECT_EQ(pair.receivedByA.size(), 20u) << where;
      // Unreliable split messages that lost a fragment go once they are stale.
      pair.tickUs = 100000;
      pair.Idle(11000000);
      EXPECT_EQ(pair.b.ReadStats().fragmentsWaiting, 0u) << where;
      EXPECT_EQ(pair.b.ReceiveHeld(), 0u) << where;
    }
  }
}

TEST_F(SimulationTest, DeliveryPromisesHoldForEveryKindOverManySeeds) { CheckPromisesOverSeeds(PACING_WRITTEN, 40); }

// The fast pacing changes when datagrams go and how many wait, never what they carry.
TEST_F(SimulationTest, DeliveryPromisesHoldUnderTheFastPacing) { CheckPromisesOverSeeds(PACING_FAST, 10); }

TEST_F(SimulationTest, TenMebibyteMessageArrivesByteIdentical) {
  SimPair pair(42);
  LinkConditions link;
  link.oneWayDelayUs = 10000;
  link.bitsPerSecond = 100000000;
  link.queueLimitBytes = 512 * 1024;
  link.lossRate = 0.01;
  link.duplicateRate = 0.01;
  link.reorderRate = 0.02;
  pair.SetConditions(link);
  pair.b.SetProgressInterval(1000);
  const std::uint32_t size = 10u << 20;
  std::vector<unsigned char> message(size);
  std::uint32_t x = 12345;
  for (auto& byte : message) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(x >> 24);
  }
  // The predicate below recognises progress reports by their first byte alone, so the message must
  // not begin with PART_PROGRESS_MESSAGE_ID.
  message[0] = 0x21;
  ASSERT_TRUE(pair.a.Send(message.data(), size * 8, PRIORITY_LOW, RELIABLE_ORDERED, 5, true, pair.mtu, pair.now));
  std::size_t progressReports = 0;
  // The predicate also does work: after each step it counts the progress reports and erases them,
  // so that whatever remains in receivedByB is the message itself.
  const bool done = pair.RunUntil(
      [&] {
        for (auto it = pair.receivedByB.begin(); it != pair.receivedByB.end();) {
          if (it->bytes[0] == PART_PROGRESS_MESSAGE_ID) {
            ++progressReports;
            it = pair.receivedByB.erase(it);
          } else {
            ++it;
          }
        }
        return !pair.receivedByB.empty();
      },
      300000000);
  ASSERT_TRUE(done);
  ASSERT_EQ(pair.receivedByB.size(), 1u);
  EXPECT_EQ(pair.receivedByB[0].bitLength, size * 8);
  EXPECT_TRUE(pair.receivedByB[0].bytes == message);
  // Rounded up: 10485760 bytes in pieces of 1442 make 7272 fragments. With a report per 1000
  // fragments, 7271 / 1000 gives 7; the - 1 means that no report is expected for the fragment that
  // completes the message.
  const std::uint32_t fragments = (size + 1441) / 1442;
  EXPECT_EQ(progressReports, (fragments - 1) / 1000);
  EXPECT_EQ(pair.b.ReceiveHeld(), 0u);
}

TEST_F(SimulationTest, SilentLinkIsDeclaredDeadAfterTheTimeoutWithResendsPending) {
  SimPair pair(7);
  LinkConditions link;
  link.oneWayDelayUs = 15000;
  pair.SetConditions(link);
  pair.a.SetTimeoutMs(5000);
  for (std::uint32_t i = 0; i < 50; ++i) {
    auto payload = MakePayload(i, 300);
    ASSERT_TRUE(pair.a.Send(payload.data(), 300 * 8, PRIORITY_HIGH, RELIABLE, 0, true, pair.mtu, pair.now));
  }
  // Lets the first 50 messages finish, so that the time measured below belongs to the ten sent
  // into silence.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.receivedByB.size() == 50 && !pair.a.HasPendingOutput(); }, 20000000));
  pair.aToB.conditions.silent = true;
  pair.bToA.conditions.silent = true;
  // silent stops new datagrams in SendDatagram, but DeliverDue would still hand over those already
  // queued, so they are removed here.
  pair.aToB.DropInFlight();
  pair.bToA.DropInFlight();
  for (std::uint32_t i = 50; i < 60; ++i) {
    auto payload = MakePayload(i, 300);
    ASSERT_TRUE(pair.a.Send(payload.data(), 300 * 8, PRIORITY_HIGH, RELIABLE, 0, true, pair.mtu, pair.now));
  }
  const TimeUs silentFrom = pair.now;
  ASSERT_TRUE(pair.RunUntil([&] { return pair.a.IsLinkDead(); }, 20000000));
  const TimeUs diedAfter = pair.now - silentFrom;
  EXPECT_GE(diedAfter, 5000000u);
  EXPECT_LE(diedAfter, 5000000u + 2 * pair.tickUs);  // the first new transmission starts the clock
  EXPECT_TRUE(pair.a.HasPendingOutput());
  EXPECT_GT(pair.a.ReadStats().messagesResent, 0u);
  EXPECT_GT(pair.a.ReadStats().messagesAwaitingAck, 0u);
  // The link counts a datagram as offered before it looks at silent, so an unchanged count proves
  // that the layer handed over nothing, not merely that nothing got through.
  const std::uint64_t offered = pair.aToB.counters.offered;
  pair.Idle(2000000);
  EXPECT_EQ(pair.aToB.counters.offered, offered);  // a dead layer sends nothing
}

TEST_F(SimulationTest, SealedLinkCarriesTrafficBothWays) {
  SimPair pair(99);
  const unsigned char key[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 1, 2, 3, 4, 5, 6, 7, 8};
  pair.a.SetLinkKey(key);
  pair.b.SetLinkKey(key);
  std::mt19937 random(5);
  LinkConditions link = Rough(random);
  pair.SetConditions(link);
  const Traffic traffic = SendSpread(pair, RELIABLE_ORDERED, 80, 4000, random);
  // The size must be exactly 80 after some step. A surplus delivery that jumps past it keeps the
  // condition false until the time limit and so fails the test.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.receivedByB.size() == 80; }, 60000000));
  CheckPromises(RELIABLE_ORDERED, traffic, pair.receivedByB, "sealed");
  EXPECT_EQ(pair.b.ReadStats().badDatagramsReceived, 0u);
}

TEST_F(SimulationTest, ClockPastTheMillisecondWrapKeepsRoundTripsRight) {
  // 2^32 ms is about 49.7 days. The shift is done in the 64-bit TimeUs, as a 32-bit int cannot be
  // shifted by 32.
  const TimeUs wrap = (TimeUs{1} << 32) * 1000;  // where the millisecond clock wraps
  SimPair pair(11, wrap - 1000000);
  LinkConditions link;
  link.oneWayDelayUs = 20000;
  pair.SetConditions(link);
  std::uint32_t sent = 0;
  while (pair.now < wrap + 2000000) {  // a steady stream across the wrap
    auto payload = MakePayload(sent++, 200);
    ASSERT_TRUE(pair.a.Send(payload.data(), 1600, PRIORITY_HIGH, RELIABLE_ORDERED, 0, true, pair.mtu, pair.now));
    for (int i = 0; i < 5; ++i) pair.Step();
    // Two 20 ms trips make 40 ms the least possible value; the other 10 ms allow for ticks and
    // millisecond rounding. The check starts 100 ms after the wrap, when current samples no longer
    // span it.
    if (pair.now > wrap + 100000) {
      EXPECT_GE(pair.a.LatestRoundTrip(), 40000u);
      EXPECT_LE(pair.a.LatestRoundTrip(), 50000u);
    }
  }
  ASSERT_TRUE(pair.RunUntil([&] { return pair.receivedByB.size() == sent; }, 30000000));
  EXPECT_EQ(pair.a.ReadStats().messagesResent, 0u);  // no timer went wild at the wrap
  // A single round trip computed wrongly across the wrap could be off by up to 2^32 ms and would
  // pull the mean far above this bound.
  EXPECT_LT(pair.a.Timing().MeanRtt(), 60000u);
}

}  // namespace
}  // namespace qv
