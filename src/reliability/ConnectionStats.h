// ConnectionStats: the counters of one connection's reliability layer.
//
// The fields marked "queried" are filled in by ReliabilityLayer::ReadStats; the others are
// advanced as the layer works. Counters are unsigned 32-bit and wrap.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace qv {

struct ConnectionStats {
  std::uint32_t messagesWaiting[4];       // queried: messages in each send queue
  std::uint32_t messagesSent[4];          // per priority: messages sent for the first time
  std::uint32_t payloadBitsSent[4];       // per priority: their payload bits
  std::uint32_t totalBitsSent[4];         // per priority: their record bits (header, alignment, payload)
  std::uint32_t acksQueued;               // reliable messages received, duplicates included
  std::uint32_t ackRangesWaiting;         // queried: acknowledgement ranges not yet sent
  std::uint32_t ackBitsSent;              // bits of acknowledgement ranges written
  std::uint32_t messagesResent;           // resends
  std::uint32_t resentPayloadBits;        // payload bits of the resends
  std::uint32_t resentTotalBits;          // record bits of the resends
  std::uint32_t messagesAwaitingAck;      // queried: messages sent and not yet acknowledged
  std::uint32_t unsplitMessages;          // sends queued whole
  std::uint32_t splitMessages;            // sends that were split
  std::uint32_t fragmentsCreated;         // fragments made by splitting
  std::uint32_t datagramsSent;            // datagrams handed to the socket
  std::uint32_t encryptionOverheadBits;   // bits sealing added to the latest datagram sent
  std::uint32_t bitsSent;                 // bits of datagrams sent, after sealing
  std::uint32_t sequencedOutOfOrder;      // sequenced messages dropped as late
  std::uint32_t sequencedInOrder;         // sequenced messages accepted
  std::uint32_t orderedOutOfOrder;        // ordered messages that had to wait
  std::uint32_t orderedInOrder;           // ordered messages delivered on arrival
  std::uint32_t datagramsReceived;        // datagrams over 2 bytes that opened (or needed no opening)
  std::uint32_t badDatagramsReceived;     // datagrams that failed to open
  std::uint32_t bitsReceived;             // plain bits of datagramsReceived
  std::uint32_t badBitsReceived;          // bits of badDatagramsReceived
  std::uint32_t duplicateAcks;            // acknowledged numbers that were not awaiting one
  std::uint32_t messagesReceived;         // messages accepted by the duplicate test
  std::uint32_t duplicateMessages;        // messages rejected as duplicates
  std::uint32_t fragmentsWaiting;         // queried: fragments held for reassembly
  std::uint32_t outputQueueSize;          // queried: complete messages waiting for the peer
  double bitsPerSecond;                   // queried: send rate over the current 10-second window
  TimeMs connectionStartMs;               // time of the last reset
  bool paceLimited;                       // queried: sending at capacity for over a second since the pace last grew
};

}  // namespace qv
