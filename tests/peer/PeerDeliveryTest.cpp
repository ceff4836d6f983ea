// Messages over a real connection: every delivery kind, a large split message with its
// progress reports, the send path's argument rules, time prefixes, broadcast, compression.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "peer/PeerTestSupport.h"
#include "reliability/PartProgress.h"
#include "serialize/BitBuffer.h"

namespace qv::test {
namespace {

// Every test body starts on an established connection. SetUp requires both peers to have started
// before it connects them, and a fatal failure there makes gtest skip the body, so no test has to
// check the link again.
class PeerDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.started() && server.started());
    ASSERT_TRUE(Connect(client, server));
  }
  // Sends count messages [id, seq low, seq high, channel] of the given kind.
  void SendNumbered(MessageId id, DeliveryKind kind, int count, std::uint8_t channel = 0) {
    for (int i = 0; i < count; ++i) {
      // The sequence number is split over two bytes: 300 would travel as 44 and 1, and Numbers
      // joins them again as 44 | 1 << 8. It stays unique up to 65535.
      const unsigned char message[] = {id, static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), channel};
      // A failed assertion leaves only this helper, not the calling test, which then goes on to
      // its own waits and comparisons.
      ASSERT_TRUE(client->SendBytes(message, sizeof message, PRIORITY_MEDIUM, kind, channel, server.address(), false));
    }
  }
  // Numbers come back in order of arrival with duplicates kept, so one comparison with the
  // expected list can check both order and exactly-once delivery.
  std::vector<int> Numbers(MessageId id) {
    std::vector<int> numbers;
    for (const Received& r : server.received) {
      if (r.Id() == id) numbers.push_back(r.bytes[1] | r.bytes[2] << 8);
    }
    return numbers;
  }
  TestPeer client, server;
};

TEST_F(PeerDelivery, EveryKindArrivesAsItPromises) {
  constexpr int COUNT = 200;
  SendNumbered(100, UNRELIABLE, COUNT);
  SendNumbered(101, UNRELIABLE_SEQUENCED, COUNT);
  SendNumbered(102, RELIABLE, COUNT);
  SendNumbered(103, RELIABLE_ORDERED, COUNT, 3);
  SendNumbered(104, RELIABLE_SEQUENCED, COUNT, 5);
  // Only the two kinds that must deliver everything can end the wait. The sizes are compared with
  // ==, so an extra copy arriving before both lists are complete also fails the test.
  ASSERT_TRUE(WaitUntil([&] { return Numbers(102).size() == COUNT && Numbers(103).size() == COUNT; },
                        {&client, &server}));
  // The condition is never true, so this lasts its full 200 ms and its result is ignored. It gives
  // stragglers of the other kinds, and late duplicates, time to show up.
  WaitUntil([] { return false; }, {&client, &server}, std::chrono::milliseconds(200));

  std::vector<int> all(COUNT);
  std::iota(all.begin(), all.end(), 0);
  // Young connections send unreliable kinds reliably, so on a clean link all arrive.
  EXPECT_EQ(Numbers(100).size(), static_cast<std::size_t>(COUNT));
  // Plain reliable delivery promises no order, so a sorted copy is compared. A lost or repeated
  // number still shows as a difference from 0 to 199.
  std::vector<int> reliable = Numbers(102);
  std::sort(reliable.begin(), reliable.end());
  EXPECT_EQ(reliable, all) << "each exactly once";
  EXPECT_EQ(Numbers(103), all) << "in send order";
  for (const char* name : {"unreliable sequenced", "reliable sequenced"}) {
    // The first letter of the name picks the id: 'u' reads the numbers of 101, anything else those
    // of 104.
    const std::vector<int> sequenced = Numbers(name[0] == 'u' ? 101 : 104);
    ASSERT_FALSE(sequenced.empty()) << name;
    // Gaps are allowed here, since a sequenced kind may skip old messages. Equal neighbours also
    // count as sorted, so this line alone does not rule out duplicates.
    EXPECT_TRUE(std::is_sorted(sequenced.begin(), sequenced.end())) << name << ": never older after newer";
    EXPECT_EQ(sequenced.back(), COUNT - 1) << name << ": the newest arrives";
  }
  for (const Received& r : server.received) {
    // The received list also holds the peer's own notices, such as the join message, which do not
    // have the 32 bits (four bytes) that SendNumbered sends.
    if (r.Id() >= 100 && r.Id() <= 104) {
      EXPECT_EQ(r.sender, client.address());
      EXPECT_EQ(r.senderIndex, server->IndexOfAddress(client.address()));
      EXPECT_EQ(r.bitCount, 32u);
    }
  }
}

TEST_F(PeerDelivery, TenMebibyteMessageIsSplitReassembledAndReportsProgress) {
  server->SetPartProgressInterval(10);
  std::vector<unsigned char> big(10u << 20);
  // i * 7 alone repeats every 256 bytes, so parts shifted by a multiple of 256 would look alike.
  // The second term adds one every 8192 bytes: byte 0 gives 0, byte 8192 gives 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
  // The first byte is the message id that Find looks for, so it replaces the pattern's value
  // there.
  big[0] = 180;
  ASSERT_TRUE(client->SendBytes(big.data(), static_cast<std::int32_t>(big.size()), PRIORITY_LOW, RELIABLE_ORDERED, 0,
                                server.address(), false));
  ASSERT_TRUE(WaitUntil([&] { return server.Find(180) >= 0; }, {&client, &server}, std::chrono::seconds(60)));
  EXPECT_EQ(server.received[server.Find(180)].bytes, big);

  std::vector<std::uint32_t> received;
  for (const Received& r : server.received) {
    if (r.Id() != MSG_PART_PROGRESS) continue;
    // The extra byte is the start of the first part's data, which is read below at index
    // PART_PROGRESS_HEADER_BYTES.
    ASSERT_GE(r.bytes.size(), PART_PROGRESS_HEADER_BYTES + 1);
    // A report holds its id in byte 0, the parts received so far in bytes 1 to 4 and the total in
    // bytes 5 to 8, both little-endian.
    const std::uint32_t done = LoadLe32(&r.bytes[1]);
    const std::uint32_t total = LoadLe32(&r.bytes[5]);
    EXPECT_EQ(done % 10, 0u);
    // Progress is strictly below the total: the last part yields the whole message, not a report.
    EXPECT_LT(done, total);
    EXPECT_EQ(r.bytes[PART_PROGRESS_HEADER_BYTES], 180) << "the first part starts with the message's own id";
    received.push_back(done);
  }
  // The bound is loose on purpose. With parts of at most 1492 bytes, 10,485,760 bytes need about
  // 7000 parts, so one report for every ten gives around 700.
  EXPECT_GT(received.size(), 100u);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

// A bulk transfer goes in batches: several datagrams per system call each way, and every
// datagram counted once. The written pace lets a cycle send a few datagrams at a time; the
// fast pacing (the bulk sender's) many.
TEST_F(PeerDelivery, BulkTransferTakesFewerSystemCallsThanDatagrams) {
  struct Case {
    PacingKind pacing;
    std::uint64_t leastPerCall;  // datagrams per call, on average, more than this
  };
  for (const Case& c : {Case{PACING_WRITTEN, 1}, Case{PACING_FAST, 2}}) {
    client->SetPacing(c.pacing, server.address());
    const DatagramCounters sentBefore = client->SocketTrafficCounts().sent;
    const DatagramCounters readBefore = server->SocketTrafficCounts().received;
    std::vector<unsigned char> bulk(4u << 20, 0x33);
    bulk[0] = 181;
    ASSERT_TRUE(client->SendBytes(bulk.data(), static_cast<std::int32_t>(bulk.size()), PRIORITY_LOW,
                                  RELIABLE_ORDERED, 0, server.address(), false));
    ASSERT_TRUE(WaitUntil([&] { return server.Find(181) >= 0; }, {&client, &server}, std::chrono::seconds(60)));
    EXPECT_EQ(server.received[server.Find(181)].bytes, bulk);
    server.received.clear();

    const DatagramCounters sentAfter = client->SocketTrafficCounts().sent;
    const DatagramCounters readAfter = server->SocketTrafficCounts().received;
    const std::uint64_t sent = sentAfter.datagrams - sentBefore.datagrams;
    const std::uint64_t sendCalls = sentAfter.systemCalls - sentBefore.systemCalls;
    const std::uint64_t read = readAfter.datagrams - readBefore.datagrams;
    const std::uint64_t readCalls = readAfter.systemCalls - readBefore.systemCalls;
    const std::uint64_t fewest = bulk.size() / MAX_DATAGRAM_BYTES;  // the message alone needs this many
    const std::string what = std::string(c.pacing == PACING_FAST ? "fast" : "written") + " pacing: " +
                             std::to_string(sent) + " datagrams in " + std::to_string(sendCalls) + " calls, " +
                             std::to_string(read) + " read in " + std::to_string(readCalls);
    EXPECT_GE(sent, fewest) << what;
    EXPECT_GE(read, fewest) << what;
    EXPECT_LT(sendCalls * c.leastPerCall, sent) << what;
    EXPECT_LT(readCalls * c.leastPerCall, read) << what;
  }
}

TEST_F(PeerDelivery, SendArgumentRules) {
  const unsigned char data[] = {150};
  // An unassigned address names no target, so it is refused for a single send. With the broadcast
  // flag, as in the next line, it means that nobody is left out.
  EXPECT_FALSE(client->SendBytes(data, 1, PRIORITY_HIGH, RELIABLE, 0, UNASSIGNED_SYSTEM_ADDRESS, false));
  EXPECT_TRUE(client->SendBytes(data, 1, PRIORITY_HIGH, RELIABLE, 0, UNASSIGNED_SYSTEM_ADDRESS, true));
  EXPECT_FALSE(client->SendBytes(nullptr, 1, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));
  EXPECT_FALSE(client->SendBytes(data, -1, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));
  // A length of zero is accepted while a negative one is refused. The empty BitBuffer below is
  // refused too, so the two send calls treat "nothing" differently.
  EXPECT_TRUE(client->SendBytes(data, 0, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));
  BitBuffer empty;
  EXPECT_FALSE(client->SendBuffer(&empty, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));

  // Gathered pieces of positive length are joined in order.
  const unsigned char a[] = {151, 1, 2};
  const unsigned char b[] = {9, 9};
  const unsigned char c[] = {8};
  const unsigned char d[] = {3, 4};
  const unsigned char* pieces[] = {a, b, c, d};
  // Lengths 0 and -1 make the call skip b and c, so only a and d are joined: 151, 1, 2, 3, 4. A
  // skipped piece does not make the send fail, but a piece count of 0 does.
  const std::int32_t lengths[] = {3, 0, -1, 2};
  EXPECT_TRUE(client->SendGathered(pieces, lengths, 4, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));
  EXPECT_FALSE(client->SendGathered(pieces, lengths, 0, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));

  // A buffer of odd bit length arrives with its exact bit count.
  BitBuffer odd;
  odd.Append<std::uint8_t>(152);
  odd.AppendOne();
  odd.AppendZero();
  odd.AppendOne();
  EXPECT_TRUE(client->SendBuffer(&odd, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));

  ASSERT_TRUE(WaitUntil([&] { return server.Find(151) >= 0 && server.Find(152) >= 0; }, {&client, &server}));
  EXPECT_EQ(server.received[server.Find(151)].bytes, (std::vector<unsigned char>{151, 1, 2, 3, 4}));
  // Eight bits of id plus three single bits make 11, which take up two bytes once rounded up.
  EXPECT_EQ(server.received[server.Find(152)].bitCount, 11u);
  EXPECT_EQ(server.received[server.Find(152)].bytes.size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return server.Find(150) >= 0; }, {&client, &server})) << "the broadcast one";
}

TEST_F(PeerDelivery, TimePrefixArrivesInTheReceiversClock) {
  // Wait for a pong so the clock offset is known, then send a time 'now' in the client's clock.
  ASSERT_TRUE(WaitUntil([&] { return server->BestPingMs(client.address()) != 65535; }, {&client, &server}));
  const TimeMs sent = MonotonicMilliseconds();
  // The layout is the prefix id, four little-endian bytes of time, then the application's own id,
  // 160. The receiver rewrites only the time.
  unsigned char message[6] = {MSG_TIME_PREFIX, 0, 0, 0, 0, 160};
  StoreLe32(message + 1, sent);
  ASSERT_TRUE(client->SendBytes(message, sizeof message, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));
  ASSERT_TRUE(WaitUntil([&] { return server.Find(MSG_TIME_PREFIX) >= 0; }, {&client, &server}));
  const TimeMs converted = LoadLe32(&server.received[server.Find(MSG_TIME_PREFIX)].bytes[1]);
  // Both peers share this process's clock: the conversion must leave the time within a round trip.
  EXPECT_LE(static_cast<std::int32_t>(converted - sent) < 0 ? sent - converted : converted - sent, 50u);
}

TEST_F(PeerDelivery, BroadcastReachesEveryoneButTheNamedSystem) {
  TestPeer third;
  ASSERT_TRUE(Connect(third, server));
  const unsigned char hello[] = {170, 1};
  // With the broadcast flag set, the address names the one system to leave out instead of the
  // target.
  ASSERT_TRUE(server->SendBytes(hello, 2, PRIORITY_HIGH, RELIABLE_ORDERED, 0, third.address(), true));
  ASSERT_TRUE(WaitUntil([&] { return client.Find(170) >= 0; }, {&client, &server, &third}));
  // Absence can only be tested by waiting, so third gets another 200 ms in which a wrong delivery
  // would appear.
  WaitUntil([] { return false; }, {&client, &server, &third}, std::chrono::milliseconds(200));
  EXPECT_EQ(third.Find(170), -1);
  std::uint16_t count = 0;
  EXPECT_TRUE(server->ListConnections(nullptr, &count));
  EXPECT_EQ(count, 2);
  SystemAddress one[1];
  // The count works both ways: it goes in as the room in the array and comes out as the number of
  // connections. A null array, as above, just asks for that number.
  count = 1;
  EXPECT_TRUE(server->ListConnections(one, &count));
  EXPECT_EQ(count, 2) << "the total, though only one was written";
}

TEST_F(PeerDelivery, LinkStatisticsOfAllConnectionsAddUp) {
  TestPeer third;
  ASSERT_TRUE(Connect(third, server));
  const unsigned char data[] = {171, 1, 2, 3};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(server->SendBytes(data, 4, PRIORITY_HIGH, RELIABLE, 0, client.address(), false));
    ASSERT_TRUE(server->SendBytes(data, 4, PRIORITY_HIGH, RELIABLE, 0, third.address(), false));
  }
  ASSERT_TRUE(WaitUntil([&] { return client.Count(171) == 10 && third.Count(171) == 10; }, {&client, &server, &third}));
  // Both results are copied out of the returned pointers, so the sums below do not depend on what
  // later calls do to that memory.
  const ConnectionStats one = *server->LinkStatistics(client.address());
  const ConnectionStats two = *server->LinkStatistics(third.address());
  const ConnectionStats* sum = server->LinkStatistics(UNASSIGNED_SYSTEM_ADDRESS);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->messagesSent[PRIORITY_HIGH], one.messagesSent[PRIORITY_HIGH] + two.messagesSent[PRIORITY_HIGH]);
  EXPECT_EQ(sum->datagramsSent, one.datagramsSent + two.datagramsSent);
  // This is a lower bound because the counter may include other messages of the same priority
  // besides the ten sent here.
  EXPECT_GE(one.messagesSent[PRIORITY_HIGH], 10u);
  EXPECT_EQ(server->LinkStatistics(SystemAddress{LOOPBACK, 1}), nullptr);
}

TEST(PeerCompression, BothSidesBuildTheSameTreeAndMessagesSurvive) {
  std::uint32_t frequencies[256];
  // Multiples of 7, including 7 itself, weigh 401 and all other values 1. The heavy ones get short
  // codes, which the message of sevens below relies on.
  for (unsigned i = 0; i < 256; ++i) frequencies[i] = 1 + (i % 7 == 0 ? 400 : 0);
  TestPeer client, server;
  // TestPeer hands over peers that are already running, and the trees can only be built while a
  // peer is stopped.
  client->Stop(0, 0);
  server->Stop(0, 0);
  client->SetCountByteFrequencies(true);
  ASSERT_TRUE(client->BuildCompression(frequencies, false));
  ASSERT_TRUE(server->BuildCompression(frequencies, true));
  SocketBinding binding(0, "127.0.0.1");
  ASSERT_TRUE(client->Start(4, 0, &binding, 1));
  server->SetIncomingLimit(4);
  ASSERT_TRUE(server->Start(4, 0, &binding, 1));
  EXPECT_FALSE(server->BuildCompression(frequencies, true)) << "only while stopped";
  // The handshake itself goes through the trees, so connecting already proves them.
  ASSERT_TRUE(Connect(client, server));
  std::vector<unsigned char> message(3000, 7);
  message[0] = 190;
  ASSERT_TRUE(client->SendBytes(message.data(), 3000, PRIORITY_HIGH, RELIABLE_ORDERED, 0, server.address(), false));
  ASSERT_TRUE(WaitUntil([&] { return server.Find(190) >= 0; }, {&client, &server}));
  EXPECT_EQ(server.received[server.Find(190)].bytes, message);
  EXPECT_GT(client->OutgoingCompressionRatio(), 0.0f);
  EXPECT_LT(client->OutgoingCompressionRatio(), 1.0f) << "a byte that is mostly 7 packs small";
  // The two ratios run in opposite directions: below 1 when sending and above 1 when receiving
  // both mean that the data was smaller on the wire.
  EXPECT_GT(server->IncomingCompressionRatio(), 1.0f);
  client->Stop(0, 0);
  std::uint32_t counted[256];
  ASSERT_TRUE(client->GetByteFrequencies(counted));
  // The message holds 2999 sevens, since its first byte became the id. Other bytes sent may add to
  // the count, so only the minimum is fixed.
  EXPECT_GE(counted[7], 2999u);
}

}  // namespace
}  // namespace qv::test
