// RecordingPeer: a NetPeerInterface test double for plug-in tests. Header-only.
//
// It opens no socket and runs no thread. What it does:
//  - Sends (SendBuffer, SendBytes, SendGathered) are recorded in `sent`, with their bytes,
//    bit length, priority, delivery, channel, address and broadcast flag; they succeed
//    unless `sendResult` is set false.
//  - Connections are whatever the test puts in `connected`: IsLinked, IndexOfAddress,
//    AddressAtIndex, ListConnections and ActiveSlotCount answer from it.
//  - Packets: MakePacket allocates through AllocatePacket (one block, as the real peer);
//    FreePacket releases through ReleasePacket; QueueLocalPacket puts a packet into
//    `receiveQueue` (at the head or the tail), which the test may inspect or drain.
//    `packetsMade` / `packetsFreed` count both, so a test can check that nothing leaks.
//  - Plug-ins: AddPlugin / RemovePlugin keep `plugins` as the peer would (attach once, the
//    last one takes a removed one's place) and call Attached / Detached. NextPacket runs
//    every plug-in's Tick, then offers queued packets to the plug-ins in order and returns
//    the first one that all of them passed on. Offer() hands one packet to the plug-ins
//    directly, as the peer's receive path would.
// Everything else answers a neutral value (false, 0, -1, null, the unassigned address) and
// does nothing. Not thread-safe: one test thread drives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "peer/InboundPacket.h"
#include "peer/NetPeerInterface.h"
#include "peer/PluginInterface.h"
#include "serialize/BitBuffer.h"
#include "serialize/SystemAddress.h"

namespace qv::test {

// One recorded send.
struct SentMessage {
  std::vector<unsigned char> bytes;  // the message, starting with its MessageId
  std::uint32_t bitLength = 0;       // its length in bits
  SendPriority priority = PRIORITY_CONTROL;
  DeliveryKind delivery = UNRELIABLE;
  std::uint8_t channel = 0;
  SystemAddress address = UNASSIGNED_SYSTEM_ADDRESS;
  bool broadcast = false;

  std::uint8_t Id() const { return bytes.empty() ? 0 : bytes[0]; }  // its MessageId (0 when empty)
};

// An address for tests: 127.0.0.1 (or any IPv4 in network byte order) and a port.
inline SystemAddress TestAddress(std::uint16_t port, std::uint32_t networkOrderAddress = 0x0100007Fu) {
  return SystemAddress{networkOrderAddress, port};
}

class RecordingPeer : public NetPeerInterface {
 public:
  // ---- what the test sets ----
  std::vector<SystemAddress> connected;  // systems reported as connected, in slot order
  bool sendResult = true;                // what every send returns
  bool running = true;                   // IsRunning; NextPacket returns null while false

  // ---- what the test inspects ----
  std::vector<SentMessage> sent;              // every send, in call order
  std::deque<InboundPacket*> receiveQueue;    // QueueLocalPacket's queue, owned by this peer
  std::vector<PluginInterface*> plugins;      // attached plug-ins in list order
  int packetsMade = 0;                        // MakePacket calls that succeeded
  int packetsFreed = 0;                       // FreePacket calls with a packet
  std::int32_t partProgressInterval = 0;      // the last SetPartProgressInterval value
  PacingKind pacing = PACING_WRITTEN;         // the last SetPacing value
  std::uint64_t arrivalLimit = 0;             // the last SetArrivalLimit value

  RecordingPeer() = default;
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;
  ~RecordingPeer() override {
    for (InboundPacket* packet : receiveQueue) ReleasePacket(packet);
  }

  // Makes a packet holding bytes, from sender (senderIndex: its index in `connected`, or
  // NO_SENDER_INDEX), through MakePacket.
  InboundPacket* Packet(const std::vector<unsigned char>& bytes, SystemAddress sender) {
    InboundPacket* packet = MakePacket(static_cast<std::uint32_t>(bytes.size()));
    if (packet == nullptr) return nullptr;
    if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->bitCount = static_cast<std::uint32_t>(bytes.size() * 8u);
    packet->sender = sender;
    const std::int32_t index = IndexOfAddress(sender);
    packet->senderIndex = index < 0 ? NO_SENDER_INDEX : static_cast<std::uint16_t>(index);
    return packet;
  }
  // The same from a BitBuffer's written bytes.
  InboundPacket* Packet(const BitBuffer& message, SystemAddress sender) {
    return Packet(std::vector<unsigned char>(message.Data(), message.Data() + message.ByteLength()), sender);
  }

  // Offers the packet to the plug-ins in order, as the peer's receive path does. The packet
  // is released here when a plug-in answers PLUGIN_STOP_AND_RELEASE, forgotten on
  // PLUGIN_STOP_AND_KEEP, and left to the caller on PLUGIN_CONTINUE (every plug-in passed).
  PluginVerdict Offer(InboundPacket* packet) {
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      const PluginVerdict verdict = plugins[i]->HandleMessage(this, packet);
      if (verdict == PLUGIN_STOP_AND_RELEASE) {
        FreePacket(packet);
        return verdict;
      }
      if (verdict == PLUGIN_STOP_AND_KEEP) return verdict;
    }
    return PLUGIN_CONTINUE;
  }
  // Offer() of a packet made from bytes; releases it when every plug-in passed it on.
  PluginVerdict Deliver(const std::vector<unsigned char>& bytes, SystemAddress sender) {
    InboundPacket* packet = Packet(bytes, sender);
    const PluginVerdict verdict = Offer(packet);
    if (verdict == PLUGIN_CONTINUE) FreePacket(packet);
    return verdict;
  }
  PluginVerdict Deliver(const BitBuffer& message, SystemAddress sender) {
    return Deliver(std::vector<unsigned char>(message.Data(), message.Data() + message.ByteLength()), sender);
  }
  // Sends recorded with the given MessageId.
  std::vector<const SentMessage*> SentWithId(std::uint8_t id) const {
    std::vector<const SentMessage*> found;
    for (const SentMessage& message : sent) {
      if (message.Id() == id) found.push_back(&message);
    }
    return found;
  }

  // ---- life cycle and security ----
  bool Start(std::uint16_t, std::int32_t, SocketBinding*, std::uint32_t) override { return running = true; }
  void SetUpSecurity(const std::uint32_t*, const std::uint32_t*, const std::uint32_t*, const std::uint32_t*) override {}
  void DropSecurity() override {}
  void AddSecurityException(const char*) override {}
  void RemoveSecurityException(const char*) override {}
  bool IsSecurityException(const char*) override { return false; }
  void SetIncomingLimit(std::uint16_t) override {}
  std::uint16_t IncomingLimit() override { return 0; }
  std::uint16_t ActiveSlotCount() override { return static_cast<std::uint16_t>(connected.size()); }
  void SetJoinPassword(const unsigned char*, std::int32_t) override {}
  void GetJoinPassword(unsigned char*, std::int32_t* inOutLength) override {
    if (inOutLength != nullptr) *inOutLength = 0;
  }
  bool ConnectTo(const char*, std::uint16_t, const unsigned char*, std::int32_t, std::uint32_t) override { return false; }
  void Stop(std::uint32_t, std::uint8_t) override {
    for (PluginInterface* plugin : plugins) plugin->PeerStopping(this);
    running = false;
  }
  bool IsRunning() override { return running; }
  bool ListConnections(SystemAddress* out, std::uint16_t* inOutCount) override {
    if (inOutCount == nullptr) return false;
    if (out != nullptr) {
      const std::size_t n = std::min<std::size_t>(*inOutCount, connected.size());
      std::copy_n(connected.begin(), n, out);
    }
    *inOutCount = static_cast<std::uint16_t>(connected.size());
    return true;
  }

  // ---- sending and receiving ----
  bool SendBuffer(const BitBuffer* message, SendPriority priority, DeliveryKind delivery, std::uint8_t channel,
                  SystemAddress address, bool broadcast) override {
    if (message == nullptr) return false;
    Record(message->Data(), message->BitLength(), priority, delivery, channel, address, broadcast);
    return sendResult;
  }
  bool SendBytes(const unsigned char* data, std::int32_t length, SendPriority priority, DeliveryKind delivery,
                 std::uint8_t channel, SystemAddress address, bool broadcast) override {
    if (data == nullptr || length <= 0) return false;
    Record(data, static_cast<std::uint32_t>(length) * 8u, priority, delivery, channel, address, broadcast);
    return sendResult;
  }
  bool SendGathered(const unsigned char** pieces, const std::int32_t* lengths, std::int32_t pieceCount,
                    SendPriority priority, DeliveryKind delivery, std::uint8_t channel, SystemAddress address,
                    bool broadcast) override {
    std::vector<unsigned char> joined;
    for (std::int32_t i = 0; i < pieceCount; ++i) {
      if (lengths[i] > 0) joined.insert(joined.end(), pieces[i], pieces[i] + lengths[i]);
    }
    if (joined.empty()) return false;
    Record(joined.data(), static_cast<std::uint32_t>(joined.size()) * 8u, priority, delivery, channel, address,
           broadcast);
    return sendResult;
  }
  InboundPacket* NextPacket() override {
    if (!running) return nullptr;
    for (std::size_t i = 0; i < plugins.size(); ++i) plugins[i]->Tick(this);
    while (!receiveQueue.empty()) {
      InboundPacket* packet = receiveQueue.front();
      receiveQueue.pop_front();
      if (Offer(packet) == PLUGIN_CONTINUE) return packet;
    }
    return nullptr;
  }
  void FreePacket(InboundPacket* packet) override {
    if (packet == nullptr) return;
    ++packetsFreed;
    ReleasePacket(packet);
  }
  std::uint16_t SlotCount() override { return static_cast<std::uint16_t>(connected.size()); }

  // ---- remote procedure calls ----
  void RegisterCall(const char*, CallFunction) override {}
  void RegisterMemberCall(const char*, MemberCallFunction) override {}
  void UnregisterCall(const char*) override {}
  void SetIdManager(NetworkIDManager* manager) override { idManager_ = manager; }
  NetworkIDManager* IdManager() override { return idManager_; }
  bool CallBuffer(const char*, const BitBuffer*, SendPriority, DeliveryKind, std::uint8_t, SystemAddress, bool,
                  std::uint32_t*, NetworkID, BitBuffer*) override {
    return false;
  }
  bool Call(const char*, const unsigned char*, std::uint32_t, SendPriority, DeliveryKind, std::uint8_t, SystemAddress,
            bool, std::uint32_t*, NetworkID, BitBuffer*) override {
    return false;
  }

  // ---- connections ----
  void Disconnect(SystemAddress address, bool, std::uint8_t) override {
    const auto it = std::find(connected.begin(), connected.end(), address);
    if (it == connected.end()) return;
    connected.erase(it);
    for (PluginInterface* plugin : plugins) plugin->ConnectionClosing(this, address);
  }
  bool IsLinked(SystemAddress address, bool) override {
    return std::find(connected.begin(), connected.end(), address) != connected.end();
  }
  std::int32_t IndexOfAddress(SystemAddress address) override {
    const auto it = std::find(connected.begin(), connected.end(), address);
    return it == connected.end() ? -1 : static_cast<std::int32_t>(it - connected.begin());
  }
  SystemAddress AddressAtIndex(std::int32_t index) override {
    if (index < 0 || static_cast<std::size_t>(index) >= connected.size()) return UNASSIGNED_SYSTEM_ADDRESS;
    return connected[static_cast<std::size_t>(index)];
  }

  // ---- bans ----
  void Ban(const char*, TimeMs) override {}
  void Unban(const char*) override {}
  void ClearBans() override {}
  bool IsBannedAddress(const char*) override { return false; }

  // ---- pings ----
  void PingOffline(const char*, std::uint16_t, bool, std::uint32_t) override {}
  void PingLink(SystemAddress) override {}
  std::int32_t MeanPingMs(SystemAddress) override { return -1; }
  std::int32_t RecentPingMs(SystemAddress) override { return -1; }
  std::int32_t BestPingMs(SystemAddress) override { return -1; }
  void SetRegularPing(bool) override {}
  void SetPongData(const unsigned char*, std::uint32_t) override {}
  void GetPongData(unsigned char*, std::uint32_t* length) override {
    if (length != nullptr) *length = 0;
  }

  // ---- addresses and link settings ----
  SystemAddress InternalAddressOf(SystemAddress) override { return UNASSIGNED_SYSTEM_ADDRESS; }
  SystemAddress ExternalAddressOf(SystemAddress) override { return UNASSIGNED_SYSTEM_ADDRESS; }
  void SetLinkTimeout(TimeMs, SystemAddress) override {}
  bool SetDefaultMtu(std::int32_t) override { return false; }
  std::int32_t MtuOf(SystemAddress) override { return 1492; }
  std::uint32_t LocalAddressCount() override { return 0; }
  const char* LocalAddressText(std::uint32_t) override { return ""; }
  bool IsLocalAddressText(const char*) override { return false; }
  void SetAllowAddressMigration(bool) override {}
  bool AnnounceTo(const char*, std::uint16_t, const unsigned char*, std::uint32_t, std::uint32_t) override {
    return false;
  }
  void SetPartProgressInterval(std::int32_t interval) override { partProgressInterval = interval; }
  void SetUnreliableExpiry(TimeMs) override {}
  std::int32_t SendLowTtl(const char*, std::uint16_t, std::int32_t, std::uint32_t) override { return 0; }

  // ---- message compression ----
  void SetCountByteFrequencies(bool) override {}
  bool GetByteFrequencies(std::uint32_t*) override { return false; }
  bool BuildCompression(const std::uint32_t*, bool) override { return false; }
  bool DropCompression(bool) override { return false; }
  float OutgoingCompressionRatio() override { return 0.0f; }
  float IncomingCompressionRatio() override { return 0.0f; }

  // ---- plug-ins and local packets ----
  void AddPlugin(PluginInterface* plugin) override {
    if (plugin == nullptr || std::find(plugins.begin(), plugins.end(), plugin) != plugins.end()) return;
    plugins.push_back(plugin);
    plugin->Attached(this);
  }
  void RemovePlugin(PluginInterface* plugin) override {
    const auto it = std::find(plugins.begin(), plugins.end(), plugin);
    if (plugin == nullptr || it == plugins.end()) return;
    plugin->Detached(this);
    *it = plugins.back();
    plugins.pop_back();
  }
  void QueueLocalPacket(InboundPacket* packet, bool atHead) override {
    if (packet == nullptr) return;
    if (atHead) {
      receiveQueue.push_front(packet);
    } else {
      receiveQueue.push_back(packet);
    }
  }
  void SetSendRouter(SendRouter* router) override { router_ = router; }
  SendRouter* ClearSendRouter(SendRouter* router) override {
    SendRouter* was = router_;
    if (router_ == router) router_ = nullptr;
    return was;
  }
  InboundPacket* MakePacket(std::uint32_t byteLength) override {
    InboundPacket* packet = AllocatePacket(byteLength);
    if (packet != nullptr) ++packetsMade;
    return packet;
  }

  // ---- rest ----
  void IgnoredSetting(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void SetSendRateLimit(std::uint32_t) override {}
  bool IgnoredQuery() override { return false; }
  ConnectionStats* LinkStatistics(SystemAddress) override { return nullptr; }
  const char* CallNameOf(const unsigned char*, std::uint32_t, SystemAddress) override { return "[UNKNOWN]"; }
  bool SendOffline(const char*, std::uint16_t, std::uint8_t, const unsigned char*, std::uint32_t,
                   std::uint32_t) override {
    return false;
  }
  // Never blocks: one thread drives this peer, so nothing could arrive while it waited.
  bool WaitForPacket(int) override { return running && !receiveQueue.empty(); }
  void SetPacing(PacingKind kind, SystemAddress) override { pacing = kind; }
  void SetArrivalLimit(std::uint64_t bytes) override { arrivalLimit = bytes; }
  PacingKind PacingOf(SystemAddress) override { return pacing; }

 private:
  void Record(const unsigned char* data, std::uint32_t bitLength, SendPriority priority, DeliveryKind delivery,
              std::uint8_t channel, SystemAddress address, bool broadcast) {
    SentMessage message;
    message.bytes.assign(data, data + (bitLength + 7u) / 8u);
    message.bitLength = bitLength;
    message.priority = priority;
    message.delivery = delivery;
    message.channel = channel;
    message.address = address;
    message.broadcast = broadcast;
    sent.push_back(std::move(message));
  }

  NetworkIDManager* idManager_ = nullptr;
  SendRouter* router_ = nullptr;
};

}  // namespace qv::test
