// ReliabilityLayer: the per-connection engine between the peer and the datagrams.
//
// Sending: Send queues a message (splitting it when it does not fit one datagram) in one of
// four priority queues; Update fills datagrams from the resend queue and the send queues at
// the pace the connection's Pacer allows (the written pace of LinkTiming, or FastPacing,
// chosen with SetPacing), and hands them to a DatagramSink. Reliable messages stay in
// the resend queue until acknowledged and are resent after twice the mean round trip plus
// 100 ms.
// Receiving: HandleDatagram applies the acknowledgements a datagram carries, and takes its
// messages through the duplicate test, reassembly, ordering or sequencing into the output
// queue, from which Receive hands complete messages out.
//
// Every operation takes the time as `now`; the layer never reads a clock. It has no lock:
// one thread (the peer's update thread) drives it.
//
// Memory held for a hostile or broken peer is bounded:
// - Incomplete split messages and early RELIABLE_ORDERED messages together may hold at most
//   the receive budget (DEFAULT_RECEIVE_BUDGET_BYTES, 256 MiB, settable), each message
//   charged its payload plus RECEIVE_RECORD_CHARGE bytes, each split message in progress
//   RECEIVE_RECORD_CHARGE more. A fragment or message that would go past it is refused: an
//   unreliable split message is dropped whole; a reliable one, already acknowledged and
//   now undeliverable, marks the connection dead, so the peer closes it.
// - A fragment whose index is already held, lies outside its count, or whose count differs
//   from its split message's is discarded.
// - At most ACK_RANGE_LIMIT acknowledgement ranges wait; a reliable message that arrives
//   while the list is full is delivered but not acknowledged yet (its resend will be).
// - The receive window holds at most 1 000 001 slots (ReceiveWindow).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "platform/DS_BPlusTree.h"
#include "platform/DS_MemoryPool.h"
#include "platform/DS_OrderedList.h"
#include "platform/DS_Queue.h"
#include "platform/DS_RangeList.h"
#include "reliability/ConnectionStats.h"
#include "reliability/DatagramSink.h"
#include "reliability/FastPacing.h"
#include "reliability/LinkTiming.h"
#include "reliability/Pacer.h"
#include "reliability/PacketPriority.h"
#include "reliability/ReceiveWindow.h"
#include "reliability/ReliabilityObserver.h"
#include "reliability/ReliableMessage.h"
#include "reliability/WrittenPace.h"
#include "secure/DataBlockEncryptor.h"
#include "serialize/BitBuffer.h"
#include "serialize/SystemAddress.h"

namespace qv {

constexpr std::uint64_t DEFAULT_RECEIVE_BUDGET_BYTES = 256ull << 20;  // held for reassembly and ordering
constexpr std::uint32_t RECEIVE_RECORD_CHARGE = 128;     // budget bytes charged per held record
constexpr std::uint32_t ACK_RANGE_LIMIT = 16384;         // acknowledgement ranges that may wait
constexpr TimeMs DEFAULT_LINK_TIMEOUT_MS = 10000;        // dead-connection and stale-fragment time-out
constexpr TimeUs RELIABLE_START_PERIOD_US = 60000000;    // after a reset, unreliable sends go reliably this long
constexpr TimeUs RATE_WINDOW_US = 10000000;              // length of the statistics' rate window
constexpr TimeUs BANDWIDTH_DEBT_STOP_US = 30000;         // bandwidth debt that ends a burst
constexpr TimeUs NO_ACTION_DUE = ~TimeUs{0};            // NextActionTime when nothing waits
constexpr std::uint32_t SCRATCH_BUFFER_BYTES = 1513;     // storage of the datagram being built

// Ordering of a list of records by one 32-bit field.
int CompareSplitIndex(const std::uint32_t& key, ReliableMessage* const& message);
int CompareOrderingIndex(const std::uint32_t& key, ReliableMessage* const& message);

// A split message being reassembled.
struct SplitChannel {
  TimeUs lastArrival = 0;  // arrival of the newest fragment
  DS_OrderedList<std::uint32_t, ReliableMessage*, CompareSplitIndex> fragments;  // by splitIndex
  std::uint16_t splitId = 0;   // the split message's id
  std::uint64_t charge = 0;    // receive budget bytes it holds
};
int CompareSplitId(const std::uint16_t& key, SplitChannel* const& channel);

using OutOfOrderList = DS_OrderedList<std::uint32_t, ReliableMessage*, CompareOrderingIndex>;

class ReliabilityLayer {
 public:
  // A layer with empty queues whose variables start at now.
  explicit ReliabilityLayer(TimeUs now);
  ~ReliabilityLayer();  // discards every message
  ReliabilityLayer(const ReliabilityLayer&) = delete;
  ReliabilityLayer& operator=(const ReliabilityLayer&) = delete;

  // ---- sending ----
  // Queues one message of bitLength bits. A kind outside 0..4 becomes RELIABLE, a priority
  // outside 0..3 PRIORITY_HIGH, a channel of 32 or more 0; in the first 60 s after a reset
  // unreliable kinds go reliably. With copyData the bytes are copied; otherwise the layer
  // takes data, a block from AllocateBlock. False, with nothing taken, for 0 bits or when no
  // record can be had.
  bool Send(unsigned char* data, std::uint32_t bitLength, int priority, int deliveryKind,
            std::uint32_t orderingChannel, bool copyData, std::uint32_t mtu, TimeUs now);
  // Sends what is due to address through sink: acknowledgements, resends, new messages, at
  // the pace and under the bits-per-second limit (0 = none); then drops stale unreliable
  // split messages. The observer (may be null) sees every message written.
  void Update(DatagramSink& sink, SystemAddress address, std::uint32_t mtu, TimeUs now,
              std::uint32_t bitsPerSecondLimit, ReliabilityObserver* observer);
  bool HasPendingOutput() const;  // messages queued, acknowledgements waiting, or messages unacknowledged
  bool HasPendingAcks() const;    // acknowledgement ranges waiting to be sent
  // Earliest time from now on at which Update has something to do (an acknowledgement, a
  // paced send, a resend, the dead-link test); NO_ACTION_DUE when nothing waits.
  TimeUs NextActionTime(TimeUs now) const;
  // Chooses how this connection paces what it sends: PACING_WRITTEN (after construction)
  // or PACING_FAST. Only this sender changes; the choice survives Reset.
  void SetPacing(PacingKind kind, TimeUs now);
  PacingKind Pacing() const { return pacer->Kind(); }  // the pacing in use
  void SetUnreliableExpiryMs(TimeMs ms) { unreliableExpiry = static_cast<TimeUs>(ms) * 1000u; }  // 0 = never
  // 16-byte link key: seal every datagram from now on; null: stop sealing. Sealed datagrams
  // stay within mtu - 28 bytes. A message still queued that was cut for unsealed datagrams
  // is cut again when its turn comes. One already sent, or the rest of a split message
  // partly sent, cannot be cut again: if it no longer fits when it is due, an unreliable
  // one is dropped and a reliable one leaves the link dead (the handshake sends nothing
  // that large before the key).
  void SetLinkKey(const unsigned char* key);
  bool HasLinkKey() const { return encryptor.KeyInstalled(); }
  // Discards every queued and stored message; with resetVariables also starts the
  // connection's numbering, timing and statistics afresh at now.
  void Reset(bool resetVariables, TimeUs now);

  // ---- receiving ----
  // Handles one datagram from the connection, opening it in place when a key is set. False
  // when it did not open, its acknowledgement block was malformed, or it held neither
  // acknowledgements nor a readable message. 2 bytes or fewer: ignored, true.
  bool HandleDatagram(unsigned char* bytes, std::uint32_t length, SystemAddress address,
                      ReliabilityObserver* observer, TimeUs now);
  // Pops the oldest complete message: stores its payload (a block the caller releases with
  // ReleaseBlock) and returns its bit count; 0 when none waits.
  std::uint32_t Receive(unsigned char** data);
  void SetProgressInterval(std::uint32_t parts) { splitProgressInterval = parts; }  // 0 = no progress reports
  // Drops unreliable split messages whose last fragment came more than timeoutMs ago.
  void DropStaleSplitMessages(TimeUs now);
  void SetReceiveBudget(std::uint64_t bytes) { receiveBudget = bytes; }  // see the header comment
  std::uint64_t ReceiveBudget() const { return receiveBudget; }
  std::uint64_t ReceiveHeld() const { return receiveHeld; }  // budget bytes in use

  // ---- timing and statistics ----
  const ConnectionStats& ReadStats();  // the counters, with the queried fields filled in
  TimeUs LatestRoundTrip() const { return timing.lastRtt; }
  void SetTimeoutMs(TimeMs ms) { timeoutMs = ms; }
  TimeMs GetTimeoutMs() const { return timeoutMs; }
  bool IsLinkDead() const { return deadConnection; }
  // True when reliable data has waited more than timeoutMs without acknowledgement progress.
  bool TestLinkDead(TimeUs now) const;
  const LinkTiming& Timing() const { return timing; }  // round trips and the written pace
  const FastPacing& Fast() const { return fastPace; }  // what the fast pacing measured (when in use)
  const ReceiveWindow& Window() const { return receiveWindow; }  // duplicate test state

 private:
  struct FillResult {
    bool hasContent = false;     // acknowledgements or messages were written
    bool messageLeftOut = false;  // a message did not fit
  };
  // What the pacer charges a message: its estimated size on the wire, in bytes.
  static std::uint32_t PacingCharge(const ReliableMessage& message);

  // sending (ReliabilitySend.cpp)
  // Cuts whole (not itself queued) into fragments for the link's budget, with the next
  // splitId; each points into payload (whose bytes are whole's) and holds it as a user.
  // False, with nothing made and payload as it was, when memory fails.
  bool SplitMessage(const ReliableMessage& whole, std::uint32_t mtu, SharedPayload& payload,
                    std::vector<ReliableMessage*>& fragments);
  // Cuts the message at the head of queue again for the present budget; false when it
  // has partly gone out (see SetLinkKey) or memory fails.
  bool RecutQueueHead(DS_Queue<ReliableMessage*>& queue, std::uint32_t mtu);
  // True when message is bigger than a datagram of mtu can carry as it stands (it was cut
  // for a bigger budget).
  bool Outgrown(const ReliableMessage& message, std::uint32_t mtu) const;
  // Whether message fits what is left of available bits in the datagram being built.
  bool Fits(const BitBuffer& buffer, const ReliableMessage& message, bool firstMessage, std::uint32_t available) const;
  // Fills one datagram; first transmissions stop once windowRoom bytes have been charged.
  FillResult FillDatagram(BitBuffer& buffer, std::uint32_t mtu, TimeUs now, SystemAddress address,
                          ReliabilityObserver* observer, std::uint64_t windowRoom);
  bool SendQueuesEmpty() const;
  std::uint32_t WriteAcks(BitBuffer& buffer, std::uint32_t mtu);
  void SendDatagram(DatagramSink& sink, SystemAddress address, BitBuffer& buffer);
  void AddBandwidthDebt(std::uint32_t bits, std::uint32_t bitsPerSecondLimit);
  void WriteMessageHeaderOnce(BitBuffer& buffer, bool& wroteHeader, TimeUs now);

  // receiving (ReliabilityReceive.cpp)
  bool ApplyAcks(BitBuffer& buffer, TimeUs now);
  void ProcessMessage(ReliableMessage* message, TimeUs now);
  ReliableMessage* Reassemble(ReliableMessage* fragment, TimeUs now);
  void DeliverOrdered(ReliableMessage* message);
  void DropSplitChannel(unsigned index);
  bool ChargeReceive(std::uint64_t bytes);
  ReliableMessage* NewRecord();

  // lifecycle (ReliabilityLayer.cpp)
  void DiscardAll();
  void Discard(ReliableMessage* message);

  // The fields, receiving and sending together.
  std::unique_ptr<OutOfOrderList> outOfOrderLists[ORDERING_CHANNEL_COUNT];  // early ordered messages, by index
  DS_Queue<ReliableMessage*> outputQueue;  // complete messages for the peer
  DS_RangeList<std::uint32_t> ackRanges;   // reliable numbers received, not yet acknowledged
  std::uint32_t splitProgressInterval = 0;  // progress report every this many fragments
  TimeUs unreliableExpiry = 0;              // unreliable messages waiting longer are dropped; 0 = never
  DS_BPlusTree<std::uint32_t, ReliableMessage*, 32> resendTree;  // sent reliable messages not yet acknowledged
  DS_Queue<ReliableMessage*> resendQueue;   // sent reliable messages in order of last transmission
  DS_Queue<ReliableMessage*> sendQueues[SEND_PRIORITY_COUNT];  // waiting messages per priority
  DS_OrderedList<std::uint16_t, SplitChannel*, CompareSplitId> splitChannels;  // reassembly by splitId
  std::uint32_t nextMessageNumber = 0;      // number of the next message put into a datagram
  TimeUs lastProgressTime = 0;              // last acknowledgement progress; 0 = nothing awaited
  BitBuffer scratchBuffer;                  // the datagram being built
  std::uint32_t nextOrderedIndex[ORDERING_CHANNEL_COUNT] = {};     // next index to send, ordered
  std::uint32_t nextSequencedIndex[ORDERING_CHANNEL_COUNT] = {};   // next index to send, sequenced
  std::uint32_t expectedOrderedIndex[ORDERING_CHANNEL_COUNT] = {};    // next ordered index to deliver
  std::uint32_t expectedSequencedIndex[ORDERING_CHANNEL_COUNT] = {};  // lowest sequenced index still taken
  bool deadConnection = false;              // the link was declared dead
  std::uint16_t nextSplitId = 0;            // id of the next split message
  TimeMs timeoutMs = DEFAULT_LINK_TIMEOUT_MS;  // dead-connection and stale-fragment time-out
  ConnectionStats stats = {};               // counters
  TimeUs statsWindowStart = 0;              // start of the current rate window
  std::uint32_t statsWindowBits = 0;        // bits sent in the current rate window
  ReceiveWindow receiveWindow;              // duplicate test
  TimeUs lastUpdateTime = 0;                // time of the last Update that did work
  LinkTiming timing;                        // round trips and the written pace
  WrittenPace writtenPace{timing};          // the written pace as a Pacer
  FastPacing fastPace;                      // the fast pacing
  Pacer* pacer = &writtenPace;              // the one in use
  TimeMs remoteSendTime = 0;                // sendTime of the last datagram with messages, echoed back
  std::int64_t bandwidthDebt = 0;           // microseconds of sending still owed to the limit
  DataBlockEncryptor encryptor;             // seals and opens datagrams once a key is set
  std::uint32_t datagramCounter = 0;        // datagrams built with content
  std::uint32_t datagramsReceivedCounter = 0;  // datagrams handled that held a message
  std::uint64_t receiveBudget = DEFAULT_RECEIVE_BUDGET_BYTES;  // most bytes held for reassembly and ordering
  std::uint64_t receiveHeld = 0;            // bytes held now
  std::uint32_t awaitingAck = 0;            // entries of resendTree
  DS_MemoryPool<ReliableMessage> messagePool;  // every record
};

}  // namespace qv
