// The peer's pacing setting: the default for new connections, per connection, and a fast
// sender through a rate-limited, delayed, lossy udp-impair relay, whose update thread
// neither spins (processor time well below the time taken) nor stalls (done near the rate).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "peer/PeerTestSupport.h"
#include "support/UdpImpair.h"

namespace qv::test {
namespace {

// Processor time of this process (every thread), in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PeerPacing, DefaultForNewConnectionsAndOnePerConnection) {
  TestPeer client, server;
  EXPECT_EQ(server->PacingOf(UNASSIGNED_SYSTEM_ADDRESS), PACING_WRITTEN);
  server->SetPacing(PACING_FAST);
  ASSERT_TRUE(Connect(client, server));
  const SystemAddress clientAddress = server.received[server.Find(MSG_PEER_JOINED)].sender;
  EXPECT_EQ(server->PacingOf(clientAddress), PACING_FAST);  // taken from the default in the new slot
  EXPECT_EQ(client->PacingOf(server.address()), PACING_WRITTEN);

  server->SetPacing(PACING_WRITTEN, clientAddress);
  EXPECT_EQ(server->PacingOf(clientAddress), PACING_WRITTEN);
  EXPECT_EQ(server->PacingOf(UNASSIGNED_SYSTEM_ADDRESS), PACING_FAST);  // the default stays
  server->SetPacing(PACING_FAST, SystemAddress{LOOPBACK, 1});           // nobody there: nothing changes
  EXPECT_EQ(server->PacingOf(clientAddress), PACING_WRITTEN);

  client->SetPacing(PACING_FAST);  // every connection now, and the default
  EXPECT_EQ(client->PacingOf(server.address()), PACING_FAST);

  // Messages still pass both ways, whatever each side's pacing.
  const unsigned char ping[] = {150, 1};
  ASSERT_TRUE(client->SendBytes(ping, sizeof ping, PRIORITY_HIGH, RELIABLE, 0, server.address(), false));
  ASSERT_TRUE(server->SendBytes(ping, sizeof ping, PRIORITY_HIGH, RELIABLE, 0, clientAddress, false));
  EXPECT_TRUE(WaitUntil([&] { return server.Find(150) >= 0 && client.Find(150) >= 0; }, {&client, &server}));
}

TEST(PeerPacing, FastSenderThroughASlowLossyLinkNeitherSpinsNorStalls) {
  TestPeer client, server;
  client->SetPacing(PACING_FAST);
  constexpr double RATE_BPS = 10e6;
  UdpImpair relay(QV_UDP_IMPAIR_PATH, server.port(),
                  {"--rate-bps", "10000000", "--delay-ms", "10", "--loss", "0.01", "--seed", "4"});
  ASSERT_NE(relay.port(), 0);
  client.received.clear();
  ASSERT_TRUE(client->ConnectTo("127.0.0.1", relay.port(), nullptr, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_CONNECTION_REQUEST_ACCEPTED) >= 0 && server.Find(MSG_PEER_JOINED) >= 0; },
                        {&client, &server}, std::chrono::seconds(15)));
  const SystemAddress to{LOOPBACK, relay.port()};
  EXPECT_EQ(client->PacingOf(to), PACING_FAST);

  std::vector<unsigned char> big(4u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13 + (i >> 9));
  big[0] = 201;
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->SendBytes(big.data(), static_cast<std::int32_t>(big.size()), PRIORITY_LOW, RELIABLE_ORDERED, 0,
                                to, false));
  ASSERT_TRUE(WaitUntil([&] { return server.Find(201) >= 0; }, {&client, &server}, std::chrono::seconds(60)));
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  EXPECT_EQ(server.received[server.Find(201)].bytes, big);
  const double atRate = static_cast<double>(big.size()) * 8 / RATE_BPS;
  // The fast pacing needs a little more than the rate allows; the bound leaves a generous
  // margin for sanitizer builds on a shared machine (3 x + 2 s was once missed by 0.1 s
  // with two other builds running) while a stall of the resend timer would still show.
  EXPECT_LT(took, 4 * atRate + 4) << "took " << took << " s";
  // A thread that spins takes a whole processor for the whole wait.
  EXPECT_LT(cpu, 0.6 * took) << "cpu " << cpu << " s over " << took << " s";

  // An idle fast connection costs nearly nothing.
  const double idleCpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(ProcessCpuSeconds() - idleCpuBefore, 0.2);
}

}  // namespace
}  // namespace qv::test
