// The benchmark endpoint over our NetPeer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "Endpoint.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/NetPeerInterface.h"
#include "reliability/ConnectionStats.h"

namespace bench {

namespace {

// A port on 127.0.0.1 that no socket holds now. The peer's sockets ask for address reuse,
// and Linux then treats a port held only by reuse sockets as free: bound to port 0, two of
// 500 peers in one process share a port a few times in each run, and one steals the other's
// datagrams. A probe without reuse is never given a port any socket holds, so each peer
// here binds the port its probe found. 0 when the probe fails.
std::uint16_t UnsharedPort() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  std::uint16_t port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &size) == 0)
    port = ntohs(local.sin_port);
  ::close(probe);
  return port;
}

class OursEndpoint final : public Endpoint {
 public:
  OursEndpoint(std::int64_t pollUs, bool fastPacing, bool secured) : secured_(secured), fastPacing_(fastPacing) {
    (void)pollUs;
  }
  ~OursEndpoint() override {
    Release();
    if (peer_ != nullptr) {
      peer_->Stop(0, 0);
      qv::DestroyPeer(peer_);
    }
  }

  const char* Name() const override { return secured_ ? "ours-secure" : "ours"; }

  bool Open(std::uint16_t maxConnections, bool accepting) override {
    peer_ = qv::CreatePeer();
    if (peer_ == nullptr) return false;
    peer_->SetIncomingLimit(accepting ? maxConnections : 0);
    peer_->SetPacing(fastPacing_ ? qv::PACING_FAST : qv::PACING_WRITTEN, qv::UNASSIGNED_SYSTEM_ADDRESS);
    // A fresh key pair; the connecting side takes whatever key is offered, as an unpinned updater.
    if (secured_ && accepting) peer_->SetUpSecurity(nullptr, nullptr, nullptr, nullptr);
    qv::SocketBinding binding(UnsharedPort(), "127.0.0.1");
    return peer_->Start(maxConnections, 0, &binding, 1);
  }

  std::uint16_t Port() override { return peer_->InternalAddressOf(qv::UNASSIGNED_SYSTEM_ADDRESS).port; }

  bool Connect(std::uint16_t port) override { return peer_->ConnectTo("127.0.0.1", port, nullptr, 0, 0); }

  bool Send(int connection, const unsigned char* data, std::size_t length) override {
    if (connection < 0 || static_cast<std::size_t>(connection) >= addresses_.size()) return false;
    return peer_->SendBytes(data, static_cast<std::int32_t>(length), qv::PRIORITY_HIGH, qv::RELIABLE_ORDERED, 0,
                            addresses_[static_cast<std::size_t>(connection)], false);
  }

  void Flush() override {}  // the update thread sends on its own

  bool Poll(Event& event, std::int64_t timeoutUs) override {
    Release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
    for (;;) {
      while (qv::InboundPacket* packet = peer_->NextPacket()) {
        if (Translate(packet, event)) {
          held_ = packet;
          return true;
        }
        peer_->FreePacket(packet);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // Sleeps until the update thread hands a packet over (or the time is up).
      static_cast<qv::NetPeer*>(peer_)->WaitForPacket(static_cast<int>((left + 999) / 1000));
    }
  }

  int Descriptor() override { return -1; }

  std::string Counters(int connection) override {
    if (connection < 0 || static_cast<std::size_t>(connection) >= addresses_.size()) return {};
    const qv::ConnectionStats* stats = peer_->LinkStatistics(addresses_[static_cast<std::size_t>(connection)]);
    if (stats == nullptr) return {};
    std::uint32_t sent = 0;
    for (std::uint32_t count : stats->messagesSent) sent += count;
    return "datagrams_sent=" + std::to_string(stats->datagramsSent) + " messages_sent=" + std::to_string(sent) +
           " resent=" + std::to_string(stats->messagesResent) + " datagrams_received=" +
           std::to_string(stats->datagramsReceived) + " duplicates=" + std::to_string(stats->duplicateMessages) +
           " rtt_ms=" + std::to_string(peer_->RecentPingMs(addresses_[static_cast<std::size_t>(connection)])) +
           SocketCounters();
  }

  // The whole peer's datagrams against the system calls that carried them, every connection
  // together.
  std::string SocketCounters() {
    const qv::SocketTraffic traffic = static_cast<qv::NetPeer*>(peer_)->SocketTrafficCounts();
    return " socket_datagrams_sent=" + std::to_string(traffic.sent.datagrams) +
           " send_calls=" + std::to_string(traffic.sent.systemCalls) +
           " socket_datagrams_read=" + std::to_string(traffic.received.datagrams) +
           " receive_calls=" + std::to_string(traffic.received.systemCalls);
  }

  void Close(std::uint32_t lingerMs) override {
    Release();
    if (peer_ != nullptr) peer_->Stop(lingerMs, 0);
  }

 private:
  // Fills event from packet; false for packets the benchmark does not look at.
  bool Translate(qv::InboundPacket* packet, Event& event) {
    if (packet->byteCount == 0) return false;
    const qv::MessageId id = packet->data[0];
    switch (id) {
      case qv::MSG_CONNECTION_REQUEST_ACCEPTED:
      case qv::MSG_PEER_JOINED:
        event.kind = EventKind::CONNECTED;
        event.connection = NumberOf(packet->sender, true);
        return true;
      case qv::MSG_DISCONNECTED:
      case qv::MSG_CONNECTION_LOST:
      case qv::MSG_CONNECTION_ATTEMPT_FAILED:
      case qv::MSG_REFUSED_NO_FREE_SLOT:
      case qv::MSG_REFUSED_ALREADY_CONNECTED:
      case qv::MSG_REFUSED_BANNED:
      case qv::MSG_REFUSED_BAD_PASSWORD:
        event.kind = EventKind::DISCONNECTED;
        event.connection = NumberOf(packet->sender, false);
        event.reason = id;
        return true;
      default:
        break;
    }
    if (id < FIRST_TAG) return false;
    event.kind = EventKind::MESSAGE;
    event.connection = NumberOf(packet->sender, false);
    event.data = packet->data;
    event.length = packet->byteCount;
    return true;
  }

  int NumberOf(qv::SystemAddress address, bool add) {
    const auto found = numbers_.find(address);
    if (found != numbers_.end()) return found->second;
    if (!add) return -1;
    const int number = static_cast<int>(addresses_.size());
    addresses_.push_back(address);
    numbers_.emplace(address, number);
    return number;
  }

  void Release() {
    if (held_ != nullptr) peer_->FreePacket(held_);
    held_ = nullptr;
  }

  bool secured_ = false;                       // joins go through the key exchange
  qv::NetPeerInterface* peer_ = nullptr;       // the peer
  qv::InboundPacket* held_ = nullptr;          // the packet behind the last MESSAGE event
  std::vector<qv::SystemAddress> addresses_;   // by connection number
  std::map<qv::SystemAddress, int> numbers_;   // connection number by address
  bool fastPacing_ = false;                    // every connection paced with PACING_FAST
};

}  // namespace

std::unique_ptr<Endpoint> MakeOursEndpoint(std::int64_t pollUs, bool fastPacing, bool secured) {
  return std::make_unique<OursEndpoint>(pollUs, fastPacing, secured);
}

std::unique_ptr<Endpoint> MakeEndpoint(const std::string& library, std::int64_t pollUs, bool fastPacing) {
  if (library == "ours") return MakeOursEndpoint(pollUs, fastPacing);
  if (library == "ours-secure") return MakeOursEndpoint(pollUs, fastPacing, true);
  if (library == "enet") return MakeEnetEndpoint();
  return nullptr;
}

}  // namespace bench
