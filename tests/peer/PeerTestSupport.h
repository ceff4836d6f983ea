// Helpers for tests of real peers over loopback: a started peer on a free port, waiting
// for packets with a deadline, a raw UDP socket to play a stranger, and packet copies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/NetPeerInterface.h"
#include "platform/Clock.h"
#include "serialize/SystemAddress.h"

namespace qv::test {

constexpr std::uint32_t LOOPBACK = 0x0100007Fu;  // 127.0.0.1 in network order

// A packet copied out of the peer, so tests can keep it after FreePacket.
struct Received {
  std::vector<unsigned char> bytes;  // the data
  std::uint32_t bitCount = 0;        // its bit count
  SystemAddress sender = UNASSIGNED_SYSTEM_ADDRESS;
  std::uint16_t senderIndex = 0;
  MessageId Id() const { return bytes.empty() ? 0xFF : bytes[0]; }
};

// A NetPeer started on 127.0.0.1 with a free port; stopped and destroyed with the object.
class TestPeer {
 public:
  // On 127.0.0.1 at localPort (0: a free port the system picks).
  explicit TestPeer(std::uint16_t maxConnections = 4, std::uint16_t incomingLimit = 4, std::int32_t sleepMs = 0,
                    std::uint16_t localPort = 0) {
    SocketBinding binding(localPort, "127.0.0.1");
    peer_->SetIncomingLimit(incomingLimit);
    started_ = peer_->Start(maxConnections, sleepMs, &binding, 1);
  }
  ~TestPeer() { peer_->Stop(0, 0); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  NetPeer* operator->() { return peer_.get(); }
  NetPeer& peer() { return *peer_; }
  bool started() const { return started_; }
  std::uint16_t port() { return peer_->InternalAddressOf(UNASSIGNED_SYSTEM_ADDRESS).port; }
  SystemAddress address() { return SystemAddress{LOOPBACK, port()}; }

  // Takes every waiting packet into `received`.
  void Drain() {
    while (InboundPacket* packet = peer_->NextPacket()) {
      Received copy;
      copy.bytes.assign(packet->data, packet->data + packet->byteCount);
      copy.bitCount = packet->bitCount;
      copy.sender = packet->sender;
      copy.senderIndex = packet->senderIndex;
      received.push_back(std::move(copy));
      peer_->FreePacket(packet);
    }
  }
  // Index in `received` of the first packet with that id at or after from; -1 when none.
  int Find(MessageId id, std::size_t from = 0) const {
    for (std::size_t i = from; i < received.size(); ++i) {
      if (received[i].Id() == id) return static_cast<int>(i);
    }
    return -1;
  }
  std::size_t Count(MessageId id) const {
    std::size_t count = 0;
    for (const Received& r : received) count += r.Id() == id ? 1 : 0;
    return count;
  }

  std::vector<Received> received;  // everything drained so far

 private:
  std::unique_ptr<NetPeer> peer_ = std::make_unique<NetPeer>();
  bool started_ = false;
};

// Drains the peers every few milliseconds until done() or the deadline; true when done.
inline bool WaitUntil(const std::function<bool()>& done, std::initializer_list<TestPeer*> peers,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (TestPeer* peer : peers) peer->Drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Connects a to b and waits until both see the connection; true on success.
inline bool Connect(TestPeer& a, TestPeer& b, const char* password = nullptr) {
  const std::int32_t length = password == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(password));
  if (!a->ConnectTo("127.0.0.1", b.port(), reinterpret_cast<const unsigned char*>(password), length, 0)) return false;
  return WaitUntil([&] { return a.Find(MSG_CONNECTION_REQUEST_ACCEPTED) >= 0 && b.Find(MSG_PEER_JOINED) >= 0; },
                   {&a, &b});
}

// A plain UDP socket on 127.0.0.1 to play a system that is not a peer.
class RawSocket {
 public:
  // On 127.0.0.1, or another loopback address (network order) to be a different host.
  explicit RawSocket(std::uint32_t localAddress = LOOPBACK) : address_(localAddress) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddress;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  std::uint16_t port() const { return port_; }
  SystemAddress address() const { return SystemAddress{address_, port_}; }
  int fd() const { return fd_; }
  void SendTo(std::uint16_t port, const std::vector<unsigned char>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = LOOPBACK;
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Next datagram within timeoutMs; false when none came.
  bool Receive(std::vector<unsigned char>& out, int timeoutMs) {
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, timeoutMs) <= 0) return false;
    unsigned char buffer[65536];
    const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
    if (length < 0) return false;
    out.assign(buffer, buffer + length);
    return true;
  }
  // Every datagram arriving within windowMs.
  std::vector<std::vector<unsigned char>> ReceiveAll(int windowMs) {
    std::vector<std::vector<unsigned char>> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::vector<unsigned char> datagram;
      if (Receive(datagram, static_cast<int>(left.count()))) all.push_back(std::move(datagram));
    }
    return all;
  }

 private:
  std::uint32_t address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test

#include <mutex>
#include <string>

#include "platform/MemoryHooks.h"

#include "peer/PluginInterface.h"
#include "reliability/ReliabilityLayer.h"

namespace qv::test {

// A plug-in that records the datagrams the peer sends and handles outside connections
// (called on the update thread, hence the lock).
class RawRecorder : public PluginInterface {
 public:
  struct Datagram {
    std::vector<unsigned char> bytes;
    SystemAddress address;
  };
  void RawSendObserved(const unsigned char* data, std::uint32_t bitLength, SystemAddress address) override {
    std::lock_guard<std::mutex> guard(lock_);
    sent_.push_back(Datagram{std::vector<unsigned char>(data, data + (bitLength + 7) / 8), address});
  }
  void RawReceiveObserved(const unsigned char* data, std::uint32_t bitLength, SystemAddress address) override {
    std::lock_guard<std::mutex> guard(lock_);
    received_.push_back(Datagram{std::vector<unsigned char>(data, data + (bitLength + 7) / 8), address});
  }
  std::vector<Datagram> Sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
  }
  std::vector<Datagram> ReceivedRaw() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  std::mutex lock_;
  std::vector<Datagram> sent_;
  std::vector<Datagram> received_;
};

// A stranger that speaks the connection's datagram format by hand: a raw socket with a
// reliability layer of its own, so tests can send a peer whatever messages they like
// without the handshake's rules.
class RawLink : public DatagramSink {
 public:
  explicit RawLink(std::uint16_t targetPort) : target_{LOOPBACK, targetPort}, layer_(MonotonicMicroseconds()) {}
  RawSocket& socket() { return socket_; }
  void SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress) override {
    socket_.SendTo(target_.port, std::vector<unsigned char>(data, data + length));
    bytesSent += length;
    ++datagramsSent;
  }
  // Queues one message through the layer.
  void Send(std::vector<unsigned char> bytes, DeliveryKind kind = RELIABLE) {
    layer_.Send(bytes.data(), static_cast<std::uint32_t>(bytes.size() * 8), PRIORITY_HIGH, kind, 0, true, 1492,
                MonotonicMicroseconds());
  }
  // Sends what is due and takes in what arrived for windowMs; counts bytes both ways.
  void Pump(int windowMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    do {
      layer_.Update(*this, target_, 1492, MonotonicMicroseconds(), 0, nullptr);
      std::vector<unsigned char> datagram;
      while (socket_.Receive(datagram, 1)) {
        bytesReceived += datagram.size();
        datagrams.push_back(datagram);
        layer_.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()), target_, nullptr,
                              MonotonicMicroseconds());
        unsigned char* message = nullptr;
        while (std::uint32_t bits = layer_.Receive(&message)) {
          messages.emplace_back(message, message + (bits + 7) / 8);
          ReleaseBlock(message);
        }
      }
    } while (std::chrono::steady_clock::now() < end);
  }
  // Sends what is due for windowMs but takes nothing in: to the peer, everything it sends
  // in that time seems lost (nothing is acknowledged).
  void PumpDeaf(int windowMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    do {
      layer_.Update(*this, target_, 1492, MonotonicMicroseconds(), 0, nullptr);
      std::vector<unsigned char> datagram;
      while (socket_.Receive(datagram, 1)) ++datagramsIgnored;
    } while (std::chrono::steady_clock::now() < end);
  }
  std::uint64_t datagramsIgnored = 0;  // what came back during PumpDeaf
  std::uint64_t bytesSent = 0;      // bytes of the datagrams we sent
  std::uint64_t datagramsSent = 0;  // the datagrams themselves
  std::uint64_t bytesReceived = 0;  // bytes of the datagrams that came back
  std::vector<std::vector<unsigned char>> datagrams;  // what came back
  std::vector<std::vector<unsigned char>> messages;   // messages the layer delivered from them

  // Index of the first message with that id, -1 when none.
  int Find(MessageId id) const {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!messages[i].empty() && messages[i][0] == id) return static_cast<int>(i);
    }
    return -1;
  }
  // Opens a connection by hand: open request, join request, and the confirmation after the
  // acceptance. Pings are never answered, so the peer's slot keeps no round-trip sample.
  bool Handshake(const std::string& password = "") {
    socket_.SendTo(target_.port, {MSG_OPEN_REQUEST, 0});
    std::vector<unsigned char> reply;
    if (!socket_.Receive(reply, 2000) || reply != std::vector<unsigned char>{MSG_OPEN_REPLY, 0}) return false;
    std::vector<unsigned char> join{MSG_JOIN_REQUEST};
    join.insert(join.end(), password.begin(), password.end());
    Send(join);
    for (int i = 0; i < 100 && Find(MSG_CONNECTION_REQUEST_ACCEPTED) < 0; ++i) Pump(20);
    if (Find(MSG_CONNECTION_REQUEST_ACCEPTED) < 0) return false;
    std::vector<unsigned char> joined{MSG_PEER_JOINED};
    joined.resize(PEER_JOINED_BYTES, 0);
    Send(joined);
    Pump(100);
    return true;
  }
  SystemAddress address() const { return socket_.address(); }
  std::uint16_t TargetPort() const { return target_.port; }
  // Seals (a 16-byte key) or stops sealing (null) what the layer sends and opens.
  void SetLinkKey(const unsigned char* key) { layer_.SetLinkKey(key); }

 private:
  RawSocket socket_;
  SystemAddress target_;
  ReliabilityLayer layer_;
};

}  // namespace qv::test
