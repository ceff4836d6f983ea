// NetPeerInterface: the face of the network peer.
//
// One peer binds UDP sockets, connects to and accepts connections from other peers,
// carries messages over each connection reliably or not, and hands every arriving message
// first to its plug-ins and then to the program. All operations are called from one
// application thread. Failures are reported by a false, null, -1 or unassigned result;
// events on the network arrive as packets whose first byte is a MessageId.
#pragma once

#include <cstdint>

#include "peer/InboundPacket.h"
#include "peer/PacketPriority.h"
#include "peer/SocketBinding.h"
#include "platform/Clock.h"
#include "platform/MemoryHooks.h"
#include "reliability/PacingKind.h"
#include "serialize/SystemAddress.h"

namespace qv {

class BitBuffer;
class NetPeerInterface;
class NetworkIDManager;
class PluginInterface;
struct ConnectionStats;

constexpr std::uint32_t MAX_OFFLINE_DATA_LENGTH = 400;  // bytes of data in one unconnected message
constexpr std::uint32_t MAX_JOIN_PASSWORD_BYTES = 255;  // longest password a join request carries

// What a remote call's function receives. It runs on the application thread, inside
// NextPacket. Everything in it is valid only during the call.
struct CallParameters {
  unsigned char* input;        // the argument bits, or null when there are none
  std::uint32_t inputBitLength;  // their number
  SystemAddress sender;        // the calling system
  NetPeerInterface* peer;      // the receiving peer
  std::uint32_t timestamp;     // the call's time prefix in local time; 0 when it had none
  const char* name;            // the registered name
  BitBuffer* reply;            // empty; what the function writes is sent back when asked
};

using CallFunction = void (*)(CallParameters* call);  // a plain function
// An object-bound function: object is the NetworkIDObject* (as void*) that the call's
// NetworkID names in the peer's NetworkIDManager (its parent when it has one).
using MemberCallFunction = void (*)(void* object, CallParameters* call);

// Takes the sends addressed to a single system that is not connected.
class SendRouter {
 public:
  virtual ~SendRouter() = default;
  virtual bool RoutedSend(const unsigned char* data, std::uint32_t bitLength, SendPriority priority,
                          DeliveryKind delivery, std::uint8_t channel, SystemAddress target) = 0;
};

class NetPeerInterface : public MemoryOverride {
 public:
  virtual ~NetPeerInterface() = default;  // stops the peer and releases everything

  // ---- life cycle and security ----
  // Binds one socket per binding, allocates maxConnections slots and starts the update thread.
  // threadSleepMs is the longest the update thread sleeps between cycles; with 0 it sleeps
  // until a datagram arrives, the application queues work, or something falls due.
  virtual bool Start(std::uint16_t maxConnections, std::int32_t threadSleepMs, SocketBinding* bindings,
                     std::uint32_t bindingCount) = 0;
  // Turns secured connections on (only while stopped); e is one word, n eight, p and q four each.
  virtual void SetUpSecurity(const std::uint32_t* publicKeyE, const std::uint32_t* publicKeyN,
                             const std::uint32_t* privateKeyP, const std::uint32_t* privateKeyQ) = 0;
  virtual void DropSecurity() = 0;                                   // secured connections off (only while stopped)
  virtual void AddSecurityException(const char* addressText) = 0;    // systems from here skip the key exchange
  virtual void RemoveSecurityException(const char* addressText) = 0;  // removes matches; null empties the list
  virtual bool IsSecurityException(const char* addressText) = 0;     // true when an entry matches
  virtual void SetIncomingLimit(std::uint16_t limit) = 0;            // connections others may open to us
  virtual std::uint16_t IncomingLimit() = 0;                         // that limit
  virtual std::uint16_t ActiveSlotCount() = 0;                       // slots in use, any connect mode
  // At most MAX_JOIN_PASSWORD_BYTES; longer ones are cut. Null clears it.
  virtual void SetJoinPassword(const unsigned char* data, std::int32_t length) = 0;
  virtual void GetJoinPassword(unsigned char* out, std::int32_t* inOutLength) = 0;   // null out: length only
  // Queues a connection attempt; the outcome arrives later as a message.
  virtual bool ConnectTo(const char* host, std::uint16_t port, const unsigned char* password,
                         std::int32_t passwordLength, std::uint32_t bindingIndex) = 0;
  // Notifies connected systems, waits up to blockDurationMs, stops the thread and frees everything.
  virtual void Stop(std::uint32_t blockDurationMs, std::uint8_t channel) = 0;
  virtual bool IsRunning() = 0;  // from a successful Start until Stop
  // Connected systems: null out stores their number; otherwise fills up to *inOutCount.
  virtual bool ListConnections(SystemAddress* out, std::uint16_t* inOutCount) = 0;

  // ---- sending and receiving ----
  virtual bool SendBuffer(const BitBuffer* message, SendPriority priority, DeliveryKind delivery,
                          std::uint8_t channel, SystemAddress address, bool broadcast) = 0;  // the buffer's bits
  virtual bool SendBytes(const unsigned char* data, std::int32_t length, SendPriority priority,
                         DeliveryKind delivery, std::uint8_t channel, SystemAddress address,
                         bool broadcast) = 0;  // length bytes
  // Joins the pieces of positive length into one message and sends it.
  virtual bool SendGathered(const unsigned char** pieces, const std::int32_t* lengths, std::int32_t pieceCount,
                            SendPriority priority, DeliveryKind delivery, std::uint8_t channel,
                            SystemAddress address, bool broadcast) = 0;
  virtual InboundPacket* NextPacket() = 0;           // runs plug-in Ticks, then the next unconsumed packet
  virtual void FreePacket(InboundPacket* packet) = 0;  // releases a packet; null is ignored
  virtual std::uint16_t SlotCount() = 0;             // remote-system slots (0 after Stop)

  // ---- remote procedure calls ----
  // Only registered names ever run, a plain function only for a call naming no object, an
  // object-bound one only for a call naming an object that the NetworkIDManager holds. A
  // name has 1..255 characters; a peer serves at most 255 names. Registering a name again
  // changes nothing.
  virtual void RegisterCall(const char* name, CallFunction function) = 0;              // plain function
  virtual void RegisterMemberCall(const char* name, MemberCallFunction function) = 0;  // object-bound function
  virtual void UnregisterCall(const char* name) = 0;                                   // removes that name
  virtual void SetIdManager(NetworkIDManager* manager) = 0;  // registry for object-bound calls
  virtual NetworkIDManager* IdManager() = 0;                 // that registry
  // Call with a buffer's bits (null args: none).
  virtual bool CallBuffer(const char* name, const BitBuffer* args, SendPriority priority, DeliveryKind delivery,
                          std::uint8_t channel, SystemAddress address, bool broadcast, std::uint32_t* timestamp,
                          NetworkID objectId, BitBuffer* reply) = 0;
  // Calls name on the system at address (broadcast: on every system but address) with
  // bitLength argument bits, the time *timestamp as a time prefix when not null, and an
  // object when objectId is assigned. Without reply: true once queued. With reply: blocks
  // until the reply's bytes are appended to it (true), or false when none comes in time (30 s,
  // an unreliable call less) or the target is no longer connected; one such call at a time.
  // Packets arriving meanwhile pass the plug-ins and wait in order for NextPacket; calls
  // among them run after this returns.
  virtual bool Call(const char* name, const unsigned char* args, std::uint32_t bitLength, SendPriority priority,
                    DeliveryKind delivery, std::uint8_t channel, SystemAddress address, bool broadcast,
                    std::uint32_t* timestamp, NetworkID objectId, BitBuffer* reply) = 0;

  // ---- connections ----
  virtual void Disconnect(SystemAddress address, bool notify, std::uint8_t channel) = 0;  // closes one connection
  virtual bool IsLinked(SystemAddress address, bool includeInProgress) = 0;  // connected (or connecting)
  virtual std::int32_t IndexOfAddress(SystemAddress address) = 0;           // slot index, -1 when none
  virtual SystemAddress AddressAtIndex(std::int32_t index) = 0;             // connected system in that slot

  // ---- bans ----
  virtual void Ban(const char* addressText, TimeMs durationMs) = 0;  // '*' wildcards; 0 = for ever
  virtual void Unban(const char* addressText) = 0;                   // removes that exact text
  virtual void ClearBans() = 0;                                      // empties the ban list
  virtual bool IsBannedAddress(const char* addressText) = 0;         // a live entry matches

  // ---- pings ----
  virtual void PingOffline(const char* host, std::uint16_t port, bool onlyIfAccepting,
                           std::uint32_t bindingIndex) = 0;             // unconnected ping
  virtual void PingLink(SystemAddress address) = 0;                   // connected ping
  virtual std::int32_t MeanPingMs(SystemAddress address) = 0;         // mean stored round trip; -1 unknown
  virtual std::int32_t RecentPingMs(SystemAddress address) = 0;       // latest round trip; -1 unknown
  virtual std::int32_t BestPingMs(SystemAddress address) = 0;         // lowest round trip; -1 unknown
  virtual void SetRegularPing(bool on) = 0;                           // ping every connection every 5 s
  virtual void SetPongData(const unsigned char* data, std::uint32_t length) = 0;  // appended to unconnected pongs
  virtual void GetPongData(unsigned char* out, std::uint32_t* length) = 0;        // the stored pong data

  // ---- addresses and link settings ----
  virtual SystemAddress InternalAddressOf(SystemAddress address) = 0;  // a system's own idea of its address
  virtual SystemAddress ExternalAddressOf(SystemAddress address) = 0;  // our address as a system saw it
  virtual void SetLinkTimeout(TimeMs ms, SystemAddress address) = 0;   // dead-link time-out
  virtual bool SetDefaultMtu(std::int32_t size) = 0;                   // 512..1492; only while stopped
  virtual std::int32_t MtuOf(SystemAddress address) = 0;               // a connection's datagram size
  virtual std::uint32_t LocalAddressCount() = 0;                       // local IPv4 addresses (at most 10)
  virtual const char* LocalAddressText(std::uint32_t index) = 0;       // dotted text of one of them
  virtual bool IsLocalAddressText(const char* text) = 0;               // "127.0.0.1" or a local address
  virtual void SetAllowAddressMigration(bool allow) = 0;               // accept acceptance in any connect mode
  // Sends MSG_SYSTEM_ADVERTISEMENT with data to host:port.
  virtual bool AnnounceTo(const char* host, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                          std::uint32_t bindingIndex) = 0;
  virtual void SetPartProgressInterval(std::int32_t interval) = 0;  // split progress every n parts; 0 never
  virtual void SetUnreliableExpiry(TimeMs ms) = 0;                  // drop unreliable sends older than ms; 0 never
  // Sends 0x00 0x01 with the given IP time-to-live; the socket layer's result.
  virtual std::int32_t SendLowTtl(const char* host, std::uint16_t port, std::int32_t ttl,
                                  std::uint32_t bindingIndex) = 0;

  // ---- message compression ----
  virtual void SetCountByteFrequencies(bool on) = 0;                    // count bytes of every send
  virtual bool GetByteFrequencies(std::uint32_t out[256]) = 0;          // the counters (while stopped)
  virtual bool BuildCompression(const std::uint32_t frequencies[256], bool forIncoming) = 0;  // while stopped
  virtual bool DropCompression(bool forIncoming) = 0;                   // while stopped
  virtual float OutgoingCompressionRatio() = 0;                         // compressed / raw bytes sent
  virtual float IncomingCompressionRatio() = 0;                         // raw / compressed bytes received

  // ---- plug-ins and local packets ----
  virtual void AddPlugin(PluginInterface* plugin) = 0;     // appends once and calls Attached
  virtual void RemovePlugin(PluginInterface* plugin) = 0;  // calls Detached; the last plug-in takes its place
  virtual void QueueLocalPacket(InboundPacket* packet, bool atHead) = 0;  // into the application's queue
  virtual void SetSendRouter(SendRouter* router) = 0;                     // takes sends to unconnected systems
  virtual SendRouter* ClearSendRouter(SendRouter* router) = 0;            // clears it if it is this one
  virtual InboundPacket* MakePacket(std::uint32_t byteLength) = 0;        // record and data in one block

  // ---- rest ----
  virtual void IgnoredSetting(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) = 0;  // no effect
  virtual void SetSendRateLimit(std::uint32_t bitsPerSecond) = 0;  // outgoing limit for every connection
  virtual bool IgnoredQuery() = 0;                                 // always false
  virtual ConnectionStats* LinkStatistics(SystemAddress address) = 0;  // one connection's, or the sum
  // Name of the remote call a message carries (a number is looked up among our calls for
  // the unassigned address, else among address's numbers); "[UNKNOWN]" when it cannot
  // tell. The text stays valid until the next CallNameOf of this peer.
  virtual const char* CallNameOf(const unsigned char* message, std::uint32_t bitLength, SystemAddress address) = 0;
  // Sends an unconnected message of at most MAX_OFFLINE_DATA_LENGTH bytes.
  virtual bool SendOffline(const char* host, std::uint16_t port, std::uint8_t messageId,
                           const unsigned char* data, std::uint32_t length, std::uint32_t bindingIndex) = 0;

  // ---- waiting and pacing ----
  // Blocks until a packet waits for NextPacket, the peer stops, or timeoutMs passes
  // (negative: no limit); true when a packet waits. Use it instead of a fixed nap.
  virtual bool WaitForPacket(int timeoutMs) = 0;
  // Pacing of what this peer sends (PACING_FAST suits bulk senders): with the unassigned
  // address for every connection now and later, else for that connection only.
  virtual void SetPacing(PacingKind kind, SystemAddress address) = 0;
  // Pacing of the connection to address; for the unassigned or an unknown address, the default.
  virtual PacingKind PacingOf(SystemAddress address) = 0;
  // Receive backpressure: while packets of at least bytes wait for NextPacket, the update
  // thread reads no datagrams, so senders slow to what the application takes (what arrives
  // meanwhile waits in the system's buffer, and beyond it is lost and sent again). An
  // application that stops taking packets for longer than the link time-out loses its
  // connections. 0, the default: no limit.
  virtual void SetArrivalLimit(std::uint64_t bytes) = 0;
};

// Allocates and constructs the peer; null when the allocation fails.
NetPeerInterface* CreatePeer();
// Destroys a peer made by CreatePeer; null is ignored.
void DestroyPeer(NetPeerInterface* peer);

}  // namespace qv
