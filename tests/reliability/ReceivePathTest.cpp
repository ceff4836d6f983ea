// The receiving half: acknowledgements, duplicates, ordering, sequencing, reassembly with
// progress reports, stale fragments, and what a malformed or hostile datagram may do.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DatagramTools.h"
#include "platform/MemoryHooks.h"
#include "reliability/PartProgress.h"
#include "reliability/ReliabilityLayer.h"

namespace qv {
namespace {

using test::CaptureSink;
using test::DatagramBuilder;
using test::Parse;
using Bytes = std::vector<unsigned char>;

// One hundred seconds in microseconds. It must not be 0, because Handle reads a time of 0 as "use
// now".
constexpr TimeUs T0 = 100000000;
constexpr SystemAddress PEER{0x0100007Fu, 4242};

class ReceivePathTest : public ::testing::Test {
 protected:
  // Takes the datagram by value so that a test can pass a temporary and the layer still gets a
  // writable buffer. The result is the layer's own, where false means the datagram was refused.
  bool Handle(Bytes datagram, TimeUs at = 0) {
    return layer.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()), PEER, nullptr,
                                at != 0 ? at : now);
  }
  // Every message waiting in the output queue.
  std::vector<Bytes> Delivered() {
    // Reading empties the layer's queue, so a second call returns just what became deliverable in
    // between.
    std::vector<Bytes> out;
    unsigned char* data = nullptr;
    // Receive returns the length in bits, and 0 means nothing is waiting. The block it hands out
    // belongs to the caller, hence the ReleaseBlock after the copy.
    while (std::uint32_t bits = layer.Receive(&data)) {
      // Bits round up to whole bytes: 8 bits give 15 / 8 = 1 byte, 9 bits give 16 / 8 = 2.
      out.emplace_back(data, data + (bits + 7) / 8);
      ReleaseBlock(data);
    }
    return out;
  }
  // Drains the queue just as Delivered does. Reading m[0] is valid because a message of 0 bits
  // ends the loop there, and even 1 bit makes a whole byte.
  std::vector<unsigned char> FirstBytes() {
    std::vector<unsigned char> firsts;
    for (const auto& m : Delivered()) firsts.push_back(m[0]);
    return firsts;
  }
  // The acknowledgement ranges the layer sends next.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> AcksSent(TimeUs at) {
    CaptureSink sink;
    // This is a full Update at the given time, so data that is due goes out as well; only the
    // acknowledgement ranges of the captured datagrams are kept.
    layer.Update(sink, PEER, DEFAULT_MTU, at, 0, nullptr);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& d : sink.datagrams)
      for (const auto& r : Parse(d).ranges) ranges.push_back(r);
    return ranges;
  }

  ReliabilityLayer layer{T0};
  TimeUs now = T0 + 1000;
};

// Datagrams of 0 and 2 bytes return true, so they do not count as refused, and they leave the
// statistics alone. The next test shows that 3 bytes are enough to be counted.
TEST_F(ReceivePathTest, TinyDatagramsAreIgnored) {
  EXPECT_TRUE(Handle({}));
  EXPECT_TRUE(Handle({0xFF, 0xFF}));
  EXPECT_EQ(layer.ReadStats().datagramsReceived, 0u);
}

// Being refused does not keep a datagram out of the statistics: both are counted, so
// datagramsReceived ends at 2.
TEST_F(ReceivePathTest, DatagramWithNeitherAcksNorMessagesIsRefused) {
  EXPECT_FALSE(Handle({0x00, 0x00, 0x00}));
  EXPECT_FALSE(Handle(DatagramBuilder().StartMessages(5).Bytes()));  // hasMessages, but none readable
  EXPECT_EQ(layer.ReadStats().datagramsReceived, 2u);
}

// The repeat has to be acknowledged again, because the first acknowledgement may have been lost
// and the sender resends until it gets one.
TEST_F(ReceivePathTest, ReliableMessageReceivedTwiceIsDeliveredOnceAndAcknowledgedTwice) {
  const Bytes payload{0x40, 1, 2};
  EXPECT_TRUE(Handle(DatagramBuilder().Message(0, RELIABLE, payload).Bytes()));
  EXPECT_EQ(AcksSent(now + 10), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  EXPECT_TRUE(Handle(DatagramBuilder().Message(0, RELIABLE, payload).Bytes()));
  EXPECT_EQ(AcksSent(now + 400000), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  // The queue is read once, after both datagrams, so a second copy would show up as a second
  // element.
  EXPECT_EQ(Delivered(), std::vector<Bytes>{payload});
  const ConnectionStats& stats = layer.ReadStats();
  // acksQueued counts both arrivals, while messagesReceived counts the first and duplicateMessages
  // the second.
  EXPECT_EQ(stats.acksQueued, 2u);
  EXPECT_EQ(stats.duplicateMessages, 1u);
  EXPECT_EQ(stats.messagesReceived, 1u);
}

TEST_F(ReceivePathTest, OrderedMessagesWaitForTheirTurn) {
  for (std::uint32_t index : {2u, 1u}) {
    // Message numbers rise while ordering indexes fall: index 2 travels as number 8 and index 1 as
    // number 9. Both numbers are new, so the messages are held for their index and not mistaken
    // for duplicates.
    Handle(DatagramBuilder().Message(10 - index, RELIABLE_ORDERED, {static_cast<unsigned char>(index)}, 7, index).Bytes());
    EXPECT_TRUE(Delivered().empty());
  }
  // Index 0 closes the gap, and the two held messages follow it out in the same call.
  Handle(DatagramBuilder().Message(20, RELIABLE_ORDERED, {0}, 7, 0).Bytes());
  EXPECT_EQ(FirstBytes(), (std::vector<unsigned char>{0, 1, 2}));
  // The counters record how a message arrived, not how it left: indexes 2 and 1 stay counted as
  // out of order after their release.
  EXPECT_EQ(layer.ReadStats().orderedOutOfOrder, 2u);
  EXPECT_EQ(layer.ReadStats().orderedInOrder, 1u);
  EXPECT_EQ(layer.ReceiveHeld(), 0u);
  // Another channel is independent; an index the channel has passed can never be delivered.
  Handle(DatagramBuilder().Message(21, RELIABLE_ORDERED, {9}, 8, 0).Message(22, RELIABLE_ORDERED, {8}, 7, 1).Bytes());
  // Channel 7 has delivered indexes 0 to 2, so index 1 is behind it even under the new number 22.
  // It must be freed and not held, or ReceiveHeld would stay above 0.
  EXPECT_EQ(FirstBytes(), (std::vector<unsigned char>{9}));
  EXPECT_EQ(layer.ReceiveHeld(), 0u);
}

// The two messages with index 1 have different numbers, so the duplicate test lets both through
// and the ordering stage has to choose. It keeps the one that came first, payload 1, and drops
// payload 2; index 2 then follows normally.
TEST_F(ReceivePathTest, SecondOrderedMessageWithTheSameIndexIsDropped) {
  Handle(DatagramBuilder().Message(0, RELIABLE_ORDERED, {1}, 0, 1).Message(1, RELIABLE_ORDERED, {2}, 0, 1).Bytes());
  Handle(DatagramBuilder().Message(2, RELIABLE_ORDERED, {0}, 0, 0).Message(3, RELIABLE_ORDERED, {3}, 0, 2).Bytes());
  EXPECT_EQ(FirstBytes(), (std::vector<unsigned char>{0, 1, 3}));
}

// Unlike an ordered channel, a sequenced one does not wait for missing indexes. Index 5 is
// delivered at once, 4 is then too old and is dropped, and 6 passes.
TEST_F(ReceivePathTest, SequencedMessagesNeverGoBackwards) {
  for (const DeliveryKind kind : {UNRELIABLE_SEQUENCED, RELIABLE_SEQUENCED}) {
    // Each kind gets its own layer, because the channel's last index, the message numbers and the
    // counters would otherwise carry over from the first round.
    ReliabilityLayer fresh(T0);
    std::uint32_t number = 0;
    for (std::uint32_t index : {5u, 4u, 6u}) {
      // The numbers run 0, 1, 2, so index 4 is rejected for its index alone and not by the
      // duplicate test.
      Bytes datagram = DatagramBuilder().Message(number++, kind, {static_cast<unsigned char>(index)}, 3, index).Bytes();
      fresh.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()), PEER, nullptr, now);
    }
    std::vector<unsigned char> got;
    unsigned char* data = nullptr;
    while (fresh.Receive(&data) != 0) {
      got.push_back(data[0]);
      ReleaseBlock(data);
    }
    EXPECT_EQ(got, (std::vector<unsigned char>{5, 6}));
    EXPECT_EQ(fresh.ReadStats().sequencedOutOfOrder, 1u);
    EXPECT_EQ(fresh.ReadStats().sequencedInOrder, 2u);
  }
}

// Kind 6 still goes through the duplicate test by message number, so the second datagram adds
// nothing. Neither it nor UNRELIABLE asks for an acknowledgement, which is why none is pending.
TEST_F(ReceivePathTest, UnusedKindIsDeliveredInArrivalOrderAndNeverAcknowledged) {
  Handle(DatagramBuilder().Message(0, static_cast<DeliveryKind>(6), {0x61}).Message(1, UNRELIABLE, {0x62}).Bytes());
  Handle(DatagramBuilder().Message(0, static_cast<DeliveryKind>(6), {0x61}).Bytes());  // a duplicate
  EXPECT_EQ(FirstBytes(), (std::vector<unsigned char>{0x61, 0x62}));
  EXPECT_FALSE(layer.HasPendingAcks());
}

// Four fragments of a 4 x 3-byte message, split id 9.
Bytes Fragment(std::uint32_t index, std::uint32_t number, DeliveryKind kind = RELIABLE, std::uint32_t count = 4,
               std::uint16_t splitId = 9) {
  // Each fragment shows its place in its own bytes: index 2 is 0x32, 2, 0xEE. A joined message in
  // the wrong order is therefore visible.
  const Bytes piece{static_cast<unsigned char>(0x30 + index), static_cast<unsigned char>(index), 0xEE};
  return DatagramBuilder().Message(number, kind, piece, 0, 0, count, index, splitId).Bytes();
}

TEST_F(ReceivePathTest, SplitMessageIsJoinedAndReportsProgress) {
  // With an interval of 1, each newly held fragment can cause a report. A report carries the first
  // fragment's bytes, so none can be made before fragment 0 is there.
  layer.SetProgressInterval(1);
  std::vector<Bytes> reports;
  std::uint32_t number = 0;
  for (std::uint32_t index : {2u, 0u, 3u}) {
    Handle(Fragment(index, number++));
    for (auto& m : Delivered()) reports.push_back(m);
  }
  ASSERT_EQ(reports.size(), 2u);  // after 0 (2 held) and after 3 (3 held); not after 2
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const Bytes& report = reports[r];
    // The header is 13 bytes: one for the id and three 4-byte integers at offsets 1, 5 and 9. With
    // the 3 bytes of the first fragment a report is 16 bytes long.
    ASSERT_EQ(report.size(), PART_PROGRESS_HEADER_BYTES + 3u);
    EXPECT_EQ(report[0], PART_PROGRESS_MESSAGE_ID);
    std::uint32_t held = 0, total = 0, firstLength = 0;
    // The integers lie at odd offsets, so they are copied out and not read through a cast pointer.
    std::memcpy(&held, &report[1], 4);
    std::memcpy(&total, &report[5], 4);
    std::memcpy(&firstLength, &report[9], 4);
    // The first report is made with 2 fragments held and the second with 3, hence r + 2.
    EXPECT_EQ(held, r + 2u);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(firstLength, 3u);
    EXPECT_EQ(Bytes(report.begin() + 13, report.end()), (Bytes{0x30, 0, 0xEE}));
  }
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 3u);
  // Fragment 1 arrives last and completes the set; the joined message must follow the index order
  // and not the arrival order 2, 0, 3, 1.
  Handle(Fragment(1, number++));
  const auto whole = Delivered();
  ASSERT_EQ(whole.size(), 1u);  // no report at completion
  EXPECT_EQ(whole[0], (Bytes{0x30, 0, 0xEE, 0x31, 1, 0xEE, 0x32, 2, 0xEE, 0x33, 3, 0xEE}));
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 0u);
  EXPECT_EQ(layer.ReceiveHeld(), 0u);
}

// Every fragment has its own message number, so the duplicate test passes them all and the
// reassembly itself must reject the wrong ones. A rejected fragment must not spoil the message
// already begun.
TEST_F(ReceivePathTest, RepeatedOrForeignFragmentsAreDiscarded) {
  Handle(Fragment(0, 0));
  Handle(Fragment(0, 1));                      // the same fragment under a new number
  Handle(Fragment(3, 2, RELIABLE, 5));          // a count that differs from its message's
  Handle(Fragment(4, 3, RELIABLE, 4));          // an index outside the count
  Handle(Fragment(1, 4, UNRELIABLE, 4));        // another kind under the same id
  // Of the five fragments so far only the first is held.
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 1u);
  Handle(Fragment(1, 5));
  Handle(Fragment(2, 6));
  Handle(Fragment(3, 7));
  const auto whole = Delivered();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), 12u);
  // Offset 3 is where fragment 1 begins, after the 3 bytes of fragment 0.
  EXPECT_EQ(whole[0][3], 0x31);
}

// A reliable fragment that was acknowledged is not sent again, so dropping it would lose the
// message for good. An unreliable one carries no such promise and may go after 10 seconds.
TEST_F(ReceivePathTest, StaleUnreliableSplitMessagesAreDroppedReliableOnesKept) {
  CaptureSink sink;
  Handle(Fragment(0, 0, UNRELIABLE, 4, 1));
  Handle(Fragment(0, 1, RELIABLE, 4, 2));
  layer.Update(sink, PEER, DEFAULT_MTU, now + 10000000, 0, nullptr);
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 2u);  // exactly the time-out: not yet
  layer.Update(sink, PEER, DEFAULT_MTU, now + 10000001, 0, nullptr);
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 1u);
  // Almost 90 seconds later the reliable fragment is still held, so age alone does not remove it.
  layer.Update(sink, PEER, DEFAULT_MTU, now + 100000000, 0, nullptr);
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 1u);
}

TEST_F(ReceivePathTest, LateSequencedFragmentFreesItsMessage) {
  Handle(Fragment(0, 0, RELIABLE_SEQUENCED, 2));                                     // index 0
  Handle(DatagramBuilder().Message(1, RELIABLE_SEQUENCED, {0x77}, 0, 1).Bytes());  // index 1 overtakes
  // Overtaking does not free the split message by itself; its fragment stays until the next one
  // arrives and its index is checked.
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 1u);
  Handle(Fragment(1, 2, RELIABLE_SEQUENCED, 2));  // late: the split message can never be delivered
  EXPECT_EQ(layer.ReadStats().fragmentsWaiting, 0u);
  EXPECT_EQ(layer.ReceiveHeld(), 0u);
  EXPECT_EQ(FirstBytes(), (std::vector<unsigned char>{0x77}));
}

TEST_F(ReceivePathTest, MalformedAcknowledgementBlockRejectsTheWholeDatagram) {
  // The acknowledgement flag, a time, then a range count cut short.
  Bytes cut = DatagramBuilder().Bits(1, 1).Bits(0, 32).Bits(0b01, 2).Bytes();
  EXPECT_FALSE(Handle(cut));
  // A range running backwards, followed by a message that must not be delivered.
  Bytes backwards = DatagramBuilder().Acks(0, {{5, 3}}).StartMessages().Message(0, RELIABLE, {1}).Bytes();
  // The acknowledgement block comes first, and a bad one ends the handling there, so message 0
  // behind it is neither delivered nor acknowledged.
  EXPECT_FALSE(Handle(backwards));
  // A count larger than the ranges present.
  Bytes shortRanges = DatagramBuilder().Bits(1, 1).Bits(0, 32).Bits(0b111010, 6).Bits(1, 1).Bits(7, 32).Bytes();
  EXPECT_FALSE(Handle(shortRanges));
  // Checked once for all three datagrams: none may leave a message or an acknowledgement behind.
  EXPECT_TRUE(Delivered().empty());
  EXPECT_FALSE(layer.HasPendingAcks());
}

TEST_F(ReceivePathTest, TruncatedMessagesEndTheDatagramWithoutLeaking) {
  const Bytes payload(40, 0x5C);
  // The second record is the middle fragment of three, so the loop also cuts through the longer
  // header with channel, index and split fields.
  const Bytes full = DatagramBuilder().Message(0, RELIABLE, {1}).Message(1, RELIABLE_ORDERED, payload, 4, 0, 3, 1, 77).Bytes();
  // Two flags and sendTime (34 bits), the first record's 42 header bits, alignment to bit 80,
  // its payload byte: the first message is whole from 11 bytes on.
  const std::size_t firstEnd = 11;
  // Starts at 3 because shorter datagrams are ignored with a result of true. It stops one byte
  // short of the full size, so the second record is never whole.
  for (std::size_t cut = 3; cut < full.size(); ++cut) {
    // A new layer for each length, or message 0 would be a duplicate from the second accepted cut
    // on.
    ReliabilityLayer fresh(T0);
    Bytes datagram(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    const bool accepted = fresh.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(cut), PEER, nullptr, now);
    EXPECT_EQ(accepted, cut >= firstEnd) << cut;
    // A fragment whose payload is cut short must not be stored, not even in part.
    EXPECT_EQ(fresh.ReadStats().fragmentsWaiting, 0u) << cut;
    unsigned char* data = nullptr;
    const std::uint32_t bits = fresh.Receive(&data);
    if (cut >= firstEnd) {
      EXPECT_EQ(bits, 8u) << cut;
      ReleaseBlock(data);
    } else {
      EXPECT_EQ(bits, 0u) << cut;
    }
  }
}

TEST_F(ReceivePathTest, ZeroLengthMessageEndsTheDatagram) {
  // A record whose bitLength is 0 and then a valid one.
  Bytes bad = DatagramBuilder().Message(0, RELIABLE, {1}).Message(1, RELIABLE, {}, 0, 0, 0, 0, 0, 0).Bytes();
  // The valid message 0 stands before the empty record, so it is kept and the datagram counts as
  // accepted; the empty record adds no delivery.
  EXPECT_TRUE(Handle(bad));
  EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(ReceivePathTest, HugeAcknowledgementRangeCostsNoMoreThanTheResendQueue) {
  CaptureSink sink;
  std::vector<unsigned char> payload(5, 1);
  for (int i = 0; i < 3; ++i) layer.Send(payload.data(), 40, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, now);
  layer.Update(sink, PEER, DEFAULT_MTU, now + 1, 0, nullptr);
  ASSERT_EQ(layer.ReadStats().messagesAwaitingAck, 3u);
  // The range covers all 2^32 message numbers but only three are waiting. Stepping through the
  // range number by number would take over four billion steps.
  EXPECT_TRUE(Handle(DatagramBuilder().Acks(0, {{0, 0xFFFFFFFFu}}).Bytes(), now + 2));
  EXPECT_EQ(layer.ReadStats().messagesAwaitingAck, 0u);
  // The numbers that matched nothing are counted as duplicates: 4294967296 - 3 = 4294967293. The
  // subtraction is done in 64 bits because 2^32 itself does not fit in 32.
  EXPECT_EQ(layer.ReadStats().duplicateAcks, static_cast<std::uint32_t>(0x100000000ull - 3u));
  EXPECT_FALSE(layer.HasPendingOutput());
}

TEST_F(ReceivePathTest, AcknowledgementRangesAreCapped) {
  // Every other number: each makes a range of its own.
  for (std::uint32_t base = 0; base < 2 * (ACK_RANGE_LIMIT + 500); base += 400) {
    DatagramBuilder builder;
    // Each datagram carries 200 messages, since the numbers go up by 2 within a span of 400. Over
    // the loop at least ACK_RANGE_LIMIT + 500 separate ranges are offered.
    for (std::uint32_t n = base; n < base + 400; n += 2) builder.Message(n, RELIABLE, {1});
    Bytes datagram = builder.Bytes();
    ASSERT_TRUE(Handle(datagram));
    // The messages are taken out and freed each round, so the output queue does not grow along
    // with the ranges.
    Delivered();
  }
  EXPECT_EQ(layer.ReadStats().ackRangesWaiting, ACK_RANGE_LIMIT);
  // They all drain, a datagram at a time, without tripping the range list's own limit.
  CaptureSink sink;
  // One update per millisecond, with an end after 10 seconds so that ranges that never drain fail
  // the check below and do not hang the test.
  for (TimeUs t = now + 1; layer.HasPendingAcks() && t < now + 10000000; t += 1000)
    layer.Update(sink, PEER, DEFAULT_MTU, t, 0, nullptr);
  EXPECT_FALSE(layer.HasPendingAcks());
}

TEST_F(ReceivePathTest, SplitMessagesBeyondTheBudgetAreRefused) {
  // 65536 / 1000 = 65.5, so at most 65 of these pieces fit. That is why the count further down
  // must lie between 40 and 70.
  layer.SetReceiveBudget(64 * 1024);
  const Bytes piece(1000, 0x44);
  // An unreliable sender that announces a huge count and never completes anything.
  std::uint32_t number = 0;
  for (std::uint16_t id = 0; id < 200; ++id) {
    // Each id opens a new split message. The announced count of 0xFFFFFFFF must not lead to
    // storage in proportion to it, which the budget check after each datagram would reveal.
    Handle(DatagramBuilder().Message(number++, UNRELIABLE, piece, 0, 0, 0xFFFFFFFFu, 0, id).Bytes());
    ASSERT_LE(layer.ReceiveHeld(), layer.ReceiveBudget());
  }
  EXPECT_FALSE(layer.IsLinkDead());  // unreliable: dropped, nothing was promised
  EXPECT_GT(layer.ReadStats().fragmentsWaiting, 40u);
  EXPECT_LT(layer.ReadStats().fragmentsWaiting, 70u);
  // The same from a reliable sender: the acknowledged message cannot be delivered, so the
  // connection is declared dead.
  for (std::uint32_t i = 0; i < 200 && !layer.IsLinkDead(); ++i) {
    // Here all fragments belong to one message, id 5000, with a rising index, so each is
    // acceptable until the budget refuses one.
    Handle(DatagramBuilder().Message(number++, RELIABLE, piece, 0, 0, 1000000, i, 5000).Bytes());
    ASSERT_LE(layer.ReceiveHeld(), layer.ReceiveBudget());
  }
  EXPECT_TRUE(layer.IsLinkDead());
  // A full reset frees the held fragments and also clears the dead state.
  layer.Reset(true, now);
  EXPECT_EQ(layer.ReceiveHeld(), 0u);
  EXPECT_FALSE(layer.IsLinkDead());
}

TEST_F(ReceivePathTest, EarlyOrderedMessagesBeyondTheBudgetEndTheConnection) {
  layer.SetReceiveBudget(32 * 1024);
  const Bytes payload(1200, 0x21);
  std::uint32_t number = 0;
  // Index 0 is never sent, so everything that arrives has to be held. 32768 / 1200 = 27.3, so the
  // budget is used up long before index 99.
  for (std::uint32_t index = 1; index < 100 && !layer.IsLinkDead(); ++index) {
    Handle(DatagramBuilder().Message(number++, RELIABLE_ORDERED, payload, 0, index).Bytes());
    ASSERT_LE(layer.ReceiveHeld(), layer.ReceiveBudget());
  }
  EXPECT_TRUE(layer.IsLinkDead());
}

TEST_F(ReceivePathTest, NumbersFarAheadAreAcknowledgedButDropped) {
  // The window starts at 0, so this number is one past its reach. It is acknowledged although it
  // is dropped, and it does not count as a duplicate.
  Handle(DatagramBuilder().Message(RECEIVE_WINDOW_REACH + 1, RELIABLE, {1}).Bytes());
  EXPECT_TRUE(Delivered().empty());
  EXPECT_TRUE(layer.HasPendingAcks());
  EXPECT_EQ(layer.ReadStats().duplicateMessages, 0u);
}

}  // namespace
}  // namespace qv
