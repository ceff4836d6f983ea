// Secured connections between real peers over loopback: sealed traffic on the wire, pinned
// server keys, security exceptions, cookies and bad answers played by hand, the reflection
// guard around the offer, and the exchange through lost datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "peer/SecureTestSupport.h"
#include "platform/Random.h"
#include "support/UdpImpair.h"

namespace qv::test {
namespace {

// Message puts this 32-byte marker into what the tests send, and HoldsPlaintext looks for it in
// the datagrams a relay recorded. At this length sealed bytes will not contain it by chance, so a
// hit means application data went out in the clear.
const std::string PLAINTEXT = "PLAINTEXT-NEVER-ON-THE-WIRE-0123";  // in every application message

// With all four pointers null the caller supplies no key material, yet the connections made
// afterwards are expected to be sealed. It is handed to Restart as the set-up step because a
// running peer ignores SetUpSecurity.
void GenerateKeys(NetPeer& peer) { peer.SetUpSecurity(nullptr, nullptr, nullptr, nullptr); }

// Connects client to whatever listens at port and waits until client and server both see
// the connection; true on success.
bool ConnectVia(TestPeer& client, TestPeer& server, std::uint16_t port,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // A refused ConnectTo returns at once instead of waiting out the limit. The wait is met by
  // messages already collected, so a test that reuses a peer must clear its received list first,
  // or an earlier join counts as the new one.
  if (!client->ConnectTo("127.0.0.1", port, nullptr, 0, 0)) return false;
  return WaitUntil([&] { return client.Find(MSG_CONNECTION_REQUEST_ACCEPTED) >= 0 && server.Find(MSG_PEER_JOINED) >= 0; },
                   {&client, &server}, limit);
}

// The marker is found at any offset, so headers in front of it do not matter. A datagram shorter
// than the marker cannot match.
bool HoldsPlaintext(const std::vector<unsigned char>& datagram) {
  return std::search(datagram.begin(), datagram.end(), PLAINTEXT.begin(), PLAINTEXT.end()) != datagram.end();
}

// The number follows the id low byte first: 300 becomes 44, 1. With the marker that makes 35
// bytes, and numbers from 0 to 65535 survive the round trip through Numbers.
std::vector<unsigned char> Message(unsigned char id, int number) {
  std::vector<unsigned char> message{id, static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8)};
  message.insert(message.end(), PLAINTEXT.begin(), PLAINTEXT.end());
  return message;
}

// The inverse of Message: bytes 44, 1 give 44 + 256 = 300. The results keep the order of arrival,
// which the ordering checks rely on. Bytes 1 and 2 are read without a length check, so every
// message with this id must be at least 3 bytes long.
std::vector<int> Numbers(const TestPeer& peer, MessageId id) {
  std::vector<int> numbers;
  for (const Received& r : peer.received) {
    if (r.Id() == id) numbers.push_back(r.bytes[1] | r.bytes[2] << 8);
  }
  return numbers;
}

// ---- sealed traffic ----

TEST(PeerSecurity, GeneratedKeysSealEveryDatagramAfterTheAcceptance) {
  TestPeer client, server;
  ASSERT_TRUE(Restart(server, GenerateKeys));
  ASSERT_TRUE(Restart(client, GenerateKeys));
  // Built after the restart, so that it forwards to the port the server has then. The client
  // connects to the relay and never learns the server's own port.
  RecordingRelay relay(server.port());
  ASSERT_TRUE(ConnectVia(client, server, relay.port()));
  // Both sides switched before they reported the connection; what either sent before that
  // has reached the relay well within this pause.
  WaitUntil([] { return false; }, {&client, &server}, std::chrono::milliseconds(200));
  // This count splits the recording in two. Datagrams below this index belong to the handshake and
  // may be unsealed; every datagram from it on must have the size of a sealed one.
  const std::size_t handshakeDatagrams = relay.Count();

  constexpr int COUNT = 50;
  const SystemAddress peerOfClient = relay.address();  // both sides see the relay
  const SystemAddress peerOfServer = server.received[server.Find(MSG_PEER_JOINED)].sender;
  for (int i = 0; i < COUNT; ++i) {
    for (DeliveryKind kind : {UNRELIABLE, UNRELIABLE_SEQUENCED, RELIABLE, RELIABLE_ORDERED, RELIABLE_SEQUENCED}) {
      // The id carries both direction and delivery kind, 100 + kind going up and 110 + kind coming
      // down, so the results can be checked for each kind separately. The kind also serves as the
      // channel, which keeps the ordering of one kind from affecting another.
      const std::vector<unsigned char> up = Message(static_cast<unsigned char>(100 + kind), i);
      const std::vector<unsigned char> down = Message(static_cast<unsigned char>(110 + kind), i);
      ASSERT_TRUE(client->SendBytes(up.data(), static_cast<std::int32_t>(up.size()), PRIORITY_MEDIUM, kind, kind,
                                    peerOfClient, false));
      ASSERT_TRUE(server->SendBytes(down.data(), static_cast<std::int32_t>(down.size()), PRIORITY_MEDIUM, kind, kind,
                                    peerOfServer, false));
    }
  }
  // A split message each way: its fragments are cut for sealed datagrams.
  std::vector<unsigned char> big;
  while (big.size() < 200000) big.insert(big.end(), PLAINTEXT.begin(), PLAINTEXT.end());
  // The buffer is 6250 copies of the marker, exactly 200000 bytes, so any fragment sent unsealed
  // would show it. Only byte 0 is overwritten, as the message id: 120 going up and 121 coming
  // down.
  big[0] = 120;
  ASSERT_TRUE(client->SendBytes(big.data(), static_cast<std::int32_t>(big.size()), PRIORITY_LOW, RELIABLE_ORDERED, 9,
                                peerOfClient, false));
  big[0] = 121;
  ASSERT_TRUE(server->SendBytes(big.data(), static_cast<std::int32_t>(big.size()), PRIORITY_LOW, RELIABLE_ORDERED, 9,
                                peerOfServer, false));
  // Only the reliable kinds and the two split messages are waited for, since the unreliable kinds
  // promise no full count. The short pause afterwards lets stragglers of those arrive before they
  // are checked.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Numbers(server, 100 + RELIABLE).size() == COUNT && Numbers(server, 100 + RELIABLE_ORDERED).size() == COUNT &&
               Numbers(client, 110 + RELIABLE).size() == COUNT && Numbers(client, 110 + RELIABLE_ORDERED).size() == COUNT &&
               server.Find(120) >= 0 && client.Find(121) >= 0;
      },
      {&client, &server}, std::chrono::seconds(30)));
  WaitUntil([] { return false; }, {&client, &server}, std::chrono::milliseconds(200));

  std::vector<int> all(COUNT);
  for (int i = 0; i < COUNT; ++i) all[i] = i;
  for (const auto& [peer, base] : {std::pair<TestPeer*, int>{&server, 100}, {&client, 110}}) {
    EXPECT_EQ(Numbers(*peer, static_cast<MessageId>(base + RELIABLE_ORDERED)), all) << base;
    // Reliable delivery without ordering promises each message once but in no particular order, so
    // the numbers are sorted before they are compared. A lost or repeated message still shows as a
    // difference from 0 to 49.
    std::vector<int> reliable = Numbers(*peer, static_cast<MessageId>(base + RELIABLE));
    std::sort(reliable.begin(), reliable.end());
    EXPECT_EQ(reliable, all) << base;
    EXPECT_FALSE(Numbers(*peer, static_cast<MessageId>(base + UNRELIABLE)).empty()) << base;
    // Sequenced kinds may skip numbers but must not go back: 0, 3, 49 passes and 0, 3, 2 does not.
    // Nothing newer can overtake the last message, so 49 has to be the final one.
    for (DeliveryKind kind : {UNRELIABLE_SEQUENCED, RELIABLE_SEQUENCED}) {
      const std::vector<int> sequenced = Numbers(*peer, static_cast<MessageId>(base + kind));
      ASSERT_FALSE(sequenced.empty()) << base + kind;
      EXPECT_TRUE(std::is_sorted(sequenced.begin(), sequenced.end())) << base + kind;
      EXPECT_EQ(sequenced.back(), COUNT - 1) << base + kind;
    }
  }
  EXPECT_EQ(server.received[server.Find(120)].bytes.size(), big.size());
  EXPECT_EQ(client.received[client.Find(121)].bytes.size(), big.size());

  const std::vector<RecordingRelay::Datagram> wire = relay.Datagrams();
  // Makes sure there is a good amount of traffic after the handshake; otherwise the size check
  // below could pass with hardly anything to look at.
  ASSERT_GT(wire.size(), handshakeDatagrams + 100);
  std::size_t unsealedInHandshake = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const RecordingRelay::Datagram& d = wire[i];
    EXPECT_FALSE(HoldsPlaintext(d.bytes)) << "datagram " << i;
    if (i < handshakeDatagrams) {
      // A size that is no multiple of the block size proves a datagram unsealed, but an unsealed
      // one may also happen to be a multiple. So the handshake is only asked for at least one odd
      // size, not for odd sizes throughout.
      unsealedInHandshake += d.bytes.size() % DATA_BLOCK_SIZE != 0 ? 1 : 0;
    } else {
      EXPECT_EQ(d.bytes.size() % DATA_BLOCK_SIZE, 0u) << "datagram " << i << (d.direction == RecordingRelay::UP ? " up" : " down");
    }
  }
  EXPECT_GT(unsealedInHandshake, 0u) << "the handshake itself went unsealed";
  // Each side counts the overhead of its own link, so both are asked: a connection sealed in one
  // direction only would fail one of the two.
  EXPECT_GT(client->LinkStatistics(peerOfClient)->encryptionOverheadBits, 0u);
  EXPECT_GT(server->LinkStatistics(peerOfServer)->encryptionOverheadBits, 0u);
}

// ---- pinned server keys ----

TEST(PeerSecurity, PinnedKeyMustBeTheServersToTheLastByte) {
  const RsaKeyPair& pair = TestKeyPair();
  struct Case {
    const char* name;
    bool securedServer;
    int changedModulusByte;  // -1: none
    std::uint32_t exponentChange;
    bool connects;
  };
  const Case cases[] = {
      {"the server's own key", true, -1, 0, true},
      {"modulus byte 0 changed", true, 0, 0, false},
      {"modulus byte 17 changed", true, 17, 0, false},
      {"modulus byte 31 changed", true, 31, 0, false},
      {"exponent changed", true, -1, 2, false},
      {"a server that skips the exchange", false, -1, 0, false},
  };
  for (const Case& c : cases) {
    TestPeer client, server;
    if (c.securedServer) {
      ASSERT_TRUE(Restart(server, [](NetPeer& p) { UseFactors(p); })) << c.name;
    }
    BigInt256 modulus = pair.Modulus();
    // Flips one bit in the chosen byte, counting from the low end of each 32-bit word. Byte 17
    // lies in word 17 / 4 = 4 at shift 8 * 1, so the mask is 0x1000; byte 31 lies in word 7 with
    // mask 0x10000000. Bytes 0 and 31 are the two ends of the modulus, so a comparison that stops
    // early is caught.
    if (c.changedModulusByte >= 0) modulus.word[c.changedModulusByte / 4] ^= 0x10u << (8 * (c.changedModulusByte % 4));
    // Adding 2 keeps the exponent odd, as an RSA exponent has to be, so it is wrong only in not
    // being the server's.
    const std::uint32_t exponent = pair.PublicExponent() + c.exponentChange;
    ASSERT_TRUE(Restart(client, [&](NetPeer& p) { Pin(p, exponent, modulus); })) << c.name;

    ASSERT_TRUE(client->ConnectTo("127.0.0.1", server.port(), nullptr, 0, 0));
    // Either outcome ends the wait, so a wrong one fails at the checks below with the case's name
    // instead of running into the time limit.
    const bool decided = WaitUntil(
        [&] { return client.Find(MSG_CONNECTION_REQUEST_ACCEPTED) >= 0 || client.Find(MSG_SERVER_KEY_MISMATCH) >= 0; },
        {&client, &server});
    ASSERT_TRUE(decided) << c.name;
    if (c.connects) {
      EXPECT_TRUE(WaitUntil([&] { return server.Find(MSG_PEER_JOINED) >= 0; }, {&client, &server})) << c.name;
      EXPECT_EQ(client.Find(MSG_SERVER_KEY_MISMATCH), -1) << c.name;
      continue;
    }
    const Received& mismatch = client.received[client.Find(MSG_SERVER_KEY_MISMATCH)];
    // The notice is the bare id, 8 bits, reported under the server's address and index 0. The
    // application can tell from it which connection attempt failed.
    EXPECT_EQ(mismatch.bytes.size(), 1u) << c.name;
    EXPECT_EQ(mismatch.bitCount, 8u) << c.name;
    EXPECT_EQ(mismatch.sender, server.address()) << c.name;
    EXPECT_EQ(mismatch.senderIndex, 0) << c.name;
    // And no connection comes of it, on either side.
    WaitUntil([] { return false; }, {&client, &server}, std::chrono::milliseconds(1200));
    // The 1.2 s pause above gives a late acceptance or a repeated notice time to arrive, which
    // gives these absence checks their meaning.
    EXPECT_EQ(client.Find(MSG_CONNECTION_REQUEST_ACCEPTED), -1) << c.name;
    EXPECT_EQ(client.Count(MSG_SERVER_KEY_MISMATCH), 1u) << c.name;
    EXPECT_EQ(server.Find(MSG_PEER_JOINED), -1) << c.name;
    EXPECT_FALSE(client->IsLinked(server.address(), true)) << c.name << ": the slot closed";
    EXPECT_FALSE(server->IsLinked(client.address(), false)) << c.name;
  }
}

// ---- security exceptions ----

TEST(PeerSecurity, ExceptionByPatternSkipsTheExchange) {
  struct Case {
    const char* pattern;
    bool sealed;
  };
  const Case cases[] = {{"127.0.*", false}, {"127.0.0.1", false}, {"127.0.0.2", true}, {"127.1.*", true}};
  for (const Case& c : cases) {
    TestPeer client, server;
    // Only the server is set up. The client has no security settings of its own and still seals
    // its half when the server asks for the exchange.
    ASSERT_TRUE(Restart(server, GenerateKeys));
    server->AddSecurityException(c.pattern);
    ASSERT_TRUE(Connect(client, server)) << c.pattern;
    const std::vector<unsigned char> hello = Message(130, 1);
    ASSERT_TRUE(server->SendBytes(hello.data(), static_cast<std::int32_t>(hello.size()), PRIORITY_HIGH, RELIABLE, 0,
                                  client.address(), false));
    ASSERT_TRUE(WaitUntil([&] { return client.Find(130) >= 0; }, {&client, &server})) << c.pattern;
    // Compared with the expectation both ways: an exempted link must show no overhead at all, and
    // any other must show some, on both ends.
    EXPECT_EQ(server->LinkStatistics(client.address())->encryptionOverheadBits > 0, c.sealed) << c.pattern;
    EXPECT_EQ(client->LinkStatistics(server.address())->encryptionOverheadBits > 0, c.sealed) << c.pattern;
  }
}

// ---- the exchange by hand ----

TEST(PeerSecurity, AnswerWithThePreviousSecretsCookieIsTakenFromTwoRenewalsAgoIsNot) {
  TestPeer server;
  ASSERT_TRUE(Restart(server, [](NetPeer& p) { UseFactors(p); }));
  // The cookie is made under the current secret, which then moves back one place per renewal.
  // After 0 renewals it is still current, after 1 it is the previous one and still taken, after 2
  // it is gone. Each round uses a new RawLink, because the refused one keeps its slot.
  for (int renewals : {0, 1, 2}) {
    RawLink stranger(server.port());
    std::vector<unsigned char> offer;
    ASSERT_TRUE(JoinAndTakeOffer(stranger, offer)) << renewals;
    for (int i = 0; i < renewals; ++i) server->RenewCookieSecret();
    unsigned char random[SECURE_RANDOM_BYTES];
    ASSERT_TRUE(SecureRandomBytes(random, sizeof random));
    unsigned char answer[SECURE_ANSWER_BYTES];
    unsigned char key[LINK_KEY_BYTES];
    ASSERT_TRUE(AnswerSecureOffer(offer.data(), random, answer, key));
    stranger.Send(std::vector<unsigned char>(answer, answer + SECURE_ANSWER_BYTES));
    const bool accepted = AwaitAcceptance(stranger, 800);
    EXPECT_EQ(accepted, renewals < 2) << renewals << " renewals";
    if (!accepted) {
      // A refused answer gets no reply and no change of state: the slot stays where it was before
      // the answer came.
      EXPECT_EQ(server->ModeOf(stranger.address()), MODE_AWAITING_ANSWER) << "left to time out";
      continue;
    }
    // The acceptance alone does not complete the join. The slot stays in this mode until a
    // confirmation sealed with the link key arrives.
    EXPECT_EQ(server->ModeOf(stranger.address()), MODE_AWAITING_ENCRYPTION);
    // The confirmation, sealed with the key this side derived: the server opens it only if
    // it derived the same key, and its own ping back is sealed with it too.
    stranger.SetLinkKey(key);
    // Taken after the key is set and before the confirmation goes out, so the size check at the
    // end covers only datagrams that should be sealed.
    const std::size_t before = stranger.datagrams.size();
    std::vector<unsigned char> joined{MSG_PEER_JOINED};
    joined.resize(PEER_JOINED_BYTES, 0);
    stranger.Send(joined);
    bool joinedSeen = false;
    // At most 100 rounds of 20 ms, about 2 s, ending as soon as both signs are seen. The sender is
    // compared because the server is shared by all three rounds and may still hold the join of an
    // earlier stranger.
    for (int i = 0; i < 100 && !(joinedSeen && stranger.Find(MSG_LINK_PING) >= 0); ++i) {
      stranger.Pump(20);
      server.Drain();
      for (const Received& r : server.received) joinedSeen |= r.Id() == MSG_PEER_JOINED && r.sender == stranger.address();
    }
    EXPECT_TRUE(joinedSeen) << renewals;
    EXPECT_GE(stranger.Find(MSG_LINK_PING), 0) << "the server's ping, opened with our key";
    EXPECT_EQ(server->ModeOf(stranger.address()), MODE_CONNECTED);
    for (std::size_t i = before; i < stranger.datagrams.size(); ++i)
      EXPECT_EQ(stranger.datagrams[i].size() % DATA_BLOCK_SIZE, 0u) << "datagram " << i;
  }
}

// After a good answer, only a sealed confirmation completes the join: an unsealed one would
// leave the accepting side's half of the link unsealed.
TEST(PeerSecurity, UnsealedConfirmationDoesNotCompleteASecuredJoin) {
  TestPeer server;
  ASSERT_TRUE(Restart(server, [](NetPeer& p) { UseFactors(p); }));
  RawLink stranger(server.port());
  std::vector<unsigned char> offer;
  ASSERT_TRUE(JoinAndTakeOffer(stranger, offer));
  // The bytes not listed are zero. Fixed input is enough here, since the test depends on how the
  // confirmation is sent and not on which key comes out.
  unsigned char random[SECURE_RANDOM_BYTES] = {9, 8, 7};
  unsigned char answer[SECURE_ANSWER_BYTES];
  unsigned char key[LINK_KEY_BYTES];
  ASSERT_TRUE(AnswerSecureOffer(offer.data(), random, answer, key));
  stranger.Send(std::vector<unsigned char>(answer, answer + SECURE_ANSWER_BYTES));
  ASSERT_TRUE(AwaitAcceptance(stranger, 800));
  std::vector<unsigned char> joined{MSG_PEER_JOINED};
  joined.resize(PEER_JOINED_BYTES, 0);
  stranger.Send(joined);  // without the link key
  stranger.Pump(300);
  server.Drain();
  EXPECT_EQ(server.Find(MSG_PEER_JOINED), -1);
  // The slot is neither advanced nor dropped by the unsealed confirmation, and the link does not
  // count as established.
  EXPECT_EQ(server->ModeOf(stranger.address()), MODE_AWAITING_ENCRYPTION);
  EXPECT_FALSE(server->IsLinked(stranger.address(), false));
}

TEST(PeerSecurity, BadAnswersLeaveTheSlotToTimeOutAndThePeerWorking) {
  // The four strangers keep their slots while a regular client joins, so the server needs room for
  // at least five at once.
  TestPeer server(8, 8);
  ASSERT_TRUE(Restart(server, [](NetPeer& p) { UseFactors(p); }, 8));
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> spoil;
  };
  // Each entry spoils one thing in an otherwise correct answer. Byte 0 is the message id and the
  // cookie starts at byte 1, so changing a[5] damages the cookie alone.
  const std::vector<Case> cases = {
      {"bad cookie", [](std::vector<unsigned char>& a) { a[5] ^= 0x20; }},
      {"one byte short", [](std::vector<unsigned char>& a) { a.pop_back(); }},
      {"one byte long", [](std::vector<unsigned char>& a) { a.push_back(0); }},
      {"garbage ciphertext",
       [](std::vector<unsigned char>& a) {
         // The id and the cookie stay intact, so the answer passes the cookie check and has to be
         // refused for its ciphertext.
         for (std::size_t i = 1 + SECURE_COOKIE_BYTES; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 59 + 3);
       }},
  };
  // The links are kept until the end of the test because their addresses are needed again after
  // the time-out.
  std::vector<std::unique_ptr<RawLink>> strangers;
  for (const Case& c : cases) {
    strangers.push_back(std::make_unique<RawLink>(server.port()));
    RawLink& stranger = *strangers.back();
    std::vector<unsigned char> offer;
    ASSERT_TRUE(JoinAndTakeOffer(stranger, offer)) << c.name;
    unsigned char random[SECURE_RANDOM_BYTES] = {1, 2, 3};
    std::vector<unsigned char> answer(SECURE_ANSWER_BYTES);
    unsigned char key[LINK_KEY_BYTES];
    ASSERT_TRUE(AnswerSecureOffer(offer.data(), random, answer.data(), key));
    c.spoil(answer);
    stranger.Send(answer);
  }
  // Runs only after every bad answer has been sent, so all four slots are pending together and
  // none of the refusals may disturb another.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(AwaitAcceptance(*strangers[i], 300)) << cases[i].name;
    EXPECT_EQ(server->ModeOf(strangers[i]->address()), MODE_AWAITING_ANSWER) << cases[i].name;
  }

  // Meanwhile the peer serves others as before.
  TestPeer client;
  ASSERT_TRUE(Connect(client, server));
  const std::vector<unsigned char> hello = Message(140, 1);
  ASSERT_TRUE(client->SendBytes(hello.data(), static_cast<std::int32_t>(hello.size()), PRIORITY_HIGH, RELIABLE, 0,
                                server.address(), false));
  ASSERT_TRUE(WaitUntil([&] { return server.Find(140) >= 0; }, {&client, &server}));

  // The handshake's time-out frees the strangers' slots, and nobody hears of them.
  ASSERT_TRUE(WaitUntil([&] { return server->ActiveSlotCount() == 1; }, {&client, &server},
                        std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS + 4000)));
  // The server's received list covers the whole test, so a join, a loss or any other message about
  // a stranger would show up here.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(server->IsLinked(strangers[i]->address(), true)) << cases[i].name;
    for (const Received& r : server.received) EXPECT_NE(r.sender, strangers[i]->address()) << cases[i].name;
  }
  EXPECT_TRUE(server->IsLinked(client.address(), false));
  const std::vector<unsigned char> again = Message(141, 2);
  ASSERT_TRUE(server->SendBytes(again.data(), static_cast<std::int32_t>(again.size()), PRIORITY_HIGH, RELIABLE, 0,
                                client.address(), false));
  EXPECT_TRUE(WaitUntil([&] { return client.Find(141) >= 0; }, {&client, &server}));
}

// A spoofed requester sends an open request and a join request and nothing more: the offer
// goes out at once, and everything sent back stays within three times what the requester
// sent, counted on the wire (with the IP and UDP headers of every datagram).
TEST(PeerSecurity, OfferGoesOutAtOnceWithinThreeTimesWhatTheRequesterSentOnTheWire) {
  constexpr std::uint64_t HEADERS = IP_UDP_HEADER_BYTES;
  TestPeer server;
  ASSERT_TRUE(Restart(server, [](NetPeer& p) { UseFactors(p); }));
  RawSocket stranger;
  std::uint64_t in = 0;
  stranger.SendTo(server.port(), {MSG_OPEN_REQUEST, 0});
  in += 2 + HEADERS;
  std::vector<unsigned char> reply;
  ASSERT_TRUE(stranger.Receive(reply, 2000));
  std::uint64_t out = reply.size() + HEADERS;
  // The join request, made by a layer of our own that never hears back.
  ReliabilityLayer layer(MonotonicMicroseconds());
  CaptureSink sink;
  unsigned char join[] = {MSG_JOIN_REQUEST};
  layer.Send(join, 8, PRIORITY_HIGH, RELIABLE, 0, true, MAX_MTU, MonotonicMicroseconds());
  layer.Update(sink, server.address(), MAX_MTU, MonotonicMicroseconds() + 1000, 0, nullptr);
  // Exactly one datagram must come out, since only that one is sent and added to the requester's
  // total.
  ASSERT_EQ(sink.datagrams.size(), 1u);
  stranger.SendTo(server.port(), sink.datagrams[0]);
  in += sink.datagrams[0].size() + HEADERS;

  bool offerSeen = false;
  // Collects for 2.5 s rather than stopping at the offer, so that anything the server sends again
  // in that time counts towards its total too.
  for (const auto& answer : stranger.ReceiveAll(2500)) {
    out += answer.size() + HEADERS;
    offerSeen |= CarriesMessage(answer, MSG_SECURE_OFFER);
  }
  EXPECT_TRUE(offerSeen) << "the offer went out without the requester sending more";
  EXPECT_LE(out, 3 * in) << out << " bytes on the wire for " << in;
}

// The accepting side played by hand: the requester answers the first well-formed offer and
// only that one, so a second offer (say, one crossing our answer) cannot change the key it
// holds from the one the acceptor takes.
TEST(PeerSecurity, RequesterAnswersOnlyTheFirstWellFormedOffer) {
  TestPeer client;
  RawLink acceptor(client.port());
  ASSERT_TRUE(client->ConnectTo("127.0.0.1", acceptor.socket().port(), nullptr, 0, 0));
  std::vector<unsigned char> request;
  ASSERT_TRUE(acceptor.socket().Receive(request, 2000));
  ASSERT_EQ(request, (std::vector<unsigned char>{MSG_OPEN_REQUEST, 0}));
  acceptor.socket().SendTo(client.port(), {MSG_OPEN_REPLY, 0});
  for (int i = 0; i < 100 && acceptor.Find(MSG_JOIN_REQUEST) < 0; ++i) acceptor.Pump(20);
  ASSERT_GE(acceptor.Find(MSG_JOIN_REQUEST), 0);

  // The test plays the server, so it keeps its own cookie secret. Renew has to come before Make,
  // and the same object later opens the client's answer.
  HandshakeCookies cookies;
  ASSERT_TRUE(cookies.Renew(0));
  unsigned char cookie[SECURE_COOKIE_BYTES];
  ASSERT_TRUE(cookies.Make(acceptor.address(), cookie));
  std::vector<unsigned char> offer(SECURE_OFFER_BYTES);
  WriteSecureOffer(cookie, TestKeyPair(), offer.data());
  std::vector<unsigned char> shortOffer(offer.begin(), offer.end() - 1);
  std::vector<unsigned char> otherOffer = offer;
  // Byte 1 is the first byte of the cookie. The length and key stay right, so this offer is as
  // well formed as the first and is ignored only for coming second.
  otherOffer[1] ^= 0xFF;  // another cookie

  auto answers = [&] {
    std::vector<std::vector<unsigned char>> found;
    for (const auto& m : acceptor.messages) {
      if (!m.empty() && m[0] == MSG_SECURE_ANSWER) found.push_back(m);
    }
    return found;
  };
  // The short offer goes first to show that a malformed one does not use up the single answer. The
  // pause after each step gives a wrong answer time to arrive before the next offer is sent.
  acceptor.Send(shortOffer);
  acceptor.Pump(300);
  EXPECT_TRUE(answers().empty()) << "a 56-byte offer is no offer";
  acceptor.Send(offer);
  acceptor.Pump(300);
  acceptor.Send(otherOffer);
  acceptor.Pump(300);
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), SECURE_ANSWER_BYTES);
  EXPECT_TRUE(std::equal(cookie, cookie + SECURE_COOKIE_BYTES, got[0].begin() + 1)) << "the first offer's cookie";
  unsigned char key[LINK_KEY_BYTES];
  // The cookie was made for the acceptor's address, so the same address has to be given here.
  // Success shows that the client encrypted to the offered key and echoed a valid cookie.
  EXPECT_EQ(OpenSecureAnswer(got[0].data(), SECURE_ANSWER_BYTES, acceptor.address(), cookies, TestKeyPair(), key),
            AnswerRefusal::NONE);
  // No acceptance was ever sent, so the client must still be waiting for one.
  EXPECT_EQ(client->ModeOf(SystemAddress{LOOPBACK, acceptor.socket().port()}), MODE_REQUESTED);
}

// ---- set-up ----

TEST(PeerSecurity, SetUpSecurityWithHalfAKeyIsAProgrammingFault) {
  const std::uint32_t e = 65537;
  const std::uint32_t words[8] = {1};
  // The three calls give an exponent without a modulus, a modulus without an exponent, and one
  // factor without the other. EXPECT_DEATH runs each in a child process, so the failed assertion
  // does not end the test program.
  EXPECT_DEATH(NetPeer().SetUpSecurity(&e, nullptr, nullptr, nullptr), "Assertion \"0\" failed");
  EXPECT_DEATH(NetPeer().SetUpSecurity(nullptr, words, nullptr, nullptr), "Assertion \"0\" failed");
  EXPECT_DEATH(NetPeer().SetUpSecurity(nullptr, nullptr, words, nullptr), "Assertion \"0\" failed");
}

TEST(PeerSecurity, SecurityChangesOnlyWhileStopped) {
  TestPeer client, server;
  server->SetUpSecurity(nullptr, nullptr, nullptr, nullptr);  // running: nothing happens
  ASSERT_TRUE(Connect(client, server));
  EXPECT_EQ(server->LinkStatistics(client.address())->encryptionOverheadBits, 0u);

  // Dropped while stopped, the next links are plain again.
  TestPeer plainClient;
  // DropSecurity has to undo the set-up made just before it. Both run while the peer is stopped,
  // when such changes take effect.
  ASSERT_TRUE(Restart(server, [](NetPeer& p) {
    p.SetUpSecurity(nullptr, nullptr, nullptr, nullptr);
    p.DropSecurity();
  }));
  ASSERT_TRUE(Connect(plainClient, server));
  const std::vector<unsigned char> hello = Message(150, 1);
  ASSERT_TRUE(server->SendBytes(hello.data(), static_cast<std::int32_t>(hello.size()), PRIORITY_HIGH, RELIABLE, 0,
                                plainClient.address(), false));
  ASSERT_TRUE(WaitUntil([&] { return plainClient.Find(150) >= 0; }, {&plainClient, &server}));
  EXPECT_EQ(server->LinkStatistics(plainClient.address())->encryptionOverheadBits, 0u);
}

// Security on without a private key to offer: joins that need the exchange are never taken
// (and never taken unsecured).
TEST(PeerSecurity, WithoutAPrivateKeyNoJoinIsTaken) {
  const RsaKeyPair& pair = TestKeyPair();
  struct Case {
    const char* name;
    std::function<void(NetPeer&)> setUp;
  };
  const Case cases[] = {
      {"factors that make no pair", [](NetPeer& p) {
         // Both factors are 1, so their product is 1 and no usable key pair can come of them.
         const std::uint32_t one[4] = {1};
         p.SetUpSecurity(nullptr, nullptr, one, one);
       }},
      {"only a server's public key", [&](NetPeer& p) { Pin(p, pair.PublicExponent(), pair.Modulus()); }},
  };
  for (const Case& c : cases) {
    TestPeer client, server;
    ASSERT_TRUE(Restart(server, c.setUp)) << c.name;
    ASSERT_TRUE(client->ConnectTo("127.0.0.1", server.port(), nullptr, 0, 0));
    // Nothing is expected to happen, so the wait runs its full 1.5 s. The checks after it rule out
    // a join of either kind, secured or plain.
    WaitUntil([] { return false; }, {&client, &server}, std::chrono::milliseconds(1500));
    EXPECT_EQ(client.Find(MSG_CONNECTION_REQUEST_ACCEPTED), -1) << c.name;
    EXPECT_EQ(server.Find(MSG_PEER_JOINED), -1) << c.name;
    EXPECT_FALSE(server->IsLinked(client.address(), false)) << c.name;
  }
}

// ---- lost datagrams ----

TEST(PeerSecurity, ExchangeSurvivesTheLossOfEachOfItsMessages) {
  struct Case {
    const char* name;
    RecordingRelay::Direction direction;
    MessageId id;
  };
  const Case cases[] = {
      {"join request", RecordingRelay::UP, MSG_JOIN_REQUEST},
      {"offer", RecordingRelay::DOWN, MSG_SECURE_OFFER},
      {"answer", RecordingRelay::UP, MSG_SECURE_ANSWER},
      {"acceptance", RecordingRelay::DOWN, MSG_CONNECTION_REQUEST_ACCEPTED},
  };
  for (const Case& c : cases) {
    TestPeer client, server;
    ASSERT_TRUE(Restart(server, GenerateKeys));
    // The relay loses only the first datagram carrying the named message, so the exchange can go
    // on only if that message is sent again.
    RecordingRelay relay(server.port(), DropFirst(c.direction, c.id));
    const auto start = std::chrono::steady_clock::now();
    // The limit here is longer than the 5 s allowed below, so a slow recovery is reported as slow
    // and not as a failed connection.
    ASSERT_TRUE(ConnectVia(client, server, relay.port(), std::chrono::seconds(8))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    // Shows that the loss really took place. Without it the case would also pass if the message
    // had never been recognised on its way.
    EXPECT_EQ(relay.Dropped(), 1u) << c.name;
    const std::vector<unsigned char> hello = Message(160, 1);
    ASSERT_TRUE(client->SendBytes(hello.data(), static_cast<std::int32_t>(hello.size()), PRIORITY_HIGH, RELIABLE, 0,
                                  relay.address(), false));
    EXPECT_TRUE(WaitUntil([&] { return server.Find(160) >= 0; }, {&client, &server})) << c.name;
    EXPECT_GT(server->LinkStatistics(relay.address())->encryptionOverheadBits, 0u) << c.name;
  }
}

TEST(PeerSecurity, HandshakeCompletesThroughTwentyPercentLoss) {
  // With 16 places the eight attempts fit even if no slot of an earlier client has been freed yet.
  TestPeer server(16, 16);
  ASSERT_TRUE(Restart(server, GenerateKeys, 16));
  // The fixed seed makes the relay's random choices repeatable. At 20 percent loss four given
  // datagrams all get through with a chance of 0.8^4, about 0.41, so eight handshakes in a row
  // without any resend are very unlikely.
  UdpImpair relay(QV_UDP_IMPAIR_PATH, server.port(), {"--loss", "0.2", "--seed", "7"});
  ASSERT_NE(relay.port(), 0);
  int connected = 0;
  for (int i = 0; i < 8; ++i) {
    TestPeer client;
    // The join of the previous client would otherwise satisfy ConnectVia's check on the server
    // before the new client has joined.
    server.received.clear();
    if (ConnectVia(client, server, relay.port(), std::chrono::seconds(15))) {
      ++connected;
    } else {
      // Records the failure without leaving the loop, so the remaining attempts still run and the
      // final count shows how many got through.
      ADD_FAILURE() << "attempt " << i << ": client mode "
                    << client.peer().ModeOf(SystemAddress{LOOPBACK, relay.port()}) << ", server slots "
                    << server->ActiveSlotCount();
    }
    client->Disconnect(SystemAddress{LOOPBACK, relay.port()}, false, 0);
  }
  EXPECT_EQ(connected, 8);
}

}  // namespace
}  // namespace qv::test
