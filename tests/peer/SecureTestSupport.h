// Helpers for tests of secured connections: a relay that records (and may drop) every
// datagram between a client and a server, peers restarted with security set up, and the
// requester's half of the key exchange played by hand over a RawLink.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/PeerTestSupport.h"
#include "peer/SecureHandshake.h"
#include "reliability/DatagramTools.h"
#include "secure/RsaKeyPair.h"

namespace qv::test {

// One UDP socket on 127.0.0.1 between clients and a server on loopback: what comes from the
// server goes to the client that spoke last, everything else to the server. It keeps every
// datagram it forwards, in the order it read them.
class RecordingRelay {
 public:
  enum Direction { UP, DOWN };  // UP: client to server; DOWN: server to client
  struct Datagram {
    Direction direction;
    std::vector<unsigned char> bytes;
  };
  // Says whether to drop a datagram instead of forwarding it (called on the relay's thread).
  using DropRule = std::function<bool(Direction, const std::vector<unsigned char>&)>;

  explicit RecordingRelay(std::uint16_t serverPort, DropRule drop = nullptr)
      : server_{LOOPBACK, serverPort}, drop_(std::move(drop)) {
    port_ = socket_.port();
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() {
    stop_.store(true);
    thread_.join();
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  SystemAddress address() const { return SystemAddress{LOOPBACK, port_}; }
  std::vector<Datagram> Datagrams() {
    std::lock_guard<std::mutex> guard(lock_);
    return datagrams_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return datagrams_.size();
  }
  std::size_t Dropped() {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
  }

 private:
  void Run() {
    SystemAddress client = UNASSIGNED_SYSTEM_ADDRESS;
    while (!stop_.load()) {
      std::vector<unsigned char> bytes;
      SystemAddress from = UNASSIGNED_SYSTEM_ADDRESS;
      if (!ReceiveFrom(bytes, from)) continue;
      const Direction direction = from == server_ ? DOWN : UP;
      if (direction == UP) client = from;
      const SystemAddress to = direction == UP ? server_ : client;
      if (to == UNASSIGNED_SYSTEM_ADDRESS) continue;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (drop_ && drop_(direction, bytes)) {
          ++dropped_;
          continue;
        }
        datagrams_.push_back(Datagram{direction, bytes});
      }
      SendTo(to, bytes);
    }
  }
  bool ReceiveFrom(std::vector<unsigned char>& out, SystemAddress& from) {
    pollfd fds{socket_.fd(), POLLIN, 0};
    if (::poll(&fds, 1, 20) <= 0) return false;
    unsigned char buffer[65536];
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t length = ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (length < 0) return false;
    out.assign(buffer, buffer + length);
    from = SystemAddress{sender.sin_addr.s_addr, ntohs(sender.sin_port)};
    return true;
  }
  void SendTo(SystemAddress to, const std::vector<unsigned char>& bytes) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = to.address;
    target.sin_port = htons(to.port);
    ::sendto(socket_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }

  RawSocket socket_;
  SystemAddress server_;
  DropRule drop_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;  // guards datagrams_ and dropped_, and calls of drop_
  std::vector<Datagram> datagrams_;
  std::size_t dropped_ = 0;
  std::thread thread_;
};

// True when an unsealed connected datagram carries a message starting with id.
inline bool CarriesMessage(const std::vector<unsigned char>& datagram, MessageId id) {
  ParsedDatagram parsed;
  if (!ParseDatagram(datagram, parsed)) return false;
  for (const ParsedMessage& message : parsed.messages) {
    if (!message.payload.empty() && message.payload[0] == id) return true;
  }
  return false;
}

// A drop rule that drops the first `count` datagrams going `direction` that carry id.
inline RecordingRelay::DropRule DropFirst(RecordingRelay::Direction direction, MessageId id, int count = 1) {
  auto left = std::make_shared<int>(count);
  return [=](RecordingRelay::Direction d, const std::vector<unsigned char>& bytes) {
    if (d != direction || *left == 0 || !CarriesMessage(bytes, id)) return false;
    --*left;
    return true;
  };
}

// A key pair made once for the whole test program (generation takes a fraction of a ms,
// but the pinned tests need the same one on both sides).
inline const RsaKeyPair& TestKeyPair() {
  static const RsaKeyPair pair = [] {
    RsaKeyPair made;
    made.GenerateSecretKeyPair();
    return made;
  }();
  return pair;
}

// Stops peer, lets setUp change what may change only while stopped, and starts it again on
// a free port; true when it runs.
inline bool Restart(TestPeer& peer, const std::function<void(NetPeer&)>& setUp, std::uint16_t maxConnections = 4) {
  peer->Stop(0, 0);
  setUp(peer.peer());
  SocketBinding binding(0, "127.0.0.1");
  return peer->Start(maxConnections, 0, &binding, 1);
}

// Security with the key pair's factors (an accepting side with a known key).
inline void UseFactors(NetPeer& peer, const RsaKeyPair& pair = TestKeyPair()) {
  peer.SetUpSecurity(nullptr, nullptr, pair.PrimeP().word, pair.PrimeQ().word);
}

// Security that demands the public key (e, n) of the system connected to.
inline void Pin(NetPeer& peer, std::uint32_t e, const BigInt256& n) { peer.SetUpSecurity(&e, n.word, nullptr, nullptr); }

// The requester's side of the exchange by hand, over a RawLink: open request, join request,
// then the offer as the peer sent it.
inline bool JoinAndTakeOffer(RawLink& link, std::vector<unsigned char>& offer) {
  link.socket().SendTo(link.TargetPort(), {MSG_OPEN_REQUEST, 0});
  std::vector<unsigned char> reply;
  if (!link.socket().Receive(reply, 2000) || reply != std::vector<unsigned char>{MSG_OPEN_REPLY, 0}) return false;
  link.Send({MSG_JOIN_REQUEST});
  for (int i = 0; i < 100 && link.Find(MSG_SECURE_OFFER) < 0; ++i) link.Pump(20);
  if (link.Find(MSG_SECURE_OFFER) < 0) return false;
  offer = link.messages[link.Find(MSG_SECURE_OFFER)];
  return offer.size() == SECURE_OFFER_BYTES;
}

// Pumps link for at most limitMs until the acceptance has come; true when it did.
inline bool AwaitAcceptance(RawLink& link, int limitMs) {
  for (int waited = 0; waited < limitMs && link.Find(MSG_CONNECTION_REQUEST_ACCEPTED) < 0; waited += 20) link.Pump(20);
  return link.Find(MSG_CONNECTION_REQUEST_ACCEPTED) >= 0;
}

}  // namespace qv::test
