// The secured handshake's offer and answer handling, with arbitrary bytes.
//
// Input: [selector (1 byte)][bytes]. By the selector's low two bits:
//   0  bytes are an answer, opened by the accepting side (cookie check, decryption);
//   1  the same with a good cookie written over bytes 1..20, so decryption is reached;
//   2  bytes are an offer: the key check of a pinned requester and the answer to it; an
//      answer made to an offer of our own key and cookie must open to the same link key;
//   3  bytes are a message arriving over a real connection: to a secured peer whose offer
//      waits for its answer (selector bit 2 clear), or to a requester, pinned when bit 3
//      is set, that waits for an offer (bit 2 set). The connection is made again whenever
//      an input closed it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/SecureHandshake.h"
#include "reliability/ReliabilityLayer.h"

namespace {

constexpr qv::SystemAddress REQUESTER{0x0201007Fu, 40000};  // 127.0.1.2:40000

struct Keys {
  qv::RsaKeyPair pair;
  qv::HandshakeCookies cookies;
  unsigned char modulus[qv::PUBLIC_MODULUS_BYTES] = {};
  Keys() {
    if (!pair.GenerateSecretKeyPair() || !cookies.Renew(0)) std::abort();
    pair.Modulus().ToBytes(modulus);
  }
};

Keys& TheKeys() {
  static Keys* keys = new Keys();
  return *keys;
}

// Collects what a hand-driven reliability layer sends.
struct Capture : qv::DatagramSink {
  std::vector<std::vector<unsigned char>> datagrams;
  void SendDatagram(const unsigned char* data, std::uint32_t length, qv::SystemAddress) override {
    datagrams.emplace_back(data, data + length);
  }
};

// One system that speaks to a peer through InjectDatagram, with a layer of its own. Its
// clock runs ahead two seconds a message, so nothing it sends waits for the pace.
struct HandLink {
  qv::SystemAddress address;
  qv::TimeUs clock = 1'000'000;
  qv::ReliabilityLayer layer{clock};

  explicit HandLink(qv::SystemAddress from) : address(from) {}
  void Send(qv::NetPeer& to, const unsigned char* data, std::size_t length) {
    std::vector<unsigned char> copy(data, data + length);
    clock += 2'000'000;
    layer.Send(copy.data(), static_cast<std::uint32_t>(length * 8), qv::PRIORITY_HIGH, qv::RELIABLE, 0, true,
               qv::MAX_MTU, clock);
    Capture capture;
    layer.Update(capture, to.InternalAddressOf(qv::UNASSIGNED_SYSTEM_ADDRESS), qv::MAX_MTU, clock, 0, nullptr);
    for (const auto& datagram : capture.datagrams)
      to.InjectDatagram(address, datagram.data(), static_cast<std::uint32_t>(datagram.size()), 0);
  }
};

void Drain(qv::NetPeer& peer) {
  while (qv::InboundPacket* packet = peer.NextPacket()) peer.FreePacket(packet);
}

// Peers that take the injected messages: an acceptor with our key, and two requesters.
struct Session {
  qv::NetPeer acceptor, requester, pinnedRequester;
  std::uint16_t nextPort = 20000;
  std::unique_ptr<HandLink> toAcceptor, toRequester, toPinned;

  Session() {
    const Keys& keys = TheKeys();
    qv::SocketBinding binding(0, "127.0.0.1");
    acceptor.SetIncomingLimit(64);
    acceptor.SetUpSecurity(nullptr, nullptr, keys.pair.PrimeP().word, keys.pair.PrimeQ().word);
    const std::uint32_t e = keys.pair.PublicExponent() + 2;  // never the offered key
    pinnedRequester.SetUpSecurity(&e, keys.pair.Modulus().word, nullptr, nullptr);
    acceptor.Start(64, 0, &binding, 1);
    requester.Start(16, 0, &binding, 1);
    pinnedRequester.Start(16, 0, &binding, 1);
  }

  qv::SystemAddress FreshAddress() {
    if (++nextPort > 60000) nextPort = 20001;
    return qv::SystemAddress{0x0301007Fu, nextPort};  // 127.0.1.3, a port of its own
  }

  // A stranger whose join got an offer from the acceptor, waiting for the answer.
  HandLink& Acceptor() {
    if (toAcceptor && acceptor.ModeOf(toAcceptor->address) == qv::MODE_AWAITING_ANSWER) return *toAcceptor;
    if (toAcceptor) acceptor.Disconnect(toAcceptor->address, false, 0);
    toAcceptor = std::make_unique<HandLink>(FreshAddress());
    const unsigned char open[] = {qv::MSG_OPEN_REQUEST, 0};
    acceptor.InjectDatagram(toAcceptor->address, open, sizeof open, 0);
    const unsigned char join[] = {qv::MSG_JOIN_REQUEST};
    toAcceptor->Send(acceptor, join, sizeof join);
    WaitFor([&] { return acceptor.ModeOf(toAcceptor->address) == qv::MODE_AWAITING_ANSWER; });
    return *toAcceptor;
  }

  // A system the requester asked to join, which has just replied: the requester waits for
  // the acceptance (or, from a secured acceptor, the offer).
  HandLink& Requester(qv::NetPeer& peer, std::unique_ptr<HandLink>& link) {
    if (link && peer.ModeOf(link->address) == qv::MODE_REQUESTED) return *link;
    if (link) peer.Disconnect(link->address, false, 0);
    link = std::make_unique<HandLink>(FreshAddress());
    char text[qv::SYSTEM_ADDRESS_TEXT_BYTES];
    link->address.WriteText(false, text);
    peer.ConnectTo(text, link->address.port, nullptr, 0, 0);
    const unsigned char reply[] = {qv::MSG_OPEN_REPLY, 0};
    WaitFor([&] {
      peer.InjectDatagram(link->address, reply, sizeof reply, 0);
      return peer.ModeOf(link->address) == qv::MODE_REQUESTED;
    });
    return *link;
  }

  template <class Done>
  static void WaitFor(Done done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Session& TheSession() {
  static Session* session = new Session();
  return *session;
}

void Trap(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const unsigned char* bytes = data + 1;
  const std::size_t length = size - 1;
  Keys& keys = TheKeys();
  unsigned char key[qv::LINK_KEY_BYTES];

  switch (selector & 3) {
    case 0:
      qv::OpenSecureAnswer(bytes, static_cast<std::uint32_t>(length), REQUESTER, keys.cookies, keys.pair, key);
      break;
    case 1: {
      std::vector<unsigned char> answer(bytes, bytes + length);
      if (answer.size() > qv::SECURE_COOKIE_BYTES) keys.cookies.Make(REQUESTER, answer.data() + 1);
      const qv::AnswerRefusal refusal = qv::OpenSecureAnswer(answer.data(), static_cast<std::uint32_t>(answer.size()),
                                                             REQUESTER, keys.cookies, keys.pair, key);
      if (answer.size() == qv::SECURE_ANSWER_BYTES && answer[0] == qv::MSG_SECURE_ANSWER)
        Trap(refusal != qv::AnswerRefusal::BAD_LENGTH && refusal != qv::AnswerRefusal::BAD_COOKIE);
      break;
    }
    case 2: {
      if (length < qv::SECURE_OFFER_BYTES + qv::SECURE_RANDOM_BYTES) break;
      const unsigned char* offer = bytes;
      const unsigned char* random = bytes + qv::SECURE_OFFER_BYTES;
      qv::OfferCarriesKey(offer, keys.pair.PublicExponent(), keys.modulus);
      unsigned char answer[qv::SECURE_ANSWER_BYTES];
      if (!qv::AnswerSecureOffer(offer, random, answer, key)) break;
      // Our own key and a good cookie: the acceptor must derive the very same key.
      unsigned char ours[qv::SECURE_OFFER_BYTES];
      unsigned char cookie[qv::SECURE_COOKIE_BYTES];
      keys.cookies.Make(REQUESTER, cookie);
      qv::WriteSecureOffer(cookie, keys.pair, ours);
      unsigned char requesterKey[qv::LINK_KEY_BYTES], acceptorKey[qv::LINK_KEY_BYTES];
      Trap(qv::AnswerSecureOffer(ours, random, answer, requesterKey));
      Trap(qv::OpenSecureAnswer(answer, qv::SECURE_ANSWER_BYTES, REQUESTER, keys.cookies, keys.pair, acceptorKey) ==
           qv::AnswerRefusal::NONE);
      Trap(std::memcmp(requesterKey, acceptorKey, qv::LINK_KEY_BYTES) == 0);
      break;
    }
    default: {
      Session& session = TheSession();
      if (length == 0) break;
      if ((selector & 4) == 0) {
        session.Acceptor().Send(session.acceptor, bytes, length);
      } else if ((selector & 8) == 0) {
        session.Requester(session.requester, session.toRequester).Send(session.requester, bytes, length);
      } else {
        session.Requester(session.pinnedRequester, session.toPinned).Send(session.pinnedRequester, bytes, length);
      }
      Drain(session.acceptor);
      Drain(session.requester);
      Drain(session.pinnedRequester);
      break;
    }
  }
  return 0;
}
