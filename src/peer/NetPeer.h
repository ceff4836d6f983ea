// NetPeer: the network peer behind NetPeerInterface.
//
// Two threads share a running peer. The application thread calls the operations; the
// update thread (one per running peer) alone reads the sockets, runs the handshake and
// drives every connection's reliability layer. They hand work across through two
// single-producer rings (commands and connection attempts, application to update thread)
// and one the other way (arrived packets). Everything else both threads touch is guarded
// by `slotLock` (the slots, their reliability layers, the lookup and the per-connection
// settings) or by a lock of its own (bans, pong data, password, security exceptions), or
// is atomic. The update thread holds `slotLock` while it runs a cycle and never while it
// waits, so an application-side query waits at most one cycle.
//
// The update thread sleeps on its sockets, a wake-up from the application thread, or the
// earliest time something falls due (a resend, a paced send, a ping, a time-out); it never
// spins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/AddressPatterns.h"
#include "peer/CallTable.h"
#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "peer/PeerConstants.h"
#include "peer/RemoteSystem.h"
#include "peer/SecureHandshake.h"
#include "platform/DS_ArrayList.h"
#include "platform/DS_OrderedList.h"
#include "platform/DS_Queue.h"
#include "platform/DatagramBatch.h"
#include "platform/Mutex.h"
#include "platform/SingleProducerConsumer.h"
#include "platform/Socket.h"
#include "platform/SocketWaiter.h"
#include "reliability/DatagramSink.h"
#include "reliability/ReliabilityObserver.h"
#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"

namespace qv {

// One queued connection attempt.
struct RequestedConnectionStruct {
  enum Action : std::uint32_t { CONNECT = 1 };
  SystemAddress target;                // whom to connect to; unassigned marks it for removal
  TimeMs nextRequestDue;               // when the next open request is due
  std::uint8_t attempts;               // open requests sent so far
  unsigned char* payload;              // released with the entry; always null here
  unsigned char password[256];         // password for the join request
  std::uint8_t passwordLength;         // its length
  std::uint32_t bindingIndex;          // socket to send from
  std::uint32_t extra;                 // always 0
  std::uint32_t actionToTake;          // what to do on success (CONNECT)
};

// What an application-thread operation asks of the update thread.
enum CommandKind : std::uint32_t {
  COMMAND_SEND = 0,   // send data
  COMMAND_CLOSE = 1,  // close a connection at once
};

// One request from the application thread to the update thread.
struct QueuedCommand {
  std::uint32_t bitLength;   // length of data in bits
  SendPriority priority;     // send priority
  DeliveryKind delivery;     // delivery kind
  std::uint8_t channel;      // ordering channel
  SystemAddress target;      // receiver, or the system to skip when broadcasting
  bool broadcast;            // send to every connected system except target
  std::uint32_t newMode;     // 0, or the connect mode to give the target's slot after the send
  unsigned char* data;       // private copy of the message; null for a close
  std::uint32_t kind;        // a CommandKind
};

// An entry of the update thread's address-to-slot lookup.
struct SlotLookupEntry {
  SystemAddress systemAddress;  // the slot's address
  std::uint32_t index;          // the slot
};
int CompareSlotLookup(const SystemAddress& key, const SlotLookupEntry& entry);

// What a running peer's sockets have carried since Start, every binding together.
struct SocketTraffic {
  DatagramCounters sent;      // datagrams sent, and the system calls that carried them
  DatagramCounters received;  // datagrams read, and the system calls that read them (empty reads included)
};

class NetPeer final : public NetPeerInterface, private DatagramHandler {
 public:
  NetPeer();
  ~NetPeer() override;
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  // ---- NetPeerInterface ----
  bool Start(std::uint16_t maxConnections, std::int32_t threadSleepMs, SocketBinding* bindings,
             std::uint32_t bindingCount) override;
  void SetUpSecurity(const std::uint32_t* publicKeyE, const std::uint32_t* publicKeyN,
                     const std::uint32_t* privateKeyP, const std::uint32_t* privateKeyQ) override;
  void DropSecurity() override;
  void AddSecurityException(const char* addressText) override;
  void RemoveSecurityException(const char* addressText) override;
  bool IsSecurityException(const char* addressText) override;
  void SetIncomingLimit(std::uint16_t limit) override;
  std::uint16_t IncomingLimit() override;
  std::uint16_t ActiveSlotCount() override;
  void SetJoinPassword(const unsigned char* data, std::int32_t length) override;
  void GetJoinPassword(unsigned char* out, std::int32_t* inOutLength) override;
  bool ConnectTo(const char* host, std::uint16_t port, const unsigned char* password, std::int32_t passwordLength,
                 std::uint32_t bindingIndex) override;
  void Stop(std::uint32_t blockDurationMs, std::uint8_t channel) override;
  bool IsRunning() override;
  bool ListConnections(SystemAddress* out, std::uint16_t* inOutCount) override;
  bool SendBuffer(const BitBuffer* message, SendPriority priority, DeliveryKind delivery, std::uint8_t channel,
                  SystemAddress address, bool broadcast) override;
  bool SendBytes(const unsigned char* data, std::int32_t length, SendPriority priority, DeliveryKind delivery,
                 std::uint8_t channel, SystemAddress address, bool broadcast) override;
  bool SendGathered(const unsigned char** pieces, const std::int32_t* lengths, std::int32_t pieceCount,
                    SendPriority priority, DeliveryKind delivery, std::uint8_t channel, SystemAddress address,
                    bool broadcast) override;
  InboundPacket* NextPacket() override;
  void FreePacket(InboundPacket* packet) override;
  std::uint16_t SlotCount() override;
  void RegisterCall(const char* name, CallFunction function) override;
  void RegisterMemberCall(const char* name, MemberCallFunction function) override;
  void UnregisterCall(const char* name) override;
  void SetIdManager(NetworkIDManager* manager) override;
  NetworkIDManager* IdManager() override;
  bool CallBuffer(const char* name, const BitBuffer* args, SendPriority priority, DeliveryKind delivery,
                  std::uint8_t channel, SystemAddress address, bool broadcast, std::uint32_t* timestamp,
                  NetworkID objectId, BitBuffer* reply) override;
  bool Call(const char* name, const unsigned char* args, std::uint32_t bitLength, SendPriority priority,
            DeliveryKind delivery, std::uint8_t channel, SystemAddress address, bool broadcast,
            std::uint32_t* timestamp, NetworkID objectId, BitBuffer* reply) override;
  void Disconnect(SystemAddress address, bool notify, std::uint8_t channel) override;
  bool IsLinked(SystemAddress address, bool includeInProgress) override;
  std::int32_t IndexOfAddress(SystemAddress address) override;
  SystemAddress AddressAtIndex(std::int32_t index) override;
  void Ban(const char* addressText, TimeMs durationMs) override;
  void Unban(const char* addressText) override;
  void ClearBans() override;
  bool IsBannedAddress(const char* addressText) override;
  void PingOffline(const char* host, std::uint16_t port, bool onlyIfAccepting, std::uint32_t bindingIndex) override;
  void PingLink(SystemAddress address) override;
  std::int32_t MeanPingMs(SystemAddress address) override;
  std::int32_t RecentPingMs(SystemAddress address) override;
  std::int32_t BestPingMs(SystemAddress address) override;
  void SetRegularPing(bool on) override;
  void SetPongData(const unsigned char* data, std::uint32_t length) override;
  void GetPongData(unsigned char* out, std::uint32_t* length) override;
  SystemAddress InternalAddressOf(SystemAddress address) override;
  SystemAddress ExternalAddressOf(SystemAddress address) override;
  void SetLinkTimeout(TimeMs ms, SystemAddress address) override;
  bool SetDefaultMtu(std::int32_t size) override;
  std::int32_t MtuOf(SystemAddress address) override;
  std::uint32_t LocalAddressCount() override;
  const char* LocalAddressText(std::uint32_t index) override;
  bool IsLocalAddressText(const char* text) override;
  void SetAllowAddressMigration(bool allow) override;
  bool AnnounceTo(const char* host, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                  std::uint32_t bindingIndex) override;
  void SetPartProgressInterval(std::int32_t interval) override;
  void SetUnreliableExpiry(TimeMs ms) override;
  std::int32_t SendLowTtl(const char* host, std::uint16_t port, std::int32_t ttl, std::uint32_t bindingIndex) override;
  void SetCountByteFrequencies(bool on) override;
  bool GetByteFrequencies(std::uint32_t out[256]) override;
  bool BuildCompression(const std::uint32_t frequencies[256], bool forIncoming) override;
  bool DropCompression(bool forIncoming) override;
  float OutgoingCompressionRatio() override;
  float IncomingCompressionRatio() override;
  void AddPlugin(PluginInterface* plugin) override;
  void RemovePlugin(PluginInterface* plugin) override;
  void QueueLocalPacket(InboundPacket* packet, bool atHead) override;
  void SetSendRouter(SendRouter* router) override;
  SendRouter* ClearSendRouter(SendRouter* router) override;
  InboundPacket* MakePacket(std::uint32_t byteLength) override;
  void IgnoredSetting(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) override;
  void SetSendRateLimit(std::uint32_t bitsPerSecond) override;
  bool IgnoredQuery() override;
  ConnectionStats* LinkStatistics(SystemAddress address) override;
  const char* CallNameOf(const unsigned char* message, std::uint32_t bitLength, SystemAddress address) override;
  bool SendOffline(const char* host, std::uint16_t port, std::uint8_t messageId, const unsigned char* data,
                   std::uint32_t length, std::uint32_t bindingIndex) override;

  // ---- beyond the interface ----
  // Lets several processes share the ports of the bindings (SO_REUSEPORT; each remote
  // system's datagrams always reach the same process). Takes effect at the next Start.
  void SetSharedPorts(bool share) { sharedPorts = share; }
  // Blocks the application thread until a packet waits for NextPacket, the peer stops, or
  // timeoutMs passes (negative: no limit); true when a packet waits. Use it instead of
  // napping between NextPacket calls (plug-ins' Tick runs only in NextPacket).
  bool WaitForPacket(int timeoutMs) override;
  // Pacing of what this peer sends: with the unassigned address, for every connection now
  // and every later one (PACING_WRITTEN until set); with an address, for that connection.
  void SetPacing(PacingKind kind, SystemAddress address = UNASSIGNED_SYSTEM_ADDRESS) override;
  void SetArrivalLimit(std::uint64_t bytes) override;
  // Pacing of the connection to address; with the unassigned address or an unknown one,
  // what new connections get.
  PacingKind PacingOf(SystemAddress address) override;
  // Datagrams and system calls of this peer's sockets since Start (all zero while stopped):
  // batching puts many datagrams in one call.
  SocketTraffic SocketTrafficCounts();
  // Longest wait of a blocking Call for its reply (DEFAULT_CALL_REPLY_TIMEOUT_MS at first);
  // an unreliable call waits less (see Call).
  void SetCallReplyTimeout(TimeMs ms) { callReplyTimeoutMs = ms; }

  // ---- for tests and fuzz harnesses ----
  // Hands one datagram to the dispatcher as if it had arrived on binding bindingIndex
  // from sender, with the update thread's lock held. The peer must be running.
  void InjectDatagram(SystemAddress sender, const unsigned char* data, std::uint32_t length,
                      std::uint32_t bindingIndex);
  // Connect mode of the slot of address (in use or not); MODE_IDLE when there is none.
  ConnectMode ModeOf(SystemAddress address);
  // Ping samples of the slot of address, for tests of the sample rules.
  bool PingSamplesOf(SystemAddress address, PingSample out[PING_SAMPLE_COUNT], std::uint16_t* lowest,
                     std::uint32_t* nextIndex);
  // Takes a pong as the update thread would, arriving at nowMs for the connected system address.
  void TakePongSample(SystemAddress address, TimeMs sentTime, TimeMs remoteTime, TimeMs nowMs);
  // Renews the cookie secret now, as an offer made after its expiry would.
  void RenewCookieSecret();
  // Hands one message to the connected-message handling as if it had come over sender's
  // connection (a copy of the bytes; nothing happens without a slot in use for sender),
  // with the update thread's lock held. The peer must be running.
  void InjectConnectedMessage(SystemAddress sender, const unsigned char* data, std::uint32_t length);

 private:
  // The slot's datagrams go out through this, past the reflection guard.
  class SlotSink : public DatagramSink {
   public:
    SlotSink(NetPeer& peer, RemoteSystem& slot) : peer_(peer), slot_(slot) {}
    void SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress address) override;

   private:
    NetPeer& peer_;
    RemoteSystem& slot_;
  };
  // Hands the reliability layers' trace calls to the plug-ins.
  class PluginTrace : public ReliabilityObserver {
   public:
    explicit PluginTrace(NetPeer& peer) : peer_(peer) {}
    void ReliabilityTrace(const ReliableMessage* message, std::uint32_t datagramNumber, SystemAddress address,
                          TimeMs time, bool isSend) override;

   private:
    NetPeer& peer_;
  };

  // ---- life cycle (NetPeer.cpp) ----
  void UpdateThreadMain();
  void ReleaseCommands();
  void ReleaseRequestedConnections();
  void CloseSockets();
  // CloseLink: notify sends the goodbye first; immediate (update thread only) frees the slot now.
  void CloseLink(SystemAddress address, bool notify, bool immediate, std::uint8_t channel);
  void NotifyAndClose(SystemAddress address, bool immediate, std::uint8_t channel);
  void FreeSlotNow(SystemAddress address, TimeUs now);

  // ---- update cycle (NetPeerUpdate.cpp) ----
  bool RunCycle(TimeUs now);
  void FlushSends();  // sends what the cycle queued on every socket
  void RunCommands(TimeUs now);
  void RunConnectionAttempts(TimeUs now);
  void UpdateSlot(std::uint32_t index, TimeUs now);
  bool SlotIsDead(const RemoteSystem& slot, TimeMs nowMs, TimeUs now);
  bool CloseIfDead(std::uint32_t index, TimeMs nowMs, TimeUs now);  // reports and frees a dead slot
  void HandleArrivedMessage(std::uint32_t index, unsigned char* data, std::uint32_t bitLength, TimeUs now);
  void PublishLocal(MessageId id, SystemAddress sender, std::uint16_t senderIndex);
  void Publish(InboundPacket* packet);  // to the application, waking it when it waits
  void PublishBlock(unsigned char* data, std::uint32_t byteCount, std::uint32_t bitCount, SystemAddress sender,
                    std::uint16_t senderIndex);
  // Milliseconds the thread may sleep before something falls due (at most cap).
  int WaitBudgetMs(TimeUs now, int cap);
  TimeUs SlotDue(const RemoteSystem& slot, TimeUs now) const;  // when the slot next has work
  void TouchAllSlots();  // settings changed: every slot gets looked at in the next cycle

  // ---- unconnected traffic and the handshake (NetPeerDispatch.cpp) ----
  void HandleDatagram(std::uint32_t address, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                      std::uint32_t bindingIndex) override;
  void Dispatch(SystemAddress sender, unsigned char* data, std::uint32_t length, std::uint32_t bindingIndex,
                TimeUs now);
  void HandleOpenReply(SystemAddress sender, std::uint32_t bindingIndex, TimeUs now);
  void SendJoinRequest(std::uint32_t index, TimeUs now);
  bool RemoveAttemptsTo(SystemAddress sender);
  void HandleOpenRequest(SystemAddress sender, std::uint32_t bindingIndex, std::uint32_t length, TimeUs now);
  void HandleOffline(SystemAddress sender, const char* senderText, const unsigned char* data, std::uint32_t length,
                     std::uint32_t bindingIndex);
  // Sends a datagram outside any connection (observers first); from the update thread.
  void SendRaw(std::uint32_t bindingIndex, const unsigned char* data, std::uint32_t length, SystemAddress target);
  void SendShortAnswer(std::uint32_t bindingIndex, MessageId id, SystemAddress target);
  void ObserveReceive(const unsigned char* data, std::uint32_t length, SystemAddress sender);
  void ObserveSend(const unsigned char* data, std::uint32_t bitLength, SystemAddress target);
  void HandleJoinRequest(std::uint32_t index, const unsigned char* message, std::uint32_t length, TimeUs now);
  void AcceptJoin(std::uint32_t index, TimeUs now);
  std::uint16_t IncomingCount() const;
  bool ResolveHost(const char* host, char* textOut) const;

  // ---- slots and control messages (NetPeerSlots.cpp) ----
  RemoteSystem* FindSlotLocked(SystemAddress address, bool inUseOnly);  // linear scan
  std::int32_t SlotIndexLinear(SystemAddress address);
  std::int32_t SlotIndexOf(SystemAddress address);  // the update thread's lookup
  RemoteSystem* AssignSlot(SystemAddress address, ConnectMode mode, std::uint32_t bindingIndex, TimeUs now);
  void SetMode(RemoteSystem& slot, ConnectMode mode);
  void SendPing(std::uint32_t index, DeliveryKind delivery, TimeUs now);
  void HandlePing(std::uint32_t index, const unsigned char* data, TimeUs now);
  void HandlePong(RemoteSystem& slot, TimeMs sentTime, TimeMs remoteTime, TimeMs nowMs);
  bool HandlePeerJoined(std::uint32_t index, unsigned char* data, std::uint32_t bitLength, TimeUs now);
  bool HandleAccepted(std::uint32_t index, unsigned char* data, TimeUs now);
  std::int32_t ClockOffsetOf(SystemAddress address);

  // ---- the secured handshake (NetPeerSecurity.cpp) ----
  bool NeedsKeyExchange(const RemoteSystem& slot);  // security on and the system is no exception
  void SendSecureOffer(std::uint32_t index, TimeUs now);
  void HandleSecureOffer(std::uint32_t index, const unsigned char* message, TimeUs now);
  void HandleSecureAnswer(std::uint32_t index, const unsigned char* message, std::uint32_t length, TimeUs now);
  void AcceptSecure(std::uint32_t index, const unsigned char* key, TimeUs now);
  // Trial decryption: installs the slot's link key once a datagram opens with it.
  void TryLinkKey(RemoteSystem& slot, const unsigned char* data, std::uint32_t length);
  // A requester that pinned the server's key refuses an acceptance that came without the
  // key exchange; true when it did.
  bool RefuseUnsecuredAcceptance(std::uint32_t index);
  void ReportKeyMismatch(std::uint32_t index);  // MSG_SERVER_KEY_MISMATCH, and the slot closes

  // ---- send and receive paths (NetPeerSendReceive.cpp) ----
  void QueueSend(const unsigned char* data, std::uint32_t bitLength, SendPriority priority, DeliveryKind delivery,
                 std::uint8_t channel, SystemAddress address, bool broadcast, std::uint32_t newMode);
  bool SendNow(unsigned char* data, std::uint32_t bitLength, SendPriority priority, DeliveryKind delivery,
               std::uint8_t channel, SystemAddress address, bool broadcast, bool mayKeepData, TimeUs now);
  InboundPacket* TakePacket();
  // Blocks until the update thread publishes a packet, the peer stops, or timeoutMs passes
  // (negative: no limit); true when one is published and not yet taken.
  bool WaitForArrival(int timeoutMs);
  void ConvertTimePrefix(InboundPacket* packet);

  // ---- remote calls (NetPeerCalls.cpp) ----
  bool RunCall(InboundPacket* packet);  // runs a call that arrived; false when refused
  // A MSG_REMOTE_CALL_REPLY taken from the queue: kept when a blocking Call waits for it.
  void CaptureReply(const InboundPacket* packet);
  // While a blocking Call waits: the packets that arrive pass the plug-ins and are kept in
  // order for NextPacket. True when the reply came.
  bool ProcessWhileWaiting();
  // Waits for the reply of the call just sent; false when none came in time or the target
  // is no longer connected.
  bool AwaitReply(BitBuffer* reply, SystemAddress address, bool broadcast, bool viaRouter, DeliveryKind delivery);
  bool CallTargetConnected(SystemAddress address, bool broadcast);  // a connected system the reply can come from
  InboundPacket* TakePassedPacket();  // the oldest packet kept during a blocking Call, or null
  void ReleaseCallState();            // Stop: no call waits, kept packets are freed
  void HandleCallIndex(RemoteSystem& slot, const unsigned char* data, std::uint32_t bitLength);  // update thread

  // ---- state shared by both threads ----
  std::atomic<bool> stopRequested{true};        // stopped or stopping; the update thread runs while false
  std::atomic<bool> updateThreadActive{false};  // the update thread is running its loop
  std::atomic<bool> regularPing{false};         // ping every connection every 5 s
  std::atomic<std::uint16_t> incomingLimit{0};  // connections others may open to us
  std::atomic<bool> allowAddressMigration{false};  // accept an acceptance in any mode
  std::atomic<bool> countByteFrequencies{false};   // count the bytes of every send
  std::atomic<std::uint32_t> plainBytesOut{0};  // compression counters
  std::atomic<std::uint32_t> packedBytesOut{0};
  std::atomic<std::uint32_t> packedBytesIn{0};
  std::atomic<std::uint32_t> plainBytesIn{0};

  Mutex slotLock;  // slots, lookup, layers and per-connection settings (re-entrant: observers may query)
  std::uint16_t slotCount = 0;                   // slots; 0 when stopped
  std::unique_ptr<RemoteSystem[]> remoteSystemList;  // the slots
  DS_OrderedList<SystemAddress, SlotLookupEntry, CompareSlotLookup> remoteSystemLookup;  // slots in use by address
  std::int32_t partProgressInterval = 0;         // per-connection settings, copied into new slots
  TimeMs unreliableExpiryMs = 0;
  TimeMs defaultTimeoutMs = DEFAULT_CONNECTION_TIMEOUT_MS;
  std::uint32_t sendRateLimit = 0;
  PacingKind defaultPacing = PACING_WRITTEN;    // pacing of new connections
  ConnectionStats statsSum = {};                 // LinkStatistics of all connections

  std::mutex passwordLock;                       // guards the join password
  unsigned char joinPassword[MAX_PASSWORD_BYTES + 1] = {};
  std::uint8_t joinPasswordLength = 0;

  std::mutex pongDataLock;                       // guards pongData
  BitBuffer pongData;                            // appended to unconnected pongs

  BanList bans;                                  // banned address patterns
  AddressPatternList securityExceptions;         // systems that skip the key exchange

  SingleProducerConsumer<RequestedConnectionStruct> requestedConnections;  // attempts (app -> update)
  SingleProducerConsumer<QueuedCommand> commandQueue;                      // sends and closes (app -> update)
  SingleProducerConsumer<InboundPacket*> arrivals;                         // packets (update -> app)
  std::atomic<std::uint32_t> arrivalsPending{0};  // published in arrivals, not yet taken
  std::atomic<std::uint64_t> arrivalBytes{0};     // bytes of packets published and not yet handed out
  std::atomic<std::uint64_t> arrivalLimit{0};     // SetArrivalLimit's bytes; 0: none
  std::atomic<bool> readingPaused{false};         // the last cycle read no socket: arrivalBytes at the limit
  std::atomic<bool> applicationWaiting{false};    // the application sleeps in WaitForPacket
  std::mutex arrivalLock;                         // with arrivalSignal, for that sleep
  std::condition_variable arrivalSignal;

  // ---- set while stopped, read by both threads ----
  std::vector<SocketHandle> sockets;             // one per binding
  // One per binding: the datagrams a cycle sends, flushed before the update thread sleeps.
  // Their contents change under slotLock only.
  std::vector<std::unique_ptr<SendBatch>> sendBatches;
  std::unique_ptr<ReceiveBatch> receiveBatch;    // reads every socket (update thread, under slotLock)
  std::uint32_t socketCount = 0;                 // sockets.size() while running
  std::int32_t threadSleepMs = 0;                // longest wait between cycles; 0 = until something is due
  SystemAddress ownAddress = UNASSIGNED_SYSTEM_ADDRESS;  // first binding's address, first socket's port
  char localAddresses[LOCAL_ADDRESS_LIST_BYTES] = {};     // this machine's addresses
  bool localAddressesRead = false;               // localAddresses has been filled
  std::int32_t defaultMtu = MAX_MTU;             // datagram size limit of new connections
  bool sharedPorts = false;                      // bind with SO_REUSEPORT
  std::unique_ptr<HuffmanCodeTree> incomingTree;  // decompression of arrivals, when set
  std::unique_ptr<HuffmanCodeTree> outgoingTree;  // compression of sends, when set
  bool securityEnabled = false;                  // joins go through the key exchange
  RsaKeyPair keyPair;                            // what we offer; without factors we accept no exchange
  bool serverKeyPinned = false;                  // as a requester, we demand expectedServerKey
  std::uint32_t expectedServerKeyE = 0;          // the demanded public exponent
  unsigned char expectedServerKeyN[PUBLIC_MODULUS_BYTES] = {};  // the demanded modulus, as offered
  std::uint32_t byteFrequencies[256] = {};       // counted byte values of sends (update thread)
  SocketWaiter waiter;                           // the update thread's sleep
  std::thread updateThread;                      // the update thread while running

  // ---- application thread only ----
  DS_ArrayList<PluginInterface*> plugins;        // in attach order (written under slotLock)
  DS_Queue<InboundPacket*> receiveQueue{16};     // packets the application has not taken yet
  SendRouter* sendRouter = nullptr;              // takes sends to systems not connected
  NetworkIDManager* idManager = nullptr;         // registry for object-bound calls
  char localAddressText[LOCAL_ADDRESS_ENTRY_BYTES] = {};  // LocalAddressText's answer
  char callNameText[CALL_NAME_BUFFER_BYTES] = {};  // CallNameOf's answer
  CallTable callMap;                             // the calls this peer serves, by number
  // Where the blocking Call stands: REPLY_WAITING while it waits for its reply.
  enum ReplyWait : std::uint8_t { REPLY_IDLE, REPLY_WAITING, REPLY_ARRIVED };
  ReplyWait waitingForReply = REPLY_IDLE;
  BitBuffer* replyBuffer = nullptr;              // where that reply goes
  SystemAddress replySender = UNASSIGNED_SYSTEM_ADDRESS;  // who must send it (or be skipped, broadcasting)
  bool replyBroadcast = false;                   // the call went to everyone but replySender
  DS_Queue<InboundPacket*> passedDuringCall{0};  // packets the plug-ins passed on while a Call waited
  TimeMs callReplyTimeoutMs = DEFAULT_CALL_REPLY_TIMEOUT_MS;  // longest wait for a reply
  struct CallTarget {
    SystemAddress address;  // a system the call goes to
    std::uint8_t number;    // its number for the call's name; NO_CALL_NUMBER: send the name
  };
  std::vector<CallTarget> callTargets;           // Call's scratch list

  // ---- update thread only ----
  PluginTrace pluginTrace{*this};                // observer handed to every layer
  HandshakeCookies cookies;                      // cookie secrets (also drawn while stopped)
  unsigned char receiveScratch[MAX_DATAGRAM_BYTES] = {};  // a received datagram, opened in place
  TimeUs cycleNow = 0;                           // the clock of the current cycle
  static constexpr TimeMs NO_ATTEMPT_DUE = 0;    // nextAttemptDue when no attempt waits
  TimeMs nextAttemptDue = NO_ATTEMPT_DUE;        // earliest next open request, for the wait
  bool attemptWaiting = false;                   // a connection attempt is queued
};

}  // namespace qv
