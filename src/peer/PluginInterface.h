// PluginInterface: the base of every plug-in that a peer carries.
//
// The peer offers every arriving packet to its plug-ins in attach order before the
// application sees it, runs each plug-in's Tick at the start of every NextPacket round,
// and tells plug-ins of its own start, stop and closed connections.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "platform/MemoryHooks.h"
#include "serialize/SystemAddress.h"

namespace qv {

class NetPeerInterface;
struct InboundPacket;
struct ReliableMessage;

// What a plug-in did with a packet.
enum PluginVerdict : std::int32_t {
  PLUGIN_STOP_AND_RELEASE = 0,  // consumed: the peer releases it and takes the next packet
  PLUGIN_CONTINUE = 1,          // not ours: offer it to the next plug-in
  PLUGIN_STOP_AND_KEEP = 2,     // taken over: the plug-in releases it later with FreePacket
};

class PluginInterface : public MemoryOverride {
 public:
  virtual ~PluginInterface() = default;
  virtual void Attached(NetPeerInterface* peer) { (void)peer; }      // in AddPlugin
  virtual void Detached(NetPeerInterface* peer) { (void)peer; }      // in RemovePlugin
  virtual void PeerStarted(NetPeerInterface* peer) { (void)peer; }   // after every successful Start
  virtual void Tick(NetPeerInterface* peer) { (void)peer; }          // at the start of each NextPacket round
  // Offered every packet NextPacket takes; say what was done with it.
  virtual PluginVerdict HandleMessage(NetPeerInterface* peer, InboundPacket* packet) {
    (void)peer;
    (void)packet;
    return PLUGIN_CONTINUE;
  }
  virtual void PeerStopping(NetPeerInterface* peer) { (void)peer; }  // in Stop, before the thread ends
  // In Disconnect, after the close of that connection began.
  virtual void ConnectionClosing(NetPeerInterface* peer, SystemAddress address) {
    (void)peer;
    (void)address;
  }
  // Before every datagram the peer sends outside a connection (may run on the update thread).
  virtual void RawSendObserved(const unsigned char* data, std::uint32_t bitLength, SystemAddress address) {
    (void)data;
    (void)bitLength;
    (void)address;
  }
  // For every datagram the peer handles outside a connection (update thread).
  virtual void RawReceiveObserved(const unsigned char* data, std::uint32_t bitLength, SystemAddress address) {
    (void)data;
    (void)bitLength;
    (void)address;
  }
  // For each message a connection's reliability layer sends or receives (update thread).
  virtual void ReliabilityTrace(const ReliableMessage* message, std::uint32_t datagramNumber,
                                SystemAddress address, TimeMs time, bool isSend) {
    (void)message;
    (void)datagramNumber;
    (void)address;
    (void)time;
    (void)isSend;
  }
};

}  // namespace qv
