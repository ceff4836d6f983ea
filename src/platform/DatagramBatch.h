// Many datagrams per system call, on one socket each way.
//
// One datagram per call tops out near 2 Gbit/s over loopback, far below what the machines'
// TCP moves. A SendBatch collects datagrams (in order) and hands them to the platform
// together: runs of equal-length datagrams to one address as one segmented send each (the
// kernel cuts the run into datagrams, the last of a run may be shorter), all the runs of one
// flush in one sendmmsg call. A ReceiveBatch reads up to RECEIVE_BATCH_MESSAGES messages
// with one recvmmsg call; on a socket with receive coalescing one message may hold a run of
// datagrams from one sender, which it splits before handing each on. The datagrams on the
// wire are the same whichever way they are sent or read.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Socket.h"

namespace qv {

inline constexpr std::uint32_t IPV4_HEADER_BYTES = 20;  // an IPv4 header without options
inline constexpr std::uint32_t UDP_HEADER_BYTES = 8;    // a UDP header
// Longest payload of one UDP send, a segmented run included: the IPv4 length field's limit.
inline constexpr std::uint32_t UDP_MAX_PAYLOAD_BYTES = 0xFFFFu - IPV4_HEADER_BYTES - UDP_HEADER_BYTES;
inline constexpr unsigned SEGMENTS_PER_SEND_MAX = 64;   // datagrams one segmented send may carry (the kernel's limit)

inline constexpr unsigned SEND_BATCH_DATAGRAMS = SEGMENTS_PER_SEND_MAX;  // datagrams a SendBatch holds before it sends
inline constexpr std::uint32_t SEND_BATCH_BYTES = SEND_BATCH_DATAGRAMS * MAX_DATAGRAM_BYTES;  // its byte store
inline constexpr unsigned RECEIVE_BATCH_MESSAGES = 16;  // messages one ReceiveBatch call reads at most
// Room for one message of a coalescing ReceiveBatch: the longest UDP payload fits.
inline constexpr std::uint32_t COALESCED_MESSAGE_BYTES = 1u << 16;

// How a SendBatch hands its datagrams to the platform, fastest first.
enum class BatchSendMode : std::uint8_t {
  SEND_SEGMENTED,  // one sendmmsg; each run of equal-length datagrams to one address is one segmented message
  SEND_MULTIPLE,   // one sendmmsg; one message per datagram
  SEND_SINGLE,     // one sendto per datagram
};

// How a ReceiveBatch reads.
enum class BatchReceiveMode : std::uint8_t {
  RECEIVE_MULTIPLE,  // recvmmsg, up to RECEIVE_BATCH_MESSAGES messages a call
  RECEIVE_SINGLE,    // recvmsg, one message a call
};

// What a batch has done since it was made.
struct DatagramCounters {
  std::uint64_t datagrams = 0;    // datagrams handed to the platform (send) or read from it (receive)
  std::uint64_t systemCalls = 0;  // calls that carried them, failed and empty ones included
};

// Asks the platform to hand a run of datagrams from one sender as one message (UDP_GRO).
// Such a socket must be read by a coalescing ReceiveBatch: SocketReceive would discard the
// runs as too long. False when the platform has no such option; the socket is unchanged.
bool EnableReceiveCoalescing(SocketHandle socket);

// Collects datagrams for one socket and sends them together, in the order they came.
// Not thread-safe: one thread (or one lock) at a time.
class SendBatch {
 public:
  // Sends through socket (not owned), at most as fast as fastest allows.
  explicit SendBatch(SocketHandle socket, BatchSendMode fastest = BatchSendMode::SEND_SEGMENTED);
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
  ~SendBatch();  // drops what is still queued: Flush first to send it

  // Queues a copy of length bytes (1 to MAX_DATAGRAM_BYTES) for address (network order) and
  // port (host order), flushing first when the batch is full. False for a length out of
  // range: nothing is queued.
  bool Add(const unsigned char* data, std::uint32_t length, std::uint32_t address, std::uint16_t port);

  // Sends every queued datagram, in order, and empties the batch. Returns how many the
  // platform refused (a full buffer, an unreachable address): each is lost as a failed
  // SocketSend's datagram is. A platform that refuses segmented sends (or sendmmsg) gets the
  // same datagrams the next slower way, and this batch never tries the faster way again.
  std::uint32_t Flush();

  std::uint32_t QueuedCount() const { return count_; }        // datagrams waiting for Flush
  BatchSendMode Mode() const { return mode_; }                // the way it sends now
  const DatagramCounters& Counters() const { return counters_; }  // datagrams and calls so far

 private:
  struct Queued {
    std::uint32_t offset;   // where its bytes start in the store
    std::uint32_t length;   // its length
    std::uint32_t address;  // destination, network order
    std::uint16_t port;     // destination port, host order
  };
  struct Scratch;  // the platform's message records, built at each flush

  // Each sends the queued datagrams from first on, and returns where the next call should go
  // on: count_ when all went, or the first datagram to send again in the slower mode_ it set.
  std::uint32_t SendSegmented(std::uint32_t first, std::uint32_t& refused);
  std::uint32_t SendMultiple(std::uint32_t first, std::uint32_t& refused);
  std::uint32_t SendSingle(std::uint32_t first, std::uint32_t& refused);
  // The end of the run that starts at first: datagrams one segmented send may carry.
  std::uint32_t RunEnd(std::uint32_t first) const;

  SocketHandle socket_;                     // where the datagrams go
  BatchSendMode mode_;                      // the fastest way still allowed
  std::uint32_t count_ = 0;                 // datagrams queued
  std::uint32_t usedBytes_ = 0;             // bytes of the store in use
  std::unique_ptr<unsigned char[]> store_;  // SEND_BATCH_BYTES: the queued datagrams back to back
  std::unique_ptr<Queued[]> queued_;        // SEND_BATCH_DATAGRAMS records
  std::unique_ptr<Scratch> scratch_;        // message records for the platform
  DatagramCounters counters_;               // what it has sent
};

// What one ReceiveBatch::Receive call read.
struct ReceiveOutcome {
  std::uint32_t datagrams = 0;  // datagrams read: handed on, or discarded as empty or too long
  bool full = false;            // the call took all the messages it had room for: more may wait
};

// Reads the datagrams waiting on a socket in batches and hands each to a DatagramHandler.
// Not thread-safe: one thread (or one lock) at a time.
class ReceiveBatch {
 public:
  // coalesced: room for a run of datagrams in each message (COALESCED_MESSAGE_BYTES), needed
  // on a socket with receive coalescing and harmless on one without; otherwise each message
  // holds MAX_DATAGRAM_BYTES. Memory is taken only as far as datagrams touch it.
  explicit ReceiveBatch(bool coalesced, BatchReceiveMode mode = BatchReceiveMode::RECEIVE_MULTIPLE);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ~ReceiveBatch();

  // Reads, without blocking, what waits on socket (one system call), and hands each datagram
  // to handler in arrival order with bindingIndex, as SocketReceive does: a coalesced message
  // is split into its datagrams; zero-length datagrams, datagrams longer than
  // MAX_DATAGRAM_BYTES and truncated ones reach nobody. Nothing waiting, a socket error or
  // an invalid socket read nothing.
  ReceiveOutcome Receive(SocketHandle socket, DatagramHandler& handler, std::uint32_t bindingIndex);

  BatchReceiveMode Mode() const { return mode_; }             // the way it reads now
  const DatagramCounters& Counters() const { return counters_; }  // datagrams and calls so far

 private:
  struct Scratch;  // the platform's message records and their control space

  BatchReceiveMode mode_;                   // recvmmsg until the platform says it has none
  std::uint32_t messageBytes_;              // room for each message
  std::unique_ptr<unsigned char[]> store_;  // RECEIVE_BATCH_MESSAGES * messageBytes_
  std::unique_ptr<Scratch> scratch_;        // message records for the platform
  DatagramCounters counters_;               // what it has read
};

// Hands the datagrams of one received message to handler, in order: pieces of segmentBytes
// each, the last possibly shorter (segmentBytes 0: the message is one datagram). Pieces
// longer than MAX_DATAGRAM_BYTES are discarded unseen; an empty message reaches nobody.
// Returns the datagrams the message held, handed on or not.
std::uint32_t SplitReceivedMessage(const unsigned char* data, std::uint32_t length, std::uint32_t segmentBytes,
                                   std::uint32_t address, std::uint16_t port, DatagramHandler& handler,
                                   std::uint32_t bindingIndex);

}  // namespace qv
