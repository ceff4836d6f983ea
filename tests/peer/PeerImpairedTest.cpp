// Real peers with udp-impair between them: delivery under loss, duplication and reordering,
// a lost open reply, and the handshake through heavy loss.
#include <gtest/gtest.h>

#include "peer/PeerTestSupport.h"
#include "support/UdpImpair.h"

namespace qv::test {
namespace {

// Connects client to server through the relay at relayPort; true once both sides see it.
bool ConnectThrough(TestPeer& client, TestPeer& server, std::uint16_t relayPort,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // Clearing keeps an old acceptance from ending the wait early. The server's list is left alone,
  // so a caller that reuses a server must clear that list itself.
  client.received.clear();
  if (!client->ConnectTo("127.0.0.1", relayPort, nullptr, 0, 0)) return false;
  return WaitUntil([&] { return client.Find(MSG_CONNECTION_REQUEST_ACCEPTED) >= 0 && server.Find(MSG_PEER_JOINED) >= 0; },
                   {&client, &server}, limit);
}

TEST(PeerImpaired, EveryKindThroughLossDuplicationAndReordering) {
  TestPeer client, server;
  UdpImpair relay(QV_UDP_IMPAIR_PATH, server.port(),
                  {"--loss", "0.1", "--dup", "0.05", "--reorder", "0.1", "--delay-ms", "5", "--seed", "11"});
  ASSERT_NE(relay.port(), 0);
  ASSERT_TRUE(ConnectThrough(client, server, relay.port()));
  // To the client the relay is the remote system, so sends are addressed to the relay's port and
  // not to the server's.
  const SystemAddress to{LOOPBACK, relay.port()};
  constexpr int COUNT = 300;
  for (int i = 0; i < COUNT; ++i) {
    for (DeliveryKind kind : {UNRELIABLE, UNRELIABLE_SEQUENCED, RELIABLE, RELIABLE_ORDERED, RELIABLE_SEQUENCED}) {
      // The id is 100 plus the kind, so the receiving side can tell the kinds apart. The kind also
      // serves as the channel below, so no two kinds share one.
      const unsigned char message[] = {static_cast<unsigned char>(100 + kind), static_cast<unsigned char>(i),
                                       static_cast<unsigned char>(i >> 8)};
      ASSERT_TRUE(client->SendBytes(message, sizeof message, PRIORITY_MEDIUM, kind, kind, to, false));
    }
  }
  auto numbers = [&](MessageId id) {
    std::vector<int> out;
    for (const Received& r : server.received) {
      if (r.Id() == id) out.push_back(r.bytes[1] | r.bytes[2] << 8);
    }
    return out;
  };
  // With >= a surplus copy cannot stall the wait. It shows up instead in the exact comparisons
  // below, where it would make the list too long.
  ASSERT_TRUE(WaitUntil([&] { return numbers(100 + RELIABLE).size() >= COUNT && numbers(100 + RELIABLE_ORDERED).size() >= COUNT; },
                        {&client, &server}, std::chrono::seconds(30)));
  // This runs for its full 300 ms, leaving time for delayed copies that should have been filtered
  // out.
  WaitUntil([] { return false; }, {&client, &server}, std::chrono::milliseconds(300));
  std::vector<int> all(COUNT);
  for (int i = 0; i < COUNT; ++i) all[i] = i;
  std::vector<int> reliable = numbers(100 + RELIABLE);
  std::sort(reliable.begin(), reliable.end());
  EXPECT_EQ(reliable, all) << "each exactly once, duplicates removed";
  EXPECT_EQ(numbers(100 + RELIABLE_ORDERED), all) << "in order despite reordering and loss";
  // How many sequenced messages survive the loss is left open, and so is whether the last one
  // arrives. Only their order and uniqueness are checked.
  for (MessageId id : {100 + UNRELIABLE_SEQUENCED, 100 + RELIABLE_SEQUENCED}) {
    const std::vector<int> sequenced = numbers(static_cast<MessageId>(id));
    EXPECT_TRUE(std::is_sorted(sequenced.begin(), sequenced.end())) << int(id);
    std::vector<int> unique = sequenced;
    // std::unique finds only equal neighbours, which is enough once the list is known to be
    // sorted. It returns the end only when it has nothing to remove, and the vector keeps its size
    // either way.
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << int(id) << ": no duplicates";
  }
  const std::vector<int> unreliable = numbers(100 + UNRELIABLE);
  std::vector<int> sorted = unreliable;
  // Unreliable messages may arrive in any order, so copies must first be brought together: 4, 2, 4
  // becomes 2, 4, 4, and only then does std::unique notice the repeat.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "unreliable: never duplicated";
}

TEST(PeerImpaired, LostOpenReplyDoesNotDoomTheAttempt) {
  TestPeer client, server;
  UdpImpair relay(QV_UDP_IMPAIR_PATH, server.port(), {"--drop-down-first-byte", "0a", "--drop-count", "1"});
  ASSERT_NE(relay.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ConnectThrough(client, server, relay.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450)) << "the first reply was dropped: the second request, 500 ms on, opened it";
  EXPECT_LT(took, std::chrono::seconds(3)) << "the second request's reply is enough";
  EXPECT_EQ(client.Find(MSG_CONNECTION_ATTEMPT_FAILED), -1);
}

// At 20% loss each way, all eight open requests of one attempt (half a second apart) go
// unanswered with a chance of 0.36^8, about 3 in 10 000; an application then tries again,
// and so does this test, at most once in all. What must never happen is a handshake that
// got its open reply (the client then had a slot for the server, which its mode still
// shows once freed) and still failed.
TEST(PeerImpaired, HandshakeCompletesThroughTwentyPercentLoss) {
  TestPeer server(16, 16);
  UdpImpair relay(QV_UDP_IMPAIR_PATH, server.port(), {"--loss", "0.2", "--seed", "5"});
  ASSERT_NE(relay.port(), 0);
  const SystemAddress through{LOOPBACK, relay.port()};
  int connected = 0;
  int retried = 0;
  for (int i = 0; i < 8; ++i) {
    TestPeer client;
    server.received.clear();
    bool done = ConnectThrough(client, server, relay.port());
    const bool unanswered = !done && client.peer().ModeOf(through) == MODE_IDLE && client.received.size() == 1 &&
                            client.received[0].Id() == MSG_CONNECTION_ATTEMPT_FAILED;
    if (unanswered && retried == 0) {
      ++retried;  // no open request got through: try again, as an application would
      done = ConnectThrough(client, server, relay.port());
    }
    if (done) {
      ++connected;
    } else {
      std::string seen;
      for (const Received& r : client.received) seen += " " + std::to_string(r.Id());
      ADD_FAILURE() << "connection " << i << ": client mode " << client.peer().ModeOf(through) << ", client got" << seen
                    << "; server slots " << server->ActiveSlotCount() << (unanswered ? " (no open reply)" : "");
    }
    client->Disconnect(through, false, 0);
  }
  EXPECT_EQ(connected, 8);
  EXPECT_LE(retried, 1);
}

TEST(PeerImpaired, LargeMessageThroughLossArrivesWhole) {
  TestPeer client, server;
  UdpImpair relay(QV_UDP_IMPAIR_PATH, server.port(), {"--loss", "0.05", "--reorder", "0.05", "--seed", "9"});
  ASSERT_TRUE(ConnectThrough(client, server, relay.port()));
  std::vector<unsigned char> big(2u << 20);
  // The second term adds one every 2048 bytes, because i * 31 alone repeats every 256 and would
  // hide some misplaced parts.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31 + (i >> 11));
  big[0] = 222;
  // The message must arrive whole and in place although each of its many parts can be lost or
  // overtaken, so a single part that is never resent fails the wait.
  ASSERT_TRUE(client->SendBytes(big.data(), static_cast<std::int32_t>(big.size()), PRIORITY_LOW, RELIABLE_ORDERED, 0,
                                SystemAddress{LOOPBACK, relay.port()}, false));
  ASSERT_TRUE(WaitUntil([&] { return server.Find(222) >= 0; }, {&client, &server}, std::chrono::seconds(60)));
  EXPECT_EQ(server.received[server.Find(222)].bytes, big);
}

}  // namespace
}  // namespace qv::test
