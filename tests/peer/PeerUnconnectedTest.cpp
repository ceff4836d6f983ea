// Messages outside connections: pings and pongs, offline messages and advertisements,
// bans, and the limit on what a stranger can make the peer send.
#include <gtest/gtest.h>

#include "peer/AddressPatterns.h"
#include "peer/PeerTestSupport.h"

namespace qv::test {
namespace {

// Checks how a peer treats datagrams from senders it has no connection to. Some tests pair two
// TestPeers, so both ends of the exchange are real; others use a RawSocket, which can send short,
// oversized or unknown datagrams and see the exact bytes that come back. Marker, Ping and Join
// build those datagrams. The peer handles them on its update thread, so results are awaited
// through WaitUntil or a receive timeout before they are checked. BanList and the address patterns
// are exercised directly, with the time passed in as a number.
std::vector<unsigned char> Marker() { return std::vector<unsigned char>(OFFLINE_MARKER, OFFLINE_MARKER + 16); }

// Lays out the id, four little-endian time bytes and the 16-byte marker, 21 bytes in all, then
// pads with zeros up to padTo. A padTo below 21 would cut into the marker. Pongs start with the
// same layout, so the tests build those here too.
std::vector<unsigned char> Ping(MessageId id, TimeMs time, std::size_t padTo = 21) {
  std::vector<unsigned char> ping{id, 0, 0, 0, 0};
  StoreLe32(&ping[1], time);
  const auto marker = Marker();
  ping.insert(ping.end(), marker.begin(), marker.end());
  ping.resize(padTo, 0);
  return ping;
}

TEST(PeerUnconnected, OfflinePingGetsAPongWithTheResponderData) {
  TestPeer client, server;
  const unsigned char pongData[] = {'h', 'e', 'y'};
  server->SetPongData(pongData, 3);
  client->PingOffline("127.0.0.1", server.port(), false, 0);
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_OFFLINE_PONG) >= 0; }, {&client, &server}));
  const Received& pong = client.received[client.Find(MSG_OFFLINE_PONG)];
  // On the wire the pong also holds the 16-byte marker, which is removed before delivery: 1 + 4 +
  // 3 = 8 bytes remain.
  ASSERT_EQ(pong.bytes.size(), 8u) << "id, time, the three data bytes";
  EXPECT_EQ(pong.bitCount, 64u);
  EXPECT_EQ(std::vector<unsigned char>(pong.bytes.begin() + 5, pong.bytes.end()),
            (std::vector<unsigned char>{'h', 'e', 'y'}));
  EXPECT_EQ(pong.sender, server.address());
  EXPECT_EQ(pong.senderIndex, NO_SENDER_INDEX);
  std::uint32_t length = 0;
  unsigned char stored[400];
  server->GetPongData(stored, &length);
  EXPECT_EQ(length, 3u);
}

// With 399 data bytes the pong takes 21 + 399 = 420 bytes on the wire. Under the three-times limit
// that needs a ping of at least 140 bytes, so this fails if PingOffline stops padding enough.
TEST(PeerUnconnected, OurPaddedPingCarriesTheLargestPongData) {
  TestPeer client, server;
  std::vector<unsigned char> data(399, 0x5A);
  server->SetPongData(data.data(), 399);
  client->PingOffline("127.0.0.1", server.port(), false, 0);
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_OFFLINE_PONG) >= 0; }, {&client, &server}));
  EXPECT_EQ(client.received[client.Find(MSG_OFFLINE_PONG)].bytes.size(), 5u + 399u);
}

TEST(PeerUnconnected, PlainPingGetsABarePongWhenTheDataWouldAmplify) {
  TestPeer server;
  std::vector<unsigned char> data(300, 1);
  server->SetPongData(data.data(), 300);
  RawSocket stranger;
  // This ping is 21 bytes, so the answer may take 63. With the 300 data bytes it would take 321,
  // which is why only the bare 21 bytes are expected.
  stranger.SendTo(server.port(), Ping(MSG_OFFLINE_PING, 1234));
  std::vector<unsigned char> pong;
  ASSERT_TRUE(stranger.Receive(pong, 2000));
  EXPECT_EQ(pong.size(), 21u) << "the pong goes out without its data";
  EXPECT_EQ(pong[0], MSG_OFFLINE_PONG);
  // The pong echoes the time from the ping, which lets a sender work out the round trip.
  EXPECT_EQ(LoadLe32(&pong[1]), 1234u);

  // With 20 bytes of data it fits three times a plain ping, so it goes whole.
  server->SetPongData(data.data(), 20);
  stranger.SendTo(server.port(), Ping(MSG_OFFLINE_PING, 5));
  ASSERT_TRUE(stranger.Receive(pong, 2000));
  EXPECT_EQ(pong.size(), 41u);
}

TEST(PeerUnconnected, PingIfOpenNeedsAFreeIncomingSlot) {
  TestPeer closed(4, 0);
  TestPeer open(4, 2);
  RawSocket stranger;
  stranger.SendTo(closed.port(), Ping(MSG_OFFLINE_PING_IF_OPEN, 1));
  std::vector<unsigned char> pong;
  // Silence can only be shown by waiting it out. The plain ping that follows proves the peer was
  // up and reachable, so the silence came from the incoming limit of 0.
  EXPECT_FALSE(stranger.Receive(pong, 300));
  stranger.SendTo(closed.port(), Ping(MSG_OFFLINE_PING, 1));
  EXPECT_TRUE(stranger.Receive(pong, 2000)) << "a plain ping is always answered";
  stranger.SendTo(open.port(), Ping(MSG_OFFLINE_PING_IF_OPEN, 1));
  EXPECT_TRUE(stranger.Receive(pong, 2000));
}

struct OfflineCase {
  const char* name;
  std::vector<unsigned char> datagram;   // what the stranger sends
  std::vector<unsigned char> delivered;  // what the application sees; empty: nothing
};

class PeerOfflineDelivery : public ::testing::TestWithParam<OfflineCase> {};

// A case that delivers nothing gives no event to wait for. The sentinel solves this: it comes from
// the same socket after the datagram under test, so once it is delivered the earlier one has been
// dealt with.
TEST_P(PeerOfflineDelivery, DeliversWithTheMarkerRemoved) {
  TestPeer peer;
  RawSocket stranger;
  stranger.SendTo(peer.port(), GetParam().datagram);
  stranger.SendTo(peer.port(), {MSG_OFFLINE_MESSAGE, 0x00});  // a sentinel after it
  // One packet is enough when only the sentinel should arrive; otherwise both must be in.
  ASSERT_TRUE(WaitUntil([&] { return peer.Count(MSG_OFFLINE_MESSAGE) + peer.Count(MSG_SYSTEM_ADVERTISEMENT) +
                                         peer.Count(MSG_OFFLINE_PONG) >= (GetParam().delivered.empty() ? 1u : 2u); },
                        {&peer}));
  if (GetParam().delivered.empty()) {
    // Checks the whole list and not the three counts above, so a packet delivered under some other
    // id fails the case too.
    ASSERT_EQ(peer.received.size(), 1u);
  } else {
    ASSERT_GE(peer.received.size(), 2u);
    EXPECT_EQ(peer.received[0].bytes, GetParam().delivered);
    EXPECT_EQ(peer.received[0].bitCount, GetParam().delivered.size() * 8);
  }
}

// Takes a by value and returns the extended copy, so calls can be nested to append several pieces.
std::vector<unsigned char> Join(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The marker is cut out only when data follows it. A message of 1 + 16 = 17 bytes arrives whole,
// while one of 20 bytes arrives as 4. Likewise a 21-byte pong stays as it is, and one of 24 bytes
// shrinks to 8. A message with 400 bytes after the marker is dropped, yet the sentinel behind it
// must still get through.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerOfflineDelivery,
    ::testing::Values(
        OfflineCase{"MessageOfSeventeenBytes", Join({MSG_OFFLINE_MESSAGE}, Marker()), Join({MSG_OFFLINE_MESSAGE}, Marker())},
        OfflineCase{"MessageOfTwentyBytes", Join(Join({MSG_OFFLINE_MESSAGE}, Marker()), {1, 2, 3}),
                    {MSG_OFFLINE_MESSAGE, 1, 2, 3}},
        OfflineCase{"Advertisement", Join(Join({MSG_SYSTEM_ADVERTISEMENT}, Marker()), {9}), {MSG_SYSTEM_ADVERTISEMENT, 9}},
        OfflineCase{"PongOfExactly21", Ping(MSG_OFFLINE_PONG, 77), Ping(MSG_OFFLINE_PONG, 77)},
        OfflineCase{"PongWithData", Join(Ping(MSG_OFFLINE_PONG, 77), {4, 5, 6}), {MSG_OFFLINE_PONG, 77, 0, 0, 0, 4, 5, 6}},
        OfflineCase{"MessageTooLong", Join(Join({MSG_OFFLINE_MESSAGE}, Marker()), std::vector<unsigned char>(400, 1)), {}},
        OfflineCase{"UnknownIdentifier", {99, 1, 2, 3}, {}}),
    [](const ::testing::TestParamInfo<OfflineCase>& p) { return std::string(p.param.name); });

TEST(PeerUnconnected, SendOfflineAndAnnounceReachAnotherPeer) {
  TestPeer a, b;
  const unsigned char data[] = {1, 2, 3, 4};
  EXPECT_TRUE(a->SendOffline("127.0.0.1", b.port(), MSG_OFFLINE_MESSAGE, data, 4, 0));
  EXPECT_TRUE(a->AnnounceTo("127.0.0.1", b.port(), data, 2, 0));
  // An empty message with null data still counts as a send, which makes it the second of the two
  // offline messages awaited below.
  EXPECT_TRUE(a->SendOffline("127.0.0.1", b.port(), MSG_OFFLINE_MESSAGE, nullptr, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return b.Count(MSG_OFFLINE_MESSAGE) == 2 && b.Count(MSG_SYSTEM_ADVERTISEMENT) == 1; },
                        {&a, &b}));
  EXPECT_EQ(b.received[b.Find(MSG_OFFLINE_MESSAGE)].bytes, (std::vector<unsigned char>{MSG_OFFLINE_MESSAGE, 1, 2, 3, 4}));
  EXPECT_EQ(b.received[b.Find(MSG_SYSTEM_ADVERTISEMENT)].bytes,
            (std::vector<unsigned char>{MSG_SYSTEM_ADVERTISEMENT, 1, 2}));
  // Names under .invalid are reserved and never resolve, so this takes the failure path of the
  // host lookup.
  EXPECT_FALSE(a->SendOffline("no.such.host.invalid", b.port(), MSG_OFFLINE_MESSAGE, data, 4, 0));
}

TEST(PeerUnconnected, OversizedDatagramFromAStrangerBansItForTenSeconds) {
  TestPeer peer;
  RawSocket stranger;
  stranger.SendTo(peer.port(), std::vector<unsigned char>(600, 0x41));
  // The ban is set on the update thread, so the open request must wait until it is visible. It
  // goes by address without the port, and so covers every socket on 127.0.0.1.
  ASSERT_TRUE(WaitUntil([&] { return peer->IsBannedAddress("127.0.0.1"); }, {&peer}));
  // A banned sender's open request is refused and makes no slot.
  stranger.SendTo(peer.port(), {MSG_OPEN_REQUEST, 0});
  std::vector<unsigned char> answer;
  ASSERT_TRUE(stranger.Receive(answer, 2000));
  EXPECT_EQ(answer, (std::vector<unsigned char>{MSG_REFUSED_BANNED, 0}));
  EXPECT_EQ(peer->ActiveSlotCount(), 0);
}

// Ban takes the pattern, the duration in milliseconds and the current time. The ban made at 1000
// for 1000 ms still holds at 2000 and is gone at 2001.
TEST(BanList, PatternsExpiryAndRemoval) {
  BanList bans;
  bans.Ban("192.168.*", 0, 1000);
  bans.Ban("10.0.0.1", 1000, 1000);
  bans.Ban("1234567890123456", 0, 1000);  // 16 characters: ignored
  EXPECT_EQ(bans.Size(), 2u);
  EXPECT_TRUE(bans.IsBanned("192.168.0.7", 1000));
  EXPECT_FALSE(bans.IsBanned("192.168.", 1000)) << "the star needs a character to stand for";
  EXPECT_TRUE(bans.IsBanned("10.0.0.1", 2000));
  EXPECT_FALSE(bans.IsBanned("10.0.0.1", 2001)) << "expired";
  EXPECT_EQ(bans.Size(), 1u) << "the expired entry was dropped on the way";
  EXPECT_TRUE(bans.IsBanned("192.168.1.1", 0xFFFFFFF0u)) << "0 never expires";
  bans.Ban("10.0.0.1", 1000, 0xFFFFFF00u);  // across the wrap of the millisecond clock
  // From 0xFFFFFF00 to 0x000000F0 is 0x1F0, or 496 ms, once the clock wraps. That is within the
  // 1000 ms, so comparing the raw values instead of the difference would end the ban too early.
  EXPECT_TRUE(bans.IsBanned("10.0.0.1", 0x000000F0u));
  bans.Unban("192.168.*");
  EXPECT_FALSE(bans.IsBanned("192.168.0.7", 0));
  bans.Clear();
  EXPECT_EQ(bans.Size(), 0u);
  EXPECT_FALSE(AddressPatternMatches("1.2.3.4", ""));
  EXPECT_FALSE(AddressPatternMatches("1.2.3.4", nullptr));
  EXPECT_TRUE(AddressPatternMatches("*", "8.8.8.8"));
  // The pattern must cover the whole address; matching the start is not enough without a star.
  EXPECT_FALSE(AddressPatternMatches("1.2.3.4", "1.2.3.45"));
}

TEST(PeerUnconnected, SecurityExceptionsMatchByPattern) {
  TestPeer peer;
  peer->AddSecurityException("10.1.*");
  peer->AddSecurityException("10.2.0.1");
  EXPECT_TRUE(peer->IsSecurityException("10.1.9.9"));
  EXPECT_TRUE(peer->IsSecurityException("10.2.0.1"));
  peer->RemoveSecurityException("10.1.0.0");  // removes every entry matching this text
  EXPECT_FALSE(peer->IsSecurityException("10.1.9.9"));
  // Null removes whatever entries are left, here 10.2.0.1.
  peer->RemoveSecurityException(nullptr);
  EXPECT_FALSE(peer->IsSecurityException("10.2.0.1"));
}

// A stranger (as a spoofed sender would) tries every unconnected message and a handshake
// it never finishes; the peer may send back at most three times the bytes it received.
TEST(PeerReflection, NoUnconnectedAnswerAmplifiesMoreThanThreeTimes) {
  TestPeer server(8, 8);
  std::vector<unsigned char> pongData(399, 0x33);
  // The largest pong data makes the ping probes as demanding as possible: a full pong would be 420
  // bytes for a 21-byte ping, against 63 allowed.
  server->SetPongData(pongData.data(), 399);
  server->SetJoinPassword(reinterpret_cast<const unsigned char*>("pw"), 2);

  struct Probe {
    const char* name;
    std::vector<std::vector<unsigned char>> datagrams;
  };
  const std::vector<Probe> probes = {
      {"ping", {Ping(MSG_OFFLINE_PING, 1)}},
      {"ping if open", {Ping(MSG_OFFLINE_PING_IF_OPEN, 1)}},
      {"short ping", {{MSG_OFFLINE_PING, 1}}},
      {"open request", {{MSG_OPEN_REQUEST, 0}}},
      {"repeated open request", {{MSG_OPEN_REQUEST, 0}, {MSG_OPEN_REQUEST, 0}, {MSG_OPEN_REQUEST, 0}}},
      {"one byte", {{0x42}}},
      {"refusal", {{MSG_REFUSED_NO_FREE_SLOT, 0}}},
      {"offline message", {Join({MSG_OFFLINE_MESSAGE}, Marker())}},
  };
  for (const Probe& probe : probes) {
    RawSocket stranger;
    std::uint64_t in = 0;
    for (const auto& datagram : probe.datagrams) {
      stranger.SendTo(server.port(), datagram);
      in += datagram.size();
    }
    std::uint64_t out = 0;
    // ReceiveAll listens for the full 300 ms and does not stop at the first answer, so repeated
    // replies are added to the total as well.
    for (const auto& answer : stranger.ReceiveAll(300)) out += answer.size();
    server.Drain();
    EXPECT_LE(out, 3 * in) << probe.name << ": " << out << " bytes out for " << in << " in";
  }

  // A join request that is never confirmed: the acceptance would be resent for ten
  // seconds to whoever the sender claims to be.
  for (const char* password : {"pw", "wrong"}) {
    // The opening steps of RawLink::Handshake are written out here because Handshake itself would
    // go on to send the confirmation.
    RawLink stranger(server.port());
    stranger.socket().SendTo(server.port(), {MSG_OPEN_REQUEST, 0});
    // Datagrams sent or received directly on the socket bypass the link's counters, so the two
    // bytes of the open request, and later the reply, are added by hand.
    stranger.bytesSent += 2;
    std::vector<unsigned char> reply;
    ASSERT_TRUE(stranger.socket().Receive(reply, 2000));
    stranger.bytesReceived += reply.size();
    std::vector<unsigned char> join{MSG_JOIN_REQUEST};
    join.insert(join.end(), password, password + std::strlen(password));
    stranger.Send(join);
    stranger.Pump(50);  // the join goes out; from here on the stranger only listens
    const std::uint64_t sent = stranger.bytesSent;
    // Reading from the socket and not through Pump keeps the reliability layer idle. Nothing is
    // acknowledged from here on, so anything the server resends in these 2.5 seconds counts
    // against the limit.
    for (const auto& answer : stranger.socket().ReceiveAll(2500)) stranger.bytesReceived += answer.size();
    server.Drain();
    EXPECT_GT(stranger.bytesReceived, 2u) << password << ": the acceptance or refusal did go out";
    EXPECT_LE(stranger.bytesReceived, 3 * sent) << password << ": " << stranger.bytesReceived << " out for " << sent;
  }
}

}  // namespace
}  // namespace qv::test
