// The benchmark endpoint over ENet, used the way its documentation shows: one host, one
// thread, enet_host_service to send, receive and wait.
#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Endpoint.h"

namespace bench {

namespace {

constexpr std::size_t ENET_CHANNELS = 1;  // everything travels on channel 0

// The static's initialiser runs once even when several threads arrive together, and its outcome is
// kept, so a failed start is not retried by later endpoints. Clean-up is left to process exit
// because endpoints share the library state.
bool InitialiseOnce() {
  static const bool initialised = [] {
    if (enet_initialize() != 0) return false;
    std::atexit(enet_deinitialize);
    return true;
  }();
  return initialised;
}

// The connection number travels in the ENet peer's data pointer as number + 1, and peers_ maps it
// back. peers_ never shrinks, so when ENet reuses a peer slot the new connection still gets a
// fresh number.
class EnetEndpoint final : public Endpoint {
 public:
  // The held packet goes first, then the host. After Close host_ is already null and is not
  // destroyed twice.
  ~EnetEndpoint() override {
    Release();
    if (host_ != nullptr) enet_host_destroy(host_);
  }

  const char* Name() const override { return "enet"; }

  bool Open(std::uint16_t maxConnections, bool accepting) override {
    (void)accepting;  // an ENet host accepts while it has free peers
    if (!InitialiseOnce()) return false;
    ENetAddress address{};
    if (enet_address_set_host_ip(&address, "127.0.0.1") != 0) return false;
    // Port 0 lets the system choose a free port, which Port then reads from the host's address.
    address.port = 0;
    host_ = enet_host_create(&address, maxConnections, ENET_CHANNELS, 0, 0);
    return host_ != nullptr;
  }

  std::uint16_t Port() override { return host_->address.port; }

  // This only starts the handshake. It advances inside Poll, and the connection gets its number
  // there, when the CONNECT event arrives.
  bool Connect(std::uint16_t port) override {
    ENetAddress address{};
    if (enet_address_set_host_ip(&address, "127.0.0.1") != 0) return false;
    address.port = port;
    return enet_host_connect(host_, &address, ENET_CHANNELS, 0) != nullptr;
  }

  bool Send(int connection, const unsigned char* data, std::size_t length) override {
    if (connection < 0 || static_cast<std::size_t>(connection) >= peers_.size()) return false;
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return false;
    // On success ENet owns the packet and frees it once it is done with it. On failure it still
    // belongs to the caller, hence the destroy below.
    if (enet_peer_send(peers_[static_cast<std::size_t>(connection)], 0, packet) != 0) {
      enet_packet_destroy(packet);
      return false;
    }
    return true;
  }

  void Flush() override { enet_host_flush(host_); }

  bool Poll(Event& event, std::int64_t timeoutUs) override {
    // The previous MESSAGE event points into held_, so its bytes end here, even if this call finds
    // nothing new.
    Release();
    // ENet waits in whole milliseconds, so the time is rounded up: 1 us becomes 1 ms and 1500 us
    // becomes 2 ms. Rounding down would turn short waits into a busy loop.
    const auto timeoutMs = static_cast<enet_uint32>(timeoutUs <= 0 ? 0 : (timeoutUs + 999) / 1000);
    ENetEvent happened{};
    if (enet_host_service(host_, &happened, timeoutMs) <= 0) return false;
    switch (happened.type) {
      case ENET_EVENT_TYPE_CONNECT:
        event.kind = EventKind::CONNECTED;
        event.connection = static_cast<int>(peers_.size());
        // The + 1 keeps connection 0 apart from null, which means no established connection: the
        // first peer stores 1 and NumberOf returns 0.
        happened.peer->data = reinterpret_cast<void*>(static_cast<std::intptr_t>(peers_.size() + 1));
        peers_.push_back(happened.peer);
        return true;
      case ENET_EVENT_TYPE_DISCONNECT:
        event.kind = EventKind::DISCONNECTED;
        // The number must be read before data is cleared below. An attempt that never connected
        // has null data and reports -1.
        event.connection = NumberOf(happened.peer);
        event.reason = static_cast<int>(happened.data);
        happened.peer->data = nullptr;
        return true;
      case ENET_EVENT_TYPE_RECEIVE:
        held_ = happened.packet;
        event.kind = EventKind::MESSAGE;
        event.connection = NumberOf(happened.peer);
        event.data = held_->data;
        event.length = held_->dataLength;
        return true;
      default:
        return false;
    }
  }

  int Descriptor() override { return static_cast<int>(host_->socket); }

  std::string Counters(int connection) override {
    if (connection < 0 || static_cast<std::size_t>(connection) >= peers_.size()) return {};
    const ENetPeer* peer = peers_[static_cast<std::size_t>(connection)];
    return "packets_sent=" + std::to_string(peer->packetsSent) + " packets_lost=" + std::to_string(peer->packetsLost) +
           " rtt_ms=" + std::to_string(peer->roundTripTime) + " throttle=" + std::to_string(peer->packetThrottle);
  }

  // Only peers with a number still set are asked to disconnect, and the loop services the host
  // until each has answered or the time is up. Each wait lasts up to 10 ms, so the deadline can be
  // overrun by about that much.
  void Close(std::uint32_t lingerMs) override {
    Release();
    if (host_ == nullptr) return;
    std::size_t open = 0;
    for (ENetPeer* peer : peers_) {
      if (peer->data == nullptr) continue;
      enet_peer_disconnect(peer, 0);
      ++open;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
    ENetEvent happened{};
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (enet_host_service(host_, &happened, 10) <= 0) continue;
      if (happened.type == ENET_EVENT_TYPE_DISCONNECT) --open;
      // Nobody polls any more, so messages that arrive during the linger are freed here.
      if (happened.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(happened.packet);
    }
    enet_host_destroy(host_);
    host_ = nullptr;
  }

 private:
  static int NumberOf(const ENetPeer* peer) {
    return peer->data == nullptr ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(peer->data)) - 1;
  }

  void Release() {
    if (held_ != nullptr) enet_packet_destroy(held_);
    held_ = nullptr;
  }

  ENetHost* host_ = nullptr;      // the host
  ENetPacket* held_ = nullptr;    // the packet behind the last MESSAGE event
  std::vector<ENetPeer*> peers_;  // by connection number
};

}  // namespace

std::unique_ptr<Endpoint> MakeEnetEndpoint() { return std::make_unique<EnetEndpoint>(); }

}  // namespace bench
