// The application thread working a peer while its update thread runs (run under
// ThreadSanitizer too): sends, receives, connects, disconnects, queries, start and stop.
#include <gtest/gtest.h>

#include "peer/PeerTestSupport.h"

namespace qv::test {
namespace {

// Drives NetPeer from the test thread while the peer's update thread is live. One test starts and
// stops a single peer object thirty times; the other keeps a server up while four clients in turn
// connect, send and leave. Arriving packets collect in TestPeer::received, which is filled on the
// test thread by Drain, so waiting for an event means draining and then searching that list.
TEST(PeerThreaded, StartAndStopInALoop) {
  NetPeer peer;
  SocketBinding binding(0, "127.0.0.1");
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(peer.Start(4, i % 2 == 0 ? 0 : 5, &binding, 1)) << i;
    EXPECT_TRUE(peer.IsRunning());
    if (i % 3 == 0) peer.PingOffline("127.0.0.1", 9, false, 0);
    peer.Stop(i % 4 == 0 ? 20 : 0, 0);
    EXPECT_FALSE(peer.IsRunning());
    EXPECT_EQ(peer.SlotCount(), 0);
  }
}

TEST(PeerThreaded, TrafficQueriesAndReconnectsWhileTheUpdateThreadRuns) {
  TestPeer server(8, 8);
  server->SetRegularPing(true);
  for (int round = 0; round < 4; ++round) {
    TestPeer client;
    ASSERT_TRUE(Connect(client, server)) << round;
    const SystemAddress serverAddress = server.address();
    for (int i = 0; i < 300; ++i) {
      unsigned char message[64] = {200, static_cast<unsigned char>(i)};
      ASSERT_TRUE(client->SendBytes(message, sizeof message, PRIORITY_HIGH,
                                    static_cast<DeliveryKind>(i % 5), static_cast<std::uint8_t>(i % 4),
                                    serverAddress, false));
      // Runs at i = 0, 50 and so on up to 250, so queries and setting changes fall between sends.
      if (i % 50 == 0) {
        client->LinkStatistics(serverAddress);
        client->LinkStatistics(UNASSIGNED_SYSTEM_ADDRESS);
        client->MeanPingMs(serverAddress);
        client->RecentPingMs(serverAddress);
        client->IsLinked(serverAddress, true);
        client->SetLinkTimeout(10000, serverAddress);
        client->SetPartProgressInterval(i % 3);
        client->SetUnreliableExpiry(0);
        client->SetSendRateLimit(0);
        client->PingLink(serverAddress);
        std::uint16_t count = 4;
        SystemAddress list[4];
        server->ListConnections(list, &count);
        server.Drain();
        client.Drain();
      }
    }
    // Each of the five delivery kinds gets 60 of the 300 messages. The wait asks for 180, three
    // kinds' worth, and so tolerates losses.
    ASSERT_TRUE(WaitUntil([&] { return server.Count(200) >= 180; }, {&client, &server}, std::chrono::seconds(20)));
    // The server outlives the round, so packets left here would satisfy the waits of later rounds
    // too early.
    server.received.clear();
    client->Disconnect(serverAddress, round % 2 == 0, 0);
    // A notified close frees the server's slot; a silent one leaves it to the time-out.
    const SystemAddress clientAddress = client.address();
    if (round % 2 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return server.Find(MSG_DISCONNECTED) >= 0; }, {&client, &server}));
    }
    EXPECT_EQ(server->IsLinked(clientAddress, false), round % 2 != 0);
  }
}

}  // namespace
}  // namespace qv::test
