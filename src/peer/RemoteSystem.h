// RemoteSystem: one slot of the peer's remote-system table, and its connect modes.
#pragma once

#include <cstdint>

#include "peer/CallTable.h"
#include "peer/PeerConstants.h"
#include "platform/Clock.h"
#include "reliability/ConnectionStats.h"
#include "reliability/ReliabilityLayer.h"
#include "serialize/SystemAddress.h"

namespace qv {

// Where a slot stands. One field holds it; the update thread alone changes it (through
// NetPeer::SetMode), so the whole handshake reads as transitions of this one value.
enum ConnectMode : std::uint32_t {
  MODE_IDLE = 0,                       // prepared, no system
  MODE_CLOSE_AFTER_SEND = 1,           // we said goodbye; close when nothing waits to be sent
  MODE_CLOSE_SILENTLY_AFTER_SEND = 2,  // we refused; close when nothing waits, unreported
  MODE_CLOSE_WHEN_ACKED = 3,           // they said goodbye; close when no acknowledgement is left
  MODE_REQUESTED = 4,                  // we asked to join and wait for the acceptance
  MODE_ACCEPTING = 5,                  // we accepted and wait for the confirmation
  MODE_UNVERIFIED = 6,                 // made for an open request; only a join request is allowed
  MODE_AWAITING_ENCRYPTION = 7,        // secured acceptance sent
  MODE_CONNECTED = 8,                  // established
  MODE_AWAITING_ANSWER = 9,            // secured: our offer is out, its answer has not come
};

// True for the modes of a connection still being made.
inline bool IsHandshakeMode(ConnectMode mode) {
  return mode == MODE_REQUESTED || mode == MODE_ACCEPTING || mode == MODE_UNVERIFIED ||
         mode == MODE_AWAITING_ENCRYPTION || mode == MODE_AWAITING_ANSWER;
}

// True for the modes of a connection being closed: nothing new is sent over it.
inline bool IsClosingMode(ConnectMode mode) {
  return mode == MODE_CLOSE_AFTER_SEND || mode == MODE_CLOSE_SILENTLY_AFTER_SEND || mode == MODE_CLOSE_WHEN_ACKED;
}

// One accepted round-trip sample.
struct PingSample {
  std::uint16_t roundTripMs = NO_ROUND_TRIP;  // NO_ROUND_TRIP marks an empty entry
  std::int32_t clockOffset = 0;               // remote clock minus ours at the sample, ms
};

struct RemoteSystem {
  bool inUse = false;                                     // the slot belongs to a system now
  SystemAddress systemAddress = UNASSIGNED_SYSTEM_ADDRESS;  // the remote system as we see it
  SystemAddress externalAddress = UNASSIGNED_SYSTEM_ADDRESS;  // us as the remote system reported
  SystemAddress remoteOwnAddress = UNASSIGNED_SYSTEM_ADDRESS;  // the remote system's own idea of itself
  ReliabilityLayer reliability{TimeUs{0}};                // the connection's reliability layer
  bool initiatedHere = false;                             // we asked for the connection
  PingSample pingSamples[PING_SAMPLE_COUNT];              // the last accepted round trips
  std::uint32_t nextSampleIndex = 0;                      // entry the next accepted sample overwrites
  std::uint16_t lowestRoundTrip = NO_ROUND_TRIP;          // lowest round trip seen, ms
  TimeMs nextPingDue = 0;                                 // time of the next regular ping
  TimeMs lastReliableActivity = 0;                        // time of the last keep-alive
  TimeMs slotOpenedTime = 0;                              // when the slot was taken into use
  unsigned char linkKey[LINK_KEY_BYTES] = {};             // block-cipher key of a secured link
  bool hasLinkKey = false;                                // linkKey is valid
  std::uint32_t bindingIndex = 0;                         // the socket this link uses
  std::int32_t mtu = MAX_MTU;                             // datagram size limit of this link
  ConnectMode mode = MODE_IDLE;                           // where the slot stands
  // Reflection guard: bytes exchanged with the system while it is unverified.
  bool addressVerified = false;                           // it showed it receives what we send
  std::uint64_t unverifiedBytesIn = 0;                    // bytes it sent us while unverified
  std::uint64_t unverifiedBytesOut = 0;                   // bytes we sent it while unverified
  std::uint64_t unverifiedDatagramsIn = 0;                // datagrams behind unverifiedBytesIn
  std::uint64_t unverifiedDatagramsOut = 0;               // datagrams behind unverifiedBytesOut
  std::uint64_t datagramsWithheld = 0;                    // datagrams the guard held back
  unsigned char joinPassword[MAX_PASSWORD_BYTES] = {};    // what our join request carries (requester)
  std::uint8_t joinPasswordLength = 0;
  TimeMs lastJoinSent = 0;                                // when we last sent the join request
  ConnectionStats statsCopy = {};                         // what LinkStatistics last handed out
  CallTable callIndexMap;                                 // the remote system's numbers for its call names
  // Scheduling: the update cycle looks at a slot only when it was touched (a datagram or a
  // send for it, a change of mode or setting) or when its next due time has come.
  bool touched = true;                                    // something happened since the last look
  TimeUs nextDue = 0;                                     // when the slot next has something to do
};

}  // namespace qv
