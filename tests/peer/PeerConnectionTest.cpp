// Connections between real peers over loopback: the handshake, refusals, closing, losses,
// failed attempts, and strangers' datagrams.
#include <gtest/gtest.h>

#include <random>

#include "peer/PeerTestSupport.h"

namespace qv::test {
namespace {

// Each side gets its own message: the client an acceptance, the server a join notice, and every
// later check compares one side's view with the other's real address. Find gives -1 when a message
// is missing and its result is used directly as an index here, so the assertion on Connect has to
// pass before any of these lines may run.
TEST(PeerConnection, HandshakeDeliversAcceptanceAndJoinedWithAddresses) {
  TestPeer client, server;
  ASSERT_TRUE(client.started() && server.started());
  ASSERT_TRUE(Connect(client, server));

  const Received& accepted = client.received[client.Find(MSG_CONNECTION_REQUEST_ACCEPTED)];
  EXPECT_EQ(accepted.bytes.size(), 15u);
  // The bit count must agree with the byte count: 15 bytes of 8 bits are 120, so no partly filled
  // last byte is reported.
  EXPECT_EQ(accepted.bitCount, 120u);
  EXPECT_EQ(accepted.sender, server.address());
  const Received& joined = server.received[server.Find(MSG_PEER_JOINED)];
  EXPECT_EQ(joined.bytes.size(), 13u);
  EXPECT_EQ(joined.sender, client.address());

  EXPECT_TRUE(client->IsLinked(server.address(), false));
  EXPECT_TRUE(server->IsLinked(client.address(), false));
  // The peer passed in is the one that did the looking: the client asks for the address under
  // which the server sees it, and gets its own.
  EXPECT_EQ(client->ExternalAddressOf(server.address()), client.address());
  EXPECT_EQ(server->ExternalAddressOf(client.address()), server.address());
  EXPECT_EQ(server->InternalAddressOf(client.address()).port, client.port());
  // Address to index and back again must end at the same system.
  EXPECT_EQ(client->AddressAtIndex(client->IndexOfAddress(server.address())), server.address());
  // With no array to fill, the call still reports how many connections there are.
  std::uint16_t count = 0;
  EXPECT_TRUE(server->ListConnections(nullptr, &count));
  EXPECT_EQ(count, 1);
  // The first ping after the handshake gives both sides a round trip.
  EXPECT_TRUE(WaitUntil([&] { return client->BestPingMs(server.address()) != 65535; }, {&client, &server}));
  EXPECT_GE(client->MeanPingMs(server.address()), 0);
}

// These attempts fail through the return value of ConnectTo itself, so there is no message to wait
// for, unlike the refusals that come back from a server.
TEST(PeerConnection, SecondConnectToTheSameSystemIsRefusedLocally) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  EXPECT_FALSE(client->ConnectTo("127.0.0.1", server.port(), nullptr, 0, 0));
  EXPECT_FALSE(client->ConnectTo("127.0.0.1", client.port(), nullptr, 0, 0)) << "no connection to ourselves";
  EXPECT_FALSE(client->ConnectTo(nullptr, server.port(), nullptr, 0, 0));
  EXPECT_FALSE(client->ConnectTo("127.0.0.1", server.port(), nullptr, 0, 1)) << "binding index out of range";
}

// The second argument of Disconnect asks for the other side to be told. The slots get a wait of
// their own, so the test does not assume that a slot is already free when the message shows up.
TEST(PeerConnection, NotifiedDisconnectReachesBothSides) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  client->Disconnect(server.address(), true, 0);
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_DISCONNECTED) >= 0 && server.Find(MSG_DISCONNECTED) >= 0; },
                        {&client, &server}));
  EXPECT_EQ(server.received[server.Find(MSG_DISCONNECTED)].sender, client.address());
  EXPECT_TRUE(WaitUntil([&] { return client->ActiveSlotCount() == 0 && server->ActiveSlotCount() == 0; },
                        {&client, &server}));
}

TEST(PeerConnection, SilentDisconnectFreesTheSlotAtOnce) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  client->Disconnect(server.address(), false, 0);
  // Only the client is polled, since freeing its slot must not depend on anything the server does.
  EXPECT_TRUE(WaitUntil([&] { return client->ActiveSlotCount() == 0; }, {&client}));
  EXPECT_EQ(client.Count(MSG_DISCONNECTED), 0u);
}

TEST(PeerConnection, VanishedSystemIsReportedLostAfterTheTimeout) {
  TestPeer client;
  // Held by pointer so that the server can be destroyed in the middle of the test while the client
  // lives on.
  auto server = std::make_unique<TestPeer>();
  ASSERT_TRUE(Connect(client, *server));
  // A short timeout lets the loss show up well within the six seconds that the wait below allows.
  client->SetLinkTimeout(1000, UNASSIGNED_SYSTEM_ADDRESS);
  // Copied now, because the server object is gone by the time the address is needed.
  const SystemAddress serverAddress = server->address();
  server.reset();  // stops without a word
  // Something must await an acknowledgement for the link to be found dead.
  const unsigned char data[] = {200, 1, 2, 3};
  ASSERT_TRUE(client->SendBytes(data, sizeof data, PRIORITY_HIGH, RELIABLE, 0, serverAddress, false));
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_CONNECTION_LOST) >= 0; }, {&client}, std::chrono::seconds(6)));
  EXPECT_EQ(client.received[client.Find(MSG_CONNECTION_LOST)].sender, serverAddress);
  EXPECT_FALSE(client->IsLinked(serverAddress, false));
}

TEST(PeerConnection, StopWithBlockDurationSaysGoodbyeFirst) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  const auto start = std::chrono::steady_clock::now();
  // The 500 is an upper limit, not a fixed delay. The server is not polled while this call blocks,
  // so its part of the goodbye cannot depend on the test reading its messages.
  client->Stop(500, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "ends once the slot is free";
  EXPECT_FALSE(client->IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return server.Find(MSG_DISCONNECTED) >= 0; }, {&server}));
}

// The expected identifier does double duty: it selects how the server is prepared and is the
// message the client waits for. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct RefusalCase {
  const char* name;
  MessageId expected;
};

class PeerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PeerRefusal, ReachesTheApplicationWithItsIdentifier) {
  const MessageId expected = GetParam().expected;
  TestPeer client(4, 4);
  TestPeer other(4, 4);
  std::unique_ptr<TestPeer> server;
  const char* password = nullptr;
  switch (expected) {
    case MSG_REFUSED_NO_FREE_SLOT:
      // The only slot goes to the other peer, which stays alive to the end of the test, so the
      // client finds none left.
      server = std::make_unique<TestPeer>(1, 1);
      ASSERT_TRUE(Connect(other, *server));
      break;
    case MSG_REFUSED_BAD_PASSWORD:
      server = std::make_unique<TestPeer>();
      (*server)->SetJoinPassword(reinterpret_cast<const unsigned char*>("secret"), 6);
      password = "wrong";
      break;
    case MSG_REFUSED_BANNED:
      // The pattern's last part is a wildcard, so it covers the client's 127.0.0.1. It is set
      // before the client tries to connect.
      server = std::make_unique<TestPeer>();
      (*server)->Ban("127.0.0.*", 0);
      break;
    default:
      // FAIL returns from the test body, so a new case without a setup here stops before the null
      // server pointer is used.
      FAIL();
  }
  // strlen must not see a null pointer. The cases without a password send length 0, and "wrong"
  // sends 5.
  const std::int32_t length = password == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(password));
  ASSERT_TRUE(client->ConnectTo("127.0.0.1", server->port(), reinterpret_cast<const unsigned char*>(password),
                                length, 0));
  ASSERT_TRUE(WaitUntil([&] { return client.Find(expected) >= 0; }, {&client, server.get(), &other}));
  EXPECT_EQ(client.received[client.Find(expected)].sender, server->address());
  EXPECT_EQ(client.Find(MSG_CONNECTION_REQUEST_ACCEPTED), -1);
  // The sender has to be compared too: in the NoFreeSlot case the server rightly holds a join
  // message from the other peer.
  for (const Received& r : server->received)
    EXPECT_FALSE(r.Id() == MSG_PEER_JOINED && r.sender == client.address()) << "the refused system never joined";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerRefusal,
    ::testing::Values(RefusalCase{"NoFreeSlot", MSG_REFUSED_NO_FREE_SLOT},
                      RefusalCase{"BadPassword", MSG_REFUSED_BAD_PASSWORD},
                      RefusalCase{"Banned", MSG_REFUSED_BANNED}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// Four slots are free, yet the incoming limit of 0 gives the same refusal as a full server.
// ConnectTo still succeeds, because the answer arrives later as a message.
TEST(PeerConnection, IncomingLimitZeroRefusesTheJoin) {
  TestPeer client;
  TestPeer server(4, 0);
  ASSERT_TRUE(client->ConnectTo("127.0.0.1", server.port(), nullptr, 0, 0));
  EXPECT_TRUE(WaitUntil([&] { return client.Find(MSG_REFUSED_NO_FREE_SLOT) >= 0; }, {&client, &server}));
}

TEST(PeerConnection, RightPasswordIsAccepted) {
  TestPeer client, server;
  server->SetJoinPassword(reinterpret_cast<const unsigned char*>("secret"), 6);
  EXPECT_TRUE(Connect(client, server, "secret"));
}

TEST(PeerConnection, OpenRequestFromAConnectedSystemIsAnsweredAlreadyConnected) {
  TestPeer client, server;
  // The reply is not delivered as a message, so a plugin that records raw datagrams is the way to
  // see it.
  RawRecorder recorder;
  client->AddPlugin(&recorder);
  ASSERT_TRUE(Connect(client, server));
  // The client's address asks to open a connection again while it is connected.
  const unsigned char request[] = {MSG_OPEN_REQUEST, 0};
  server.peer().InjectDatagram(client.address(), request, sizeof request, 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& datagram : recorder.ReceivedRaw()) {
          if (datagram.bytes == std::vector<unsigned char>{MSG_REFUSED_ALREADY_CONNECTED, 0}) return true;
        }
        return false;
      },
      {&client, &server}));
  EXPECT_EQ(client.Find(MSG_REFUSED_ALREADY_CONNECTED), -1) << "no attempt was pending, so nothing is delivered";
  EXPECT_TRUE(client->IsLinked(server.address(), false));
  // The recorder is declared after the client and so is destroyed before it; it must be detached
  // first or the client would keep a dangling pointer.
  client->RemovePlugin(&recorder);
}

TEST(PeerConnection, AlreadyConnectedRefusalReachesAPendingAttempt) {
  TestPeer server;
  RawSocket stranger;
  TestPeer client;
  ASSERT_TRUE(client->ConnectTo("127.0.0.1", stranger.port(), nullptr, 0, 0));
  std::vector<unsigned char> request;
  // Waiting for the request proves that the attempt is pending before the refusal is sent, and the
  // refusal then comes from the very socket the client is trying to reach.
  ASSERT_TRUE(stranger.Receive(request, 2000));
  EXPECT_EQ(request, (std::vector<unsigned char>{MSG_OPEN_REQUEST, 0}));
  stranger.SendTo(client.port(), {MSG_REFUSED_ALREADY_CONNECTED, 0});
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_REFUSED_ALREADY_CONNECTED) >= 0; }, {&client}));
  // No link came about, so the message carries an address but no slot index.
  EXPECT_EQ(client.received[client.Find(MSG_REFUSED_ALREADY_CONNECTED)].senderIndex, NO_SENDER_INDEX);
}

TEST(PeerConnection, UnreachableTargetFailsAfterEightRequestsHalfASecondApart) {
  TestPeer client;
  RawSocket silent;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->ConnectTo("127.0.0.1", silent.port(), nullptr, 0, 0));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<unsigned char> datagram;
        // Each round takes everything that is waiting. The times are those of the polling, a
        // little after the real arrival, which is why the gaps below get some leeway around 500
        // ms.
        while (silent.Receive(datagram, 0)) {
          EXPECT_EQ(datagram, (std::vector<unsigned char>{MSG_OPEN_REQUEST, 0}));
          arrivals.push_back(std::chrono::steady_clock::now());
        }
        return client.Find(MSG_CONNECTION_ATTEMPT_FAILED) >= 0;
      },
      {&client}, std::chrono::seconds(8)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(arrivals.size(), 8u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count();
    EXPECT_GE(gap, 450);
    EXPECT_LE(gap, 700);
  }
  // Eight requests have seven gaps, so the last one leaves after about 3.5 s, and the failure
  // follows one more half second later, at about 4 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
  EXPECT_LE(elapsed, std::chrono::milliseconds(5500));
  EXPECT_EQ(client.received[client.Find(MSG_CONNECTION_ATTEMPT_FAILED)].sender, silent.address());
}

TEST(PeerConnection, BothSidesConnectingAtOnceEndConnected) {
  TestPeer a, b;
  ASSERT_TRUE(a->ConnectTo("127.0.0.1", b.port(), nullptr, 0, 0));
  ASSERT_TRUE(b->ConnectTo("127.0.0.1", a.port(), nullptr, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return a->IsLinked(b.address(), false) && b->IsLinked(a.address(), false); }, {&a, &b}));
  // And the link carries data both ways.
  const unsigned char hello[] = {150, 7};
  ASSERT_TRUE(a->SendBytes(hello, 2, PRIORITY_HIGH, RELIABLE_ORDERED, 0, b.address(), false));
  ASSERT_TRUE(b->SendBytes(hello, 2, PRIORITY_HIGH, RELIABLE_ORDERED, 0, a.address(), false));
  EXPECT_TRUE(WaitUntil([&] { return a.Find(150) >= 0 && b.Find(150) >= 0; }, {&a, &b}));
  // The two crossing attempts must end up sharing one slot on each side, not leave a second one
  // behind.
  EXPECT_EQ(a->ActiveSlotCount(), 1);
  EXPECT_EQ(b->ActiveSlotCount(), 1);
}

TEST(PeerConnection, EmptyAndRandomDatagramsFromStrangersLeaveTheLinkWorking) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  // Another host (bans go by address, and junk over 512 bytes earns one).
  RawSocket stranger(0x0200007Fu);
  stranger.SendTo(server.port(), {});  // an empty datagram
  // A fixed seed gives the same junk on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 1 to 600, so some of the datagrams pass the 512 bytes that earn a ban.
    std::vector<unsigned char> junk(1 + random() % 600);
    for (auto& byte : junk) byte = static_cast<unsigned char>(random());
    stranger.SendTo(server.port(), junk);
  }
  // Junk that claims to come from the connected client goes through the same dispatcher.
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 3 to 202, which stays below the size that would get the client's own
    // address banned.
    std::vector<unsigned char> junk(3 + random() % 200);
    for (auto& byte : junk) byte = static_cast<unsigned char>(random());
    server.peer().InjectDatagram(client.address(), junk.data(), static_cast<std::uint32_t>(junk.size()), 0);
  }
  stranger.SendTo(server.port(), {});
  EXPECT_TRUE(server->IsRunning());
  const unsigned char ping[] = {201, 1, 2};
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(client->SendBytes(ping, sizeof ping, PRIORITY_HIGH, RELIABLE_ORDERED, 0, server.address(), false));
  // The link has survived only if all twenty messages, recognised by their first byte 201, still
  // get through.
  EXPECT_TRUE(WaitUntil([&] { return server.Count(201) == 20; }, {&client, &server}));
  EXPECT_TRUE(server->IsLinked(client.address(), false));
}

// The raw link plays a client that opens a connection but never asks to join. The slot is taken as
// soon as the open request is answered, before any join, so such a system has to be thrown out to
// free it again.
TEST(PeerConnection, UnverifiedSlotSendingAnythingButAJoinIsClosedAndBanned) {
  TestPeer server;
  RawLink stranger(server.port());
  stranger.socket().SendTo(server.port(), {MSG_OPEN_REQUEST, 0});
  std::vector<unsigned char> reply;
  ASSERT_TRUE(stranger.socket().Receive(reply, 2000));
  EXPECT_EQ(reply, (std::vector<unsigned char>{MSG_OPEN_REPLY, 0}));
  EXPECT_EQ(server->ActiveSlotCount(), 1);
  // A lost reply is answered again; the slot stays as it was.
  stranger.socket().SendTo(server.port(), {MSG_OPEN_REQUEST, 0});
  ASSERT_TRUE(stranger.socket().Receive(reply, 2000));
  EXPECT_EQ(reply, (std::vector<unsigned char>{MSG_OPEN_REPLY, 0}));
  // Still one: the repeated request came from the same address and must not take a second slot.
  EXPECT_EQ(server->ActiveSlotCount(), 1);

  stranger.Send({200, 1, 2, 3});  // application data instead of a join request
  stranger.Pump(300);
  EXPECT_TRUE(WaitUntil([&] { return server->ActiveSlotCount() == 0; }, {&server}));
  EXPECT_TRUE(server->IsBannedAddress("127.0.0.1"));
  // The data must not reach the application, since its sender had not joined.
  EXPECT_EQ(server.Find(200), -1);
  server->ClearBans();
}

// The requester repeats its join request while the acceptance seems lost. Each repeat
// must not queue another acceptance: the copies would pile into every resent datagram,
// and through a lossy link the reflection guard then held back every one of them.
TEST(PeerConnection, RepeatedJoinWhileTheAcceptanceIsUnacknowledgedQueuesNoSecondOne) {
  TestPeer server;
  RawLink stranger(server.port());
  stranger.socket().SendTo(server.port(), {MSG_OPEN_REQUEST, 0});
  std::vector<unsigned char> reply;
  ASSERT_TRUE(stranger.socket().Receive(reply, 2000));
  ASSERT_EQ(reply, (std::vector<unsigned char>{MSG_OPEN_REPLY, 0}));
  for (int i = 0; i < 3; ++i) {
    stranger.Send({MSG_JOIN_REQUEST});
    stranger.PumpDeaf(300);
  }
  EXPECT_GT(stranger.datagramsIgnored, 0u) << "the acceptance went out and was ignored";
  for (int i = 0; i < 100 && stranger.Find(MSG_CONNECTION_REQUEST_ACCEPTED) < 0; ++i) stranger.Pump(20);
  stranger.Pump(1500);  // room for any further copy to arrive
  int acceptances = 0;
  for (const auto& message : stranger.messages) acceptances += message[0] == MSG_CONNECTION_REQUEST_ACCEPTED;
  EXPECT_EQ(acceptances, 1);
}

}  // namespace
}  // namespace qv::test
