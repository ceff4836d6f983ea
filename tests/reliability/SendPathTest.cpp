// The sending half: parameter repair, the first minute, splitting, queues, filling,
// resend timers, pacing, the bandwidth limit and the dead-connection rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "DatagramTools.h"
#include "platform/MemoryHooks.h"
#include "reliability/ReliabilityLayer.h"

namespace qv {
namespace {

using test::CaptureSink;
using test::DatagramBuilder;
using test::Parse;
using test::ParsedMessage;
using Bytes = std::vector<unsigned char>;

// Far from zero for two reasons: the Send helper reads a time of 0 as "use now", and Ack subtracts
// a round trip from the time it is given, so early times must leave room for that.
constexpr TimeUs T0 = 100000000;
constexpr TimeUs MINUTE = 61000000;  // past the first minute after a reset
constexpr SystemAddress PEER{0x0100007Fu, 4242};

class SendPathTest : public ::testing::Test {
 protected:
  // The payload holds one repeated fill byte, so a test can recognise a message on the wire by
  // payload[0]. The copy flag is true because the local vector is gone when the helper returns.
  bool Send(std::uint32_t bytes, int kind, int priority = PRIORITY_HIGH, std::uint32_t channel = 0,
            TimeUs at = 0, unsigned char fill = 0x11) {
    std::vector<unsigned char> payload(bytes, fill);
    return layer.Send(payload.data(), bytes * 8, priority, kind, channel, true, DEFAULT_MTU, at != 0 ? at : now);
  }
  // Updates at t and returns the datagrams that Update sent.
  std::vector<std::vector<unsigned char>> UpdateAt(TimeUs t, std::uint32_t limit = 0) {
    // The shared clock stays at t after the call. Later Sends without a time happen then, which is
    // why loops in the tests first save now in a separate start variable.
    now = t;
    // The sink keeps collecting over the whole test, so its old size marks where this update's
    // datagrams begin.
    const std::size_t before = sink.datagrams.size();
    layer.Update(sink, PEER, DEFAULT_MTU, now, limit, nullptr);
    return {sink.datagrams.begin() + static_cast<std::ptrdiff_t>(before), sink.datagrams.end()};
  }
  std::vector<ParsedMessage> MessagesSentAt(TimeUs t) {
    std::vector<ParsedMessage> all;
    for (const auto& d : UpdateAt(t))
      for (auto& m : Parse(d).messages) all.push_back(m);
    return all;
  }
  void Receive(const std::vector<unsigned char>& datagram, TimeUs at) {
    std::vector<unsigned char> copy = datagram;
    layer.HandleDatagram(copy.data(), static_cast<std::uint32_t>(copy.size()), PEER, nullptr, at);
  }
  // An acknowledgement of the numbers [low, high] echoing a time rtt before at.
  void Ack(std::uint32_t low, std::uint32_t high, TimeUs at, TimeUs rtt) {
    // The echoed time is in whole milliseconds. For at = T0 + 5000 and rtt = 80000 it is
    // (100005000 - 80000) / 1000 = 99925, which the layer can turn back into a sample of 80 ms.
    Receive(DatagramBuilder().Acks(static_cast<TimeMs>((at - rtt) / 1000u), {{low, high}}).Bytes(), at);
  }

  // Built at T0, so the first minute, in which unreliable kinds are upgraded, runs from T0 unless
  // a test resets the connection.
  ReliabilityLayer layer{T0};
  CaptureSink sink;
  TimeUs now = T0;
};

TEST_F(SendPathTest, BadParametersAreRepaired) {
  // Past the first minute, or the UNRELIABLE_SEQUENCED message below would leave as
  // RELIABLE_ORDERED and hide what the repair did.
  now = T0 + MINUTE;
  ASSERT_TRUE(Send(4, 7, PRIORITY_LOW));               // kind 7 -> RELIABLE
  ASSERT_TRUE(Send(4, RELIABLE_ORDERED, 4, 40));       // priority 4 -> 1, channel 40 -> 0
  ASSERT_TRUE(Send(4, UNRELIABLE_SEQUENCED, -1, 31));  // priority -1 -> 1
  ASSERT_TRUE(Send(4, -3, PRIORITY_CONTROL));          // kind -3 -> RELIABLE
  const ConnectionStats& stats = layer.ReadStats();
  EXPECT_EQ(stats.messagesWaiting[0], 1u);
  // Both out-of-range priorities, 4 and -1, land in this queue, and within it the messages keep
  // the order in which they were sent.
  EXPECT_EQ(stats.messagesWaiting[1], 2u);
  EXPECT_EQ(stats.messagesWaiting[3], 1u);
  const auto sent = MessagesSentAt(now + 1);
  ASSERT_EQ(sent.size(), 4u);  // priority 0 first, then 1, then 3
  EXPECT_EQ(sent[0].deliveryKind, static_cast<std::uint32_t>(RELIABLE));
  EXPECT_EQ(sent[1].deliveryKind, static_cast<std::uint32_t>(RELIABLE_ORDERED));
  EXPECT_EQ(sent[1].orderingChannel, 0u);
  EXPECT_EQ(sent[2].deliveryKind, static_cast<std::uint32_t>(UNRELIABLE_SEQUENCED));
  // Channel 31 passes through untouched while 40 was replaced by 0, so the repair does not simply
  // clear every channel.
  EXPECT_EQ(sent[2].orderingChannel, 31u);
  EXPECT_EQ(sent[3].deliveryKind, static_cast<std::uint32_t>(RELIABLE));
}

TEST_F(SendPathTest, EmptyMessageIsRefused) {
  unsigned char byte = 1;
  // The pointer is valid and only the bit length is 0, so the length alone causes the refusal, and
  // nothing may be left queued by it.
  EXPECT_FALSE(layer.Send(&byte, 0, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now));
  EXPECT_FALSE(layer.HasPendingOutput());
}

TEST_F(SendPathTest, UnreliableGoesReliablyDuringTheFirstMinute) {
  struct Case {
    TimeUs at;
    int kind;
    std::uint32_t wireKind;
    bool resent;
  };
  const Case cases[] = {
      {T0 + 59000000, UNRELIABLE, RELIABLE, true},
      {T0 + 59000000, UNRELIABLE_SEQUENCED, RELIABLE_ORDERED, true},
      {T0 + 61000000, UNRELIABLE, UNRELIABLE, false},
      {T0 + 61000000, UNRELIABLE_SEQUENCED, UNRELIABLE_SEQUENCED, false},
  };
  for (const Case& c : cases) {
    // Each case needs its own layer: the cases start at different times, and messages left waiting
    // by one would disturb the counts of the next.
    ReliabilityLayer fresh(T0);
    CaptureSink out;
    std::vector<unsigned char> payload(3, 9);
    ASSERT_TRUE(fresh.Send(payload.data(), 24, PRIORITY_HIGH, c.kind, 0, true, DEFAULT_MTU, c.at));
    fresh.Update(out, PEER, DEFAULT_MTU, c.at + 1, 0, nullptr);
    ASSERT_EQ(out.datagrams.size(), 1u);
    const auto first = Parse(out.datagrams[0]);
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].deliveryKind, c.wireKind);
    EXPECT_EQ(fresh.ReadStats().messagesAwaitingAck, c.resent ? 1u : 0u);
    // For the 59 s cases this is T0 + 60.2 s, when the minute is over. The resend still happens,
    // so the delivery kind is settled when the message is sent and not looked at again later.
    fresh.Update(out, PEER, DEFAULT_MTU, c.at + 1200000, 0, nullptr);  // past the first resend timer
    EXPECT_EQ(out.datagrams.size(), c.resent ? 2u : 1u);
  }
}

TEST_F(SendPathTest, SplitIdsCountUpAndWrap) {
  // 11 bytes more than one full fragment of 1447, so each message becomes two fragments.
  std::vector<unsigned char> big(1458, 3);
  ASSERT_TRUE(layer.Send(big.data(), 1458 * 8, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now));
  ASSERT_TRUE(layer.Send(big.data(), 1458 * 8, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now));
  std::map<std::uint32_t, std::uint16_t> idOfNumber;  // resends carry their first number
  // Three seconds is longer than the one-second wait before a first resend, and nothing is
  // acknowledged, so fragments show up repeatedly. Keying by message number folds the repeats into
  // one entry.
  for (TimeUs start = now, t = start + 1; t < start + 3000000; t += 1000)
    for (const auto& d : UpdateAt(t))
      for (const auto& m : Parse(d).messages) idOfNumber[m.messageNumber] = m.splitId;
  std::vector<std::uint16_t> ids;
  for (const auto& [number, id] : idOfNumber) ids.push_back(id);
  // The map yields ids in message number order: two fragments share id 0, the next two share id 1.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0, 0, 1, 1}));

  // 65 534 more split messages (discarded unsent) bring the id round to 0 again.
  const std::uint32_t smallMtu = 100;  // splits anything over 65 bytes
  std::vector<unsigned char> medium(66, 4);
  // The two messages above used ids 0 and 1. With 65534 more, 65536 ids are used up, exactly the
  // range of 16 bits, so the next one is 0 again.
  for (int i = 0; i < 65534; ++i) {
    ASSERT_TRUE(layer.Send(medium.data(), 66 * 8, PRIORITY_HIGH, RELIABLE, 0, true, smallMtu, now));
    // Reset with false throws the queued fragments away but keeps the counters, split id included.
    // With true the count would start over and the wrap would not be tested.
    layer.Reset(false, now);
  }
  ASSERT_TRUE(layer.Send(big.data(), 1458 * 8, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now));
  const auto sent = MessagesSentAt(now + 1000000);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].splitId, 0u);
}

TEST_F(SendPathTest, LastFragmentKeepsTheOddBitsOfTheMessage) {
  // 2 x 1447 bytes exactly, but 3 bits short of that: the last fragment carries them.
  std::vector<unsigned char> payload(2 * 1447, 0xFF);
  // 23152 - 3 = 23149 bits. The first fragment takes 11576 of them and leaves 11573 for the
  // second, so the byte count is still that of two full fragments.
  const std::uint32_t bits = 2 * 1447 * 8 - 3;
  ASSERT_TRUE(layer.Send(payload.data(), bits, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now));
  std::vector<ParsedMessage> sent;
  // The 900 ms bound stays below the one-second wait before a first resend, so what is collected
  // are first transmissions only.
  for (TimeUs start = now, t = start + 1; sent.size() < 2 && t < start + 900000; t += 1000)
    for (const auto& d : UpdateAt(t))
      for (auto& m : Parse(d).messages) sent.push_back(m);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bitLength, 1447u * 8u);
  EXPECT_EQ(sent[1].bitLength, 1447u * 8u - 3u);
}

TEST_F(SendPathTest, SendingWithoutCopyTakesTheBlock) {
  // With the copy flag false the layer takes over the block and frees it itself, so it has to come
  // from AllocateBlock and must not be released here.
  auto* block = static_cast<unsigned char*>(AllocateBlock(3000));
  std::fill(block, block + 3000, 0x77);
  ASSERT_TRUE(layer.Send(block, 3000 * 8, PRIORITY_HIGH, RELIABLE, 0, false, DEFAULT_MTU, now));  // split
  auto* small = static_cast<unsigned char*>(AllocateBlock(10));
  std::fill(small, small + 10, 0x78);
  ASSERT_TRUE(layer.Send(small, 80, PRIORITY_HIGH, RELIABLE, 0, false, DEFAULT_MTU, now));  // whole
  // Both blocks belong to the layer now; the leak checker sees them freed by the layer.
  EXPECT_EQ(layer.ReadStats().messagesWaiting[PRIORITY_HIGH], 4u);
}

// Counts what goes through the allocation slots, and which blocks are still held.
struct TrackingHeap {
  // A running total that Release does not lower, so tests take a reading before and after a step
  // and compare the difference. Static, like the set below, because the hooks are plain functions
  // without an object.
  static inline std::size_t allocatedBytes = 0;
  static inline std::set<void*> live;
  static void* Allocate(std::size_t n) {
    void* block = std::malloc(n);
    allocatedBytes += n;
    live.insert(block);
    return block;
  }
  static void* Reallocate(void* p, std::size_t n) {
    // The old address is taken out before realloc, which may move the block and make p invalid. A
    // null p is harmless here: the erase finds nothing and realloc then acts as malloc.
    live.erase(p);
    void* block = std::realloc(p, n);
    allocatedBytes += n;
    live.insert(block);
    return block;
  }
  static void Release(void* p) {
    live.erase(p);
    std::free(p);
  }
};

class SharedFragments : public SendPathTest {
 protected:
  void SetUp() override {
    // The layer member is already constructed when SetUp runs, so the counts cover what is
    // allocated from here on.
    SetAllocationFunctions(&TrackingHeap::Allocate, &TrackingHeap::Reallocate, &TrackingHeap::Release);
    // A message sent and acknowledged first: the pools and trees it needs exist from then on.
    ASSERT_TRUE(Send(10, RELIABLE));
    ASSERT_EQ(MessagesSentAt(now + 1).size(), 1u);
    // The warm-up message was the first one and so has number 0. Messages sent by the tests
    // themselves start at number 1.
    Ack(0, 0, now + 1000, 1000);
  }
  void TearDown() override {
    // Messages a test left in the layer are discarded while the tracking functions are still
    // installed, so their blocks go back through the heap they came from. Swapping these two steps
    // would release them elsewhere.
    layer.Reset(false, now);
    SetAllocationFunctions(nullptr, nullptr, nullptr);
  }
  // Sends everything queued; the fragments' payloads in splitIndex order, and their numbers.
  Bytes SendAll(std::vector<std::uint32_t>& numbers) {
    // Fragments may appear in any order or more than once. The map sorts them by index, and
    // emplace keeps the first copy seen, so a resend neither replaces nor duplicates an entry.
    // Hence numbers[i] belongs to the fragment with index i.
    std::map<std::uint32_t, ParsedMessage> byIndex;
    for (TimeUs start = now, t = start + 1; t < start + 900000 && byIndex.size() < FRAGMENTS; t += 1000)
      for (const auto& d : UpdateAt(t))
        for (const auto& m : Parse(d).messages) byIndex.emplace(m.splitIndex, m);
    Bytes joined;
    for (const auto& [index, m] : byIndex) {
      joined.insert(joined.end(), m.payload.begin(), m.payload.end());
      numbers.push_back(m.messageNumber);
    }
    return joined;
  }
  static constexpr std::uint32_t FRAGMENTS = 10;
  static constexpr std::uint32_t BYTES = FRAGMENTS * 1447;  // ten full fragments at the default MTU
};

TEST_F(SharedFragments, AHandedOverMessageIsNotCopiedAndGoesWithItsLastFragment) {
  auto* block = static_cast<unsigned char*>(AllocateBlock(BYTES));
  // i * 7 alone repeats every 256 bytes. Adding i >> 8 makes neighbouring runs of 256 differ, so a
  // fragment cut at the wrong offset does not compare equal by chance.
  for (std::uint32_t i = 0; i < BYTES; ++i) block[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  // Taken before Send, since the block belongs to the layer afterwards.
  const Bytes expected(block, block + BYTES);
  const std::size_t before = TrackingHeap::allocatedBytes;
  ASSERT_TRUE(layer.Send(block, BYTES * 8, PRIORITY_HIGH, RELIABLE, 0, false, DEFAULT_MTU, now));
  // The message is 14470 bytes. A quarter of it, 3617, leaves room for the fragments' records but
  // not for their payload.
  EXPECT_LT(TrackingHeap::allocatedBytes - before, BYTES / 4) << "the fragments copied the message";

  std::vector<std::uint32_t> numbers;
  EXPECT_EQ(SendAll(numbers), expected);
  ASSERT_EQ(numbers.size(), FRAGMENTS);
  // Found by value, so the test does not assume that message numbers rise with the split index.
  // Both are iterators into numbers, which must stay unchanged while they are in use.
  const auto [lowest, highest] = std::minmax_element(numbers.begin(), numbers.end());
  // Every fragment but one acknowledged: the others still point into the block.
  for (std::uint32_t n : numbers)
    if (n != *highest) Ack(n, n, now + 1000, 1000);
  EXPECT_EQ(TrackingHeap::live.count(block), 1u);
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 1u);
  // The range covers fragments already acknowledged as well. Only the highest is still out, and
  // its acknowledgement drops the last use of the block.
  Ack(*lowest, *highest, now + 2000, 1000);
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 0u);
  EXPECT_EQ(TrackingHeap::live.count(block), 0u) << "the block outlived its last fragment";
}

TEST_F(SharedFragments, AResentFragmentTakesItsOwnCopyAndTheBlockGoesWithTheOthers) {
  auto* block = static_cast<unsigned char*>(AllocateBlock(BYTES));
  for (std::uint32_t i = 0; i < BYTES; ++i) block[i] = static_cast<unsigned char>(i * 3 + (i >> 9));
  const Bytes expected(block, block + BYTES);
  ASSERT_TRUE(layer.Send(block, BYTES * 8, PRIORITY_HIGH, RELIABLE, 0, false, DEFAULT_MTU, now));
  std::vector<std::uint32_t> numbers;
  ASSERT_EQ(SendAll(numbers), expected);
  // SendAll fills numbers in split index order, so entry 3 is the fourth fragment whatever number
  // it got.
  const std::uint32_t lost = numbers[3];  // the fourth fragment never arrives
  for (std::uint32_t n : numbers)
    if (n != lost) Ack(n, n, now + 1000, 1000);
  EXPECT_EQ(TrackingHeap::live.count(block), 1u);

  std::vector<ParsedMessage> resent;
  // Steps of 1 ms until the resend timer fires, stopping at the first datagram with a message, so
  // a second resend cannot blur the result.
  for (TimeUs start = now, t = start + 1000; t < start + 3000000 && resent.empty(); t += 1000)
    for (const auto& d : UpdateAt(t))
      for (const auto& m : Parse(d).messages) resent.push_back(m);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].messageNumber, lost);
  // Bytes 4341 up to 5788 of the original message, which shows that the private copy was taken
  // from the right place before the shared block was freed.
  EXPECT_EQ(resent[0].payload, Bytes(expected.begin() + 3 * 1447, expected.begin() + 4 * 1447));
  // The resend does not settle the fragment: it still waits for its acknowledgement, now with
  // bytes of its own.
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 1u);
  EXPECT_EQ(TrackingHeap::live.count(block), 0u) << "one lost fragment kept the whole message";
}

TEST_F(SharedFragments, AnAcknowledgedMessageFreesItsBytesThoughAnOlderOneIsStillOut) {
  // Two messages of their own blocks; the older is lost, so both records wait in the resend
  // queue behind it, but the newer one's bytes are needed no more.
  ASSERT_TRUE(Send(100, RELIABLE, PRIORITY_HIGH, 0, 0, 0x21));
  ASSERT_TRUE(Send(100, RELIABLE, PRIORITY_HIGH, 0, 0, 0x22));
  std::vector<ParsedMessage> sent;
  for (TimeUs start = now, t = start + 1; t < start + 900000 && sent.size() < 2; t += 1000)
    for (const auto& m : MessagesSentAt(t)) sent.push_back(m);
  ASSERT_EQ(sent.size(), 2u);
  const std::size_t heldBefore = TrackingHeap::live.size();
  Ack(sent[1].messageNumber, sent[1].messageNumber, now + 1000, 1000);
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 1u);
  // An exact count is possible because the warm-up in SetUp already made the pools and trees, so
  // handling the acknowledgement should only free, not add blocks.
  EXPECT_EQ(TrackingHeap::live.size(), heldBefore - 1) << "the acknowledged message's block was kept";
}

TEST_F(SharedFragments, ACopiedMessageIsCopiedOnceAndTheCallersBytesStayTheirs) {
  Bytes message(BYTES);
  for (std::uint32_t i = 0; i < BYTES; ++i) message[i] = static_cast<unsigned char>(i * 5 + 1);
  const Bytes expected = message;
  const std::size_t before = TrackingHeap::allocatedBytes;
  ASSERT_TRUE(layer.Send(message.data(), BYTES * 8, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now));
  EXPECT_GE(TrackingHeap::allocatedBytes - before, BYTES);
  // One copy is 14470 bytes and the ceiling 14470 + 3617 = 18087, so one copy plus records fits
  // while a second copy does not.
  EXPECT_LT(TrackingHeap::allocatedBytes - before, BYTES + BYTES / 4) << "copied more than once";
  std::fill(message.begin(), message.end(), 0);  // the caller's bytes are the caller's again
  std::vector<std::uint32_t> numbers;
  // The caller's buffer is all zeros by now, so a fragment still pointing into it would show up
  // here.
  EXPECT_EQ(SendAll(numbers), expected);
}

TEST_F(SendPathTest, FirstTransmissionWaitsOneSecondThenResendsEvery100ms) {
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_EQ(MessagesSentAt(T0 + 1).size(), 1u);
  EXPECT_TRUE(MessagesSentAt(T0 + 1000001).empty());  // due at T0 + 1 000 001, not before it
  const auto resent = MessagesSentAt(T0 + 1000002);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].messageNumber, 0u);
  // The last resend went out at T0 + 1000002, so the next is due at T0 + 1100002. As before, the
  // timer must be passed, not just reached.
  EXPECT_TRUE(MessagesSentAt(T0 + 1100002).empty());
  EXPECT_EQ(MessagesSentAt(T0 + 1100003).size(), 1u);  // no sample yet: the timer is 100 ms
  EXPECT_EQ(layer.ReadStats().messagesResent, 2u);
}

TEST_F(SendPathTest, ResendTimerFollowsTheFirstSample) {
  // Number 1000 was never sent, so this settles no message. The acknowledgement serves only to
  // feed the echoed time into the round trip estimate.
  Ack(1000, 1000, T0 + 5000, 80000);  // a sample of 80 ms: timer 260 ms
  EXPECT_EQ(layer.Timing().datagramInterval, 80000u);
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_EQ(MessagesSentAt(T0 + 10000).size(), 1u);
  // Sent at T0 + 10000 with a timer of 260 ms, so due at exactly T0 + 270000, and resent only by
  // an update later than that.
  EXPECT_TRUE(MessagesSentAt(T0 + 270000).empty());
  EXPECT_EQ(MessagesSentAt(T0 + 270001).size(), 1u);
}

TEST_F(SendPathTest, AcknowledgedMessageLeavesTheTreeAtOnceAndIsNeverResent) {
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_EQ(MessagesSentAt(T0 + 1).size(), 2u);
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 2u);
  // Only the newer message is acknowledged, so it has to leave from behind an older one that still
  // waits.
  Ack(1, 1, T0 + 50000, 40000);
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 1u);
  EXPECT_EQ(layer.ReadStats().duplicateAcks, 0u);
  const auto resent = MessagesSentAt(T0 + 1100000);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].messageNumber, 0u);
  // Message 0 is settled for the first time here, so the range adds one duplicate and not two.
  Ack(0, 1, T0 + 1150000, 40000);  // 1 again: a duplicate acknowledgement
  EXPECT_EQ(layer.ReadStats().duplicateAcks, 1u);
  EXPECT_FALSE(layer.HasPendingOutput());
}

TEST_F(SendPathTest, ResendThatDoesNotFitEndsTheDatagram) {
  ASSERT_TRUE(Send(1000, RELIABLE, PRIORITY_HIGH, 0, T0, 0xA1));
  ASSERT_TRUE(Send(1000, RELIABLE, PRIORITY_HIGH, 0, T0, 0xA2));
  ASSERT_EQ(MessagesSentAt(T0 + 1).size(), 1u);       // the second does not fit beside the first
  ASSERT_EQ(MessagesSentAt(T0 + 400000).size(), 1u);  // the next burst takes it
  // Sent with an explicit time because now still stands at T0 + 400000.
  ASSERT_TRUE(Send(20, RELIABLE, PRIORITY_CONTROL, 0, T0 + 1500000, 0xC0));
  // The first was due at T0 + 1000001 and the second at T0 + 1400000. Resends go ahead of new
  // messages, even of PRIORITY_CONTROL, and when the second does not fit the datagram is closed
  // instead of being filled with something smaller.
  const auto datagrams = UpdateAt(T0 + 1500000);  // both resends are due
  ASSERT_GE(datagrams.size(), 2u);
  const auto first = Parse(datagrams[0]);
  ASSERT_EQ(first.messages.size(), 1u);  // the small new message would fit, but may not ride
  EXPECT_EQ(first.messages[0].payload[0], 0xA1);
  const auto second = Parse(datagrams[1]);
  ASSERT_EQ(second.messages.size(), 2u);
  EXPECT_EQ(second.messages[0].payload[0], 0xA2);
  EXPECT_EQ(second.messages[1].payload[0], 0xC0);
}

// Unlike a resend, a new message that does not fit is passed over. 0x02 cannot join 0x01, so the
// lower queues fill the space, and 0x02 keeps its place for the next datagram.
TEST_F(SendPathTest, BigMessageAtTheHeadLetsSmallerOnesOfLowerPriorityFill) {
  now = T0 + MINUTE;
  ASSERT_TRUE(Send(100, RELIABLE, PRIORITY_CONTROL, 0, now, 0x01));
  ASSERT_TRUE(Send(1400, RELIABLE, PRIORITY_CONTROL, 0, now, 0x02));
  ASSERT_TRUE(Send(100, UNRELIABLE, PRIORITY_MEDIUM, 0, now, 0x03));
  ASSERT_TRUE(Send(100, RELIABLE, PRIORITY_LOW, 0, now, 0x04));
  const auto datagrams = UpdateAt(now + 1);
  ASSERT_EQ(datagrams.size(), 2u);
  std::vector<unsigned char> firstPayloads;
  for (const auto& m : Parse(datagrams[0]).messages) firstPayloads.push_back(m.payload[0]);
  EXPECT_EQ(firstPayloads, (std::vector<unsigned char>{0x01, 0x03, 0x04}));
  const auto later = Parse(datagrams[1]).messages;  // the next datagram of the burst
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].payload[0], 0x02);  // still first of queue 0
}

TEST_F(SendPathTest, UpdateWithTheSameTimeDoesNothingAndAnEarlierTimeOnlyMovesTheClockBack) {
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_EQ(UpdateAt(T0 + 10000).size(), 1u);
  ASSERT_TRUE(Send(10, RELIABLE));
  // Gives the layer an acknowledgement to send, so the two empty updates below are empty despite
  // waiting work of both kinds.
  Receive(DatagramBuilder().Message(0, RELIABLE, {1}).Bytes(), T0 + 10000);
  EXPECT_TRUE(UpdateAt(T0 + 10000).empty());
  EXPECT_TRUE(UpdateAt(T0 + 5000).empty());  // back in time: nothing
  // Later than the moved-back clock: does work, though the pace still forbids data, so the
  // waiting acknowledgement goes alone.
  const auto acks = UpdateAt(T0 + 6000);
  ASSERT_EQ(acks.size(), 1u);
  const auto parsed = Parse(acks[0]);
  EXPECT_TRUE(parsed.hasAcks);
  EXPECT_TRUE(parsed.messages.empty());
}

TEST_F(SendPathTest, BandwidthDebtHoldsSendingBack) {
  now = T0 + MINUTE;
  // 1 + 1 + 32 datagram bits, 32 + 3 + 1 + 17 header bits, 1 alignment bit, 114 bytes: 1000 bits
  ASSERT_TRUE(Send(114, UNRELIABLE));
  ASSERT_TRUE(Send(1400, UNRELIABLE));  // does not fit beside the first
  // In bits per second: the 1000 bits of the first datagram cost 1000 / 8000 s = 125000 us.
  const std::uint32_t limit = 8000;
  const auto first = UpdateAt(now + 1, limit);
  ASSERT_EQ(first.size(), 1u);  // the debt of 125 000 us ends the burst
  EXPECT_EQ(Parse(first[0]).messages.size(), 1u);
  EXPECT_EQ(layer.ReadStats().bitsSent, 1000u);
  const TimeUs sentAt = now;
  TimeUs secondAt = 0;
  // secondAt stays 0 until something is sent, which also ends the loop, so it holds the first
  // moment at which sending resumed.
  for (TimeUs t = sentAt + 1000; t <= sentAt + 200000 && secondAt == 0; t += 1000)
    if (!UpdateAt(t, limit).empty()) secondAt = t;
  EXPECT_EQ(secondAt, sentAt + 126000);  // the debt was paid at +125 000; the next update sends
}

TEST_F(SendPathTest, OneBurstIsLimitedTo350msOfAllowance) {
  Ack(5000, 5000, T0 + 20000, 10000);  // a sample of 10 ms: a full datagram costs about 10 ms
  ASSERT_EQ(layer.Timing().datagramInterval, 10000u);
  now = T0 + MINUTE;
  // Two messages of 1400 bytes do not share a datagram, so this is 200 datagrams, about 2 s of
  // sending at 10 ms each. The queue therefore cannot run dry before the limit bites.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Send(1400, UNRELIABLE));
  const auto burst = UpdateAt(now + 2000000);  // 2 s since the pace last allowed a burst
  EXPECT_GE(burst.size(), 30u);
  // 350 ms at about 10 ms a datagram is about 35. The bounds leave some slack on both sides.
  EXPECT_LE(burst.size(), 37u);  // 350 ms of allowance, not 2 s
}

TEST_F(SendPathTest, StaleUnreliableMessagesAreDroppedUnsent) {
  layer.SetUnreliableExpiryMs(100);
  now = T0 + MINUTE;
  ASSERT_TRUE(Send(10, UNRELIABLE, PRIORITY_HIGH, 0, now, 0x51));
  ASSERT_TRUE(Send(10, RELIABLE, PRIORITY_HIGH, 0, now, 0x52));
  // Both messages are 100001 us old, just over the 100 ms limit. The expiry applies to the
  // unreliable one only.
  const auto sent = MessagesSentAt(now + 100001);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload[0], 0x52);
  ASSERT_TRUE(Send(10, UNRELIABLE, PRIORITY_HIGH, 0, now, 0x53));
  // now has moved on with the update above, so this message is 50 ms old. The reliable one is not
  // due again yet, which leaves a single message.
  ASSERT_EQ(MessagesSentAt(now + 50000).size(), 1u);  // young enough
}

TEST_F(SendPathTest, LinkIsDeadAfterTheTimeoutWithoutAcknowledgementProgress) {
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_EQ(MessagesSentAt(T0 + 1).size(), 2u);  // progress clock starts at T0 + 1
  // The last update is at T0 + 10000000, 9999999 us after the progress clock started and so just
  // inside the 10 s timeout.
  for (TimeUs t = T0 + 100000; t <= T0 + 10000001; t += 100000) UpdateAt(t);
  EXPECT_FALSE(layer.IsLinkDead());
  EXPECT_TRUE(layer.TestLinkDead(T0 + 10000002));
  Ack(1, 1, T0 + 9000000, 20000);  // progress at T0 + 9 s; message 0 still waits
  // The earlier true answer was not remembered: TestLinkDead only judges the time it is given, and
  // progress at 9 s makes the same time acceptable again.
  EXPECT_FALSE(layer.TestLinkDead(T0 + 10000002));
  // Exactly 10 s after the progress. The link dies only when the timeout is exceeded, one
  // microsecond later.
  UpdateAt(T0 + 19000000);
  EXPECT_FALSE(layer.IsLinkDead());
  UpdateAt(T0 + 19000001);
  EXPECT_TRUE(layer.IsLinkDead());
  EXPECT_TRUE(UpdateAt(T0 + 25000000).empty());  // nothing more goes out
  // Message 0 is still held by the dead link. Only the Reset below clears both the message and the
  // dead state.
  EXPECT_TRUE(layer.HasPendingOutput());
  layer.Reset(true, T0 + 26000000);
  EXPECT_FALSE(layer.IsLinkDead());
  EXPECT_FALSE(layer.HasPendingOutput());
}

TEST_F(SendPathTest, NothingAwaitedNeverDies) {
  ASSERT_TRUE(Send(10, RELIABLE));
  ASSERT_EQ(MessagesSentAt(T0 + 1).size(), 1u);
  Ack(0, 0, T0 + 30000, 20000);
  // Nearly 100 s of silence, yet with no message awaiting an acknowledgement the timeout does not
  // apply.
  EXPECT_FALSE(layer.TestLinkDead(T0 + 100000000));
  UpdateAt(T0 + 100000000);
  EXPECT_FALSE(layer.IsLinkDead());
}

TEST_F(SendPathTest, StatisticsCountWhatWasSent) {
  now = T0 + MINUTE;
  ASSERT_TRUE(Send(10, UNRELIABLE, PRIORITY_LOW));
  ASSERT_TRUE(Send(3000, RELIABLE, PRIORITY_MEDIUM));
  const ConnectionStats& before = layer.ReadStats();
  EXPECT_EQ(before.unsplitMessages, 1u);
  EXPECT_EQ(before.splitMessages, 1u);
  EXPECT_EQ(before.fragmentsCreated, 3u);
  EXPECT_EQ(before.bitsPerSecond, 0.0);
  std::uint64_t datagramBits = 0;
  // Ends before the one-second resend wait, so the three fragments are counted once each below.
  for (TimeUs start = now, t = start + 1; t < start + 900000; t += 10000)
    for (const auto& d : UpdateAt(t)) datagramBits += d.size() * 8;
  const ConnectionStats& after = layer.ReadStats();
  EXPECT_EQ(after.messagesSent[PRIORITY_LOW], 1u);
  EXPECT_EQ(after.payloadBitsSent[PRIORITY_LOW], 80u);
  EXPECT_EQ(after.messagesSent[PRIORITY_MEDIUM], 3u);
  EXPECT_EQ(after.payloadBitsSent[PRIORITY_MEDIUM], 3000u * 8u);
  EXPECT_GT(after.totalBitsSent[PRIORITY_MEDIUM], after.payloadBitsSent[PRIORITY_MEDIUM]);
  // Counted in whole datagrams, headers and padding to full bytes included, so it equals the sizes
  // the sink saw.
  EXPECT_EQ(after.bitsSent, datagramBits);
  EXPECT_EQ(after.datagramsSent, sink.datagrams.size());
  // The three fragments of the reliable message. The unreliable one is not awaited.
  EXPECT_EQ(after.messagesAwaitingAck, 3u);
  EXPECT_GT(after.bitsPerSecond, 0.0);
}

// Records every trace call.
class TraceLog : public ReliabilityObserver {
 public:
  struct Entry {
    std::uint32_t messageNumber;
    std::uint32_t datagramNumber;
    TimeMs time;
    bool isSend;
  };
  void ReliabilityTrace(const ReliableMessage* message, std::uint32_t datagramNumber, SystemAddress address,
                        TimeMs time, bool isSend) override {
    EXPECT_EQ(address, PEER);
    // Copies the number out of the message instead of keeping the pointer, so the log does not
    // depend on how long the message lives.
    entries.push_back({message->messageNumber, datagramNumber, time, isSend});
  }
  std::vector<Entry> entries;
};

TEST_F(SendPathTest, ObserverSeesEverySendResendAndReceipt) {
  TraceLog log;
  ASSERT_TRUE(Send(10, RELIABLE));
  layer.Update(sink, PEER, DEFAULT_MTU, T0 + 1000, 0, &log);
  // The first send at T0 + 1000 makes the resend due at T0 + 1001000. Update is called directly
  // because UpdateAt passes no observer.
  layer.Update(sink, PEER, DEFAULT_MTU, T0 + 1002000, 0, &log);  // the resend
  Bytes incoming = DatagramBuilder().Message(0, RELIABLE, {1}).Message(1, UNRELIABLE, {2}).Bytes();
  layer.HandleDatagram(incoming.data(), static_cast<std::uint32_t>(incoming.size()), PEER, &log, T0 + 1003000);
  ASSERT_EQ(log.entries.size(), 4u);
  // A first send is traced before it is numbered; its datagram is the first (0).
  EXPECT_TRUE(log.entries[0].isSend);
  EXPECT_EQ(log.entries[0].messageNumber, UNNUMBERED_MESSAGE);
  EXPECT_EQ(log.entries[0].datagramNumber, 0u);
  EXPECT_EQ(log.entries[0].time, static_cast<TimeMs>((T0 + 1000) / 1000));
  EXPECT_TRUE(log.entries[1].isSend);
  EXPECT_EQ(log.entries[1].messageNumber, 0u);
  EXPECT_EQ(log.entries[1].datagramNumber, 1u);
  // Both messages came in one datagram, so they are traced in order as numbers 0 and 1 under the
  // same datagram number.
  for (int i = 2; i < 4; ++i) {
    EXPECT_FALSE(log.entries[i].isSend);
    EXPECT_EQ(log.entries[i].messageNumber, static_cast<std::uint32_t>(i - 2));
    EXPECT_EQ(log.entries[i].datagramNumber, 0u);  // the first datagram received with messages
  }
}

TEST_F(SendPathTest, ResetDiscardsMessagesAndRestartsTheConnectionOnRequest) {
  ASSERT_TRUE(Send(3000, RELIABLE_ORDERED, PRIORITY_HIGH, 4));
  ASSERT_TRUE(Send(10, RELIABLE));
  UpdateAt(T0 + 1);
  // Number 1 is missing, so the window base stops there. This gives the partial reset a receiving
  // state to preserve.
  Receive(DatagramBuilder().Message(0, RELIABLE, {1}).Message(2, RELIABLE, {1}).Bytes(), T0 + 2);
  layer.Reset(false, T0 + 3);
  EXPECT_FALSE(layer.HasPendingOutput());
  EXPECT_EQ(layer.ReadStats().outputQueueSize, 0u);
  EXPECT_EQ(layer.Window().Base(), 1u);  // variables kept
  ASSERT_TRUE(Send(10, RELIABLE_ORDERED, PRIORITY_HIGH, 4));
  auto sent = MessagesSentAt(T0 + 2000000);
  ASSERT_EQ(sent.size(), 1u);
  // The split message above used index 0 on channel 4, one index for all its fragments, though it
  // was discarded.
  EXPECT_EQ(sent[0].orderingIndex, 1u);  // numbering goes on
  EXPECT_GT(sent[0].messageNumber, 0u);

  layer.Reset(true, T0 + 3000000);
  EXPECT_EQ(layer.ReadStats().connectionStartMs, static_cast<TimeMs>((T0 + 3000000) / 1000));
  EXPECT_EQ(layer.ReadStats().datagramsSent, 0u);
  EXPECT_EQ(layer.Timing().datagramInterval, PACE_INITIAL_INTERVAL_US);
  ASSERT_TRUE(Send(10, RELIABLE_ORDERED, PRIORITY_HIGH, 4));
  sent = MessagesSentAt(T0 + 3000001);
  ASSERT_EQ(sent.size(), 1u);
  // Back to 0 on the same channel, as is the message number below: with true, Reset also restarts
  // the numbering that the first Reset left running.
  EXPECT_EQ(sent[0].orderingIndex, 0u);
  EXPECT_EQ(sent[0].messageNumber, 0u);
}

}  // namespace
}  // namespace qv
