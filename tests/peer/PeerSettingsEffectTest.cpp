// Settings and hooks of the peer seen from outside, between real peers over loopback: the
// send router, the outgoing rate limit, the arrival limit, and the refusal of a system that is
// still connected.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "peer/PeerTestSupport.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Records what the peer hands it.
class RecordingRouter : public SendRouter {
 public:
  struct Send {
    std::vector<unsigned char> bytes;
    std::uint32_t bitLength;
    DeliveryKind delivery;
    std::uint8_t channel;
    SystemAddress target;
  };
  bool RoutedSend(const unsigned char* data, std::uint32_t bitLength, SendPriority, DeliveryKind delivery,
                  std::uint8_t channel, SystemAddress target) override {
    sends.push_back(Send{std::vector<unsigned char>(data, data + (bitLength + 7) / 8), bitLength, delivery, channel, target});
    return accept;
  }
  std::vector<Send> sends;
  bool accept = true;  // what RoutedSend answers
};

TEST(PeerSendRouter, TakesSendsToUnconnectedSystemsOnlyAndCanBeCleared) {
  TestPeer a, b;
  ASSERT_TRUE(Connect(a, b));
  RecordingRouter router;
  a->SetSendRouter(&router);
  RawSocket nobody;
  const unsigned char message[] = {150, 1, 2, 3};

  // Not connected: the router gets the send as it was made, and answers for it.
  EXPECT_TRUE(a->SendBytes(message, sizeof message, PRIORITY_HIGH, RELIABLE_ORDERED, 3, nobody.address(), false));
  router.accept = false;
  EXPECT_FALSE(a->SendBytes(message, sizeof message, PRIORITY_HIGH, UNRELIABLE, 1, nobody.address(), false));
  ASSERT_EQ(router.sends.size(), 2u);
  EXPECT_EQ(router.sends[0].bytes, std::vector<unsigned char>(message, message + sizeof message));
  EXPECT_EQ(router.sends[0].bitLength, 8 * sizeof message);
  EXPECT_EQ(router.sends[0].delivery, RELIABLE_ORDERED);
  EXPECT_EQ(router.sends[0].channel, 3);
  EXPECT_EQ(router.sends[0].target, nobody.address());
  std::vector<unsigned char> datagram;
  EXPECT_FALSE(nobody.Receive(datagram, 100)) << "a routed send puts nothing on the wire";

  // Connected: the link carries it, the router sees nothing.
  EXPECT_TRUE(a->SendBytes(message, sizeof message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, b.address(), false));
  EXPECT_TRUE(WaitUntil([&] { return b.Find(150) >= 0; }, {&a, &b}));
  EXPECT_EQ(router.sends.size(), 2u);

  // Only the router set can be cleared; once it is, unconnected sends no longer reach it.
  RecordingRouter other;
  EXPECT_EQ(a->ClearSendRouter(&other), &router);
  EXPECT_EQ(a->ClearSendRouter(&router), &router);
  a->SendBytes(message, sizeof message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, nobody.address(), false);
  EXPECT_EQ(router.sends.size(), 2u);
}

// Time for a's 256 KiB message to reach b whole.
double SecondsToDeliver(std::uint32_t rateLimitBitsPerSecond) {
  TestPeer a, b;
  if (!Connect(a, b)) return -1;
  a->SetSendRateLimit(rateLimitBitsPerSecond);
  std::vector<unsigned char> message(256 * 1024, 7);
  message[0] = 160;
  const auto start = Clock::now();
  if (!a->SendBytes(message.data(), static_cast<std::int32_t>(message.size()), PRIORITY_HIGH, RELIABLE_ORDERED, 0,
                    b.address(), false))
    return -1;
  if (!WaitUntil([&] { return b.Find(160) >= 0; }, {&a, &b}, std::chrono::seconds(30))) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(PeerSendRateLimit, HoldsAConnectionsOutgoingBytesToTheRateSet) {
  // 256 KiB at 1 Mbit/s is 2.1 s of payload alone; without a limit loopback takes a fraction.
  const double limited = SecondsToDeliver(1000000);
  const double free = SecondsToDeliver(0);
  ASSERT_GT(limited, 0);
  ASSERT_GT(free, 0);
  EXPECT_GE(limited, 1.9) << "faster than the limit allows";
  EXPECT_LE(limited, 6.0) << "far slower than the limit asks";
  EXPECT_LT(free, limited / 2);
}

// Packets of at most 1 KiB taken at once: what waited for the application.
std::size_t TakeWaiting(TestPeer& peer, MessageId id, std::vector<int>& numbers) {
  std::size_t taken = 0;
  while (InboundPacket* packet = peer->NextPacket()) {
    if (packet->byteCount >= 3 && packet->data[0] == id) {
      numbers.push_back(packet->data[1] | packet->data[2] << 8);
      ++taken;
    }
    peer->FreePacket(packet);
  }
  return taken;
}

TEST(PeerArrivalLimit, AnApplicationThatFallsBehindHoldsBackTheSenderAndLosesNothing) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  constexpr std::uint64_t LIMIT = 64 * 1024;
  server->SetArrivalLimit(LIMIT);
  constexpr int COUNT = 3000;  // 3 MiB in 1 KiB messages
  std::vector<unsigned char> message(1024, 9);
  message[0] = 170;
  for (int i = 0; i < COUNT; ++i) {
    message[1] = static_cast<unsigned char>(i);
    message[2] = static_cast<unsigned char>(i >> 8);
    ASSERT_TRUE(client->SendBytes(message.data(), static_cast<std::int32_t>(message.size()), PRIORITY_HIGH,
                                  RELIABLE_ORDERED, 0, server.address(), false));
  }
  // The server's application takes nothing for a while. Without the limit loopback would
  // deliver everything meanwhile; with it the update thread stops reading after one cycle
  // past the limit (at most a cycle's datagrams), and sleeps instead of spinning.
  const auto cpuBefore = std::clock();
  for (int i = 0; i < 40; ++i) {
    client.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  std::vector<int> numbers;
  const std::size_t waiting = TakeWaiting(server, 170, numbers);
  EXPECT_GT(waiting, 0u);
  EXPECT_LT(waiting * message.size(), LIMIT + 600 * 1500) << waiting << " messages waited";
  EXPECT_LT(cpu, 0.5) << "the paused update thread must sleep";
  // Taking them lets the rest in; nothing is lost or out of order.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (numbers.size() < static_cast<std::size_t>(COUNT) && std::chrono::steady_clock::now() < deadline) {
    client.Drain();
    TakeWaiting(server, 170, numbers);
    server->WaitForPacket(5);
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i & 0xFFFF);
  EXPECT_TRUE(server->IsLinked(client.address(), false));
}

TEST(PeerConnection, ASystemThatRestartsOnItsPortWhileStillConnectedIsRefusedAsAlreadyConnected) {
  TestPeer server;
  std::uint16_t port = 0;
  {
    TestPeer first;
    ASSERT_TRUE(Connect(first, server));
    port = first.port();
    first->Stop(0, 0);  // gone without a goodbye: the server still holds its connection
  }
  TestPeer second(4, 4, 0, port);
  ASSERT_TRUE(second.started()) << "port " << port << " taken again";
  ASSERT_TRUE(second->ConnectTo("127.0.0.1", server.port(), nullptr, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return second.Find(MSG_REFUSED_ALREADY_CONNECTED) >= 0; }, {&second, &server}));
  EXPECT_EQ(second.Find(MSG_CONNECTION_REQUEST_ACCEPTED), -1);
  EXPECT_EQ(second.Find(MSG_CONNECTION_ATTEMPT_FAILED), -1);
  EXPECT_TRUE(server->IsLinked(second.address(), false)) << "the old connection stands until its time-out";
}

}  // namespace
}  // namespace qv::test
