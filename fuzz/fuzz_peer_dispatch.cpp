// Arbitrary datagrams from arbitrary addresses into a running peer's dispatcher.
//
// Two peers run for the whole session on loopback; the second stays connected to the
// first (it is reconnected when an input managed to close the link). Input: datagrams as
// [sender (1 byte)][length (2 bytes, little-endian, at most the rest)][bytes]. Sender 0 is
// the connected peer's address, so the bytes go through the connection's reliability
// layer and the connected message handling; 1..15 are strangers on other loopback
// addresses (unconnected messages, open requests, handshakes by hand); the rest are
// strangers on 127.0.0.1 with a port from the byte. Arrived packets are drained after
// every input so nothing piles up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "peer/InboundPacket.h"
#include "peer/NetPeer.h"

namespace {

struct Session {
  qv::NetPeer target;
  qv::NetPeer partner;
  qv::SystemAddress partnerAddress{};
  std::uint16_t targetPort = 0;

  Session() {
    qv::SocketBinding binding(0, "127.0.0.1");
    target.SetIncomingLimit(16);
    partner.SetIncomingLimit(1);
    target.Start(16, 0, &binding, 1);
    partner.Start(2, 0, &binding, 1);
    targetPort = target.InternalAddressOf(qv::UNASSIGNED_SYSTEM_ADDRESS).port;
    partnerAddress = qv::SystemAddress{0x0100007Fu, partner.InternalAddressOf(qv::UNASSIGNED_SYSTEM_ADDRESS).port};
    Reconnect();
  }

  void Drain(qv::NetPeer& peer) {
    while (qv::InboundPacket* packet = peer.NextPacket()) peer.FreePacket(packet);
  }

  // Brings the partner's connection back when an input closed it (at most about a second).
  void Reconnect() {
    if (target.IsLinked(partnerAddress, false)) return;
    target.ClearBans();
    target.Disconnect(partnerAddress, false, 0);
    partner.Disconnect(qv::SystemAddress{0x0100007Fu, targetPort}, false, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    partner.ConnectTo("127.0.0.1", targetPort, nullptr, 0, 0);
    for (int i = 0; i < 200 && !target.IsLinked(partnerAddress, false); ++i) {
      Drain(target);
      Drain(partner);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

Session& TheSession() {
  static Session* session = new Session();  // lives as long as the fuzzing process
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session& session = TheSession();
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t sender = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1]) | static_cast<std::size_t>(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = size - at;
    qv::SystemAddress from = session.partnerAddress;
    if (sender >= 1 && sender <= 15) from = qv::SystemAddress{0x0000007Fu | static_cast<std::uint32_t>(sender + 1) << 24, 4000};
    if (sender > 15) from = qv::SystemAddress{0x0100007Fu, static_cast<std::uint16_t>(20000 + sender)};
    session.target.InjectDatagram(from, data + at, static_cast<std::uint32_t>(length), 0);
    at += length;
  }
  session.Drain(session.target);
  session.Drain(session.partner);
  session.Reconnect();
  return 0;
}
