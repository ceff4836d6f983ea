// Every interval, limit and size the peer works with, in one place.
#pragma once

#include <cstdint>

#include "peer/NetPeerInterface.h"
#include "platform/Clock.h"

namespace qv {

// ---- connection attempts ----
constexpr TimeMs OPEN_REQUEST_INTERVAL_MS = 500;    // between the open requests of one attempt
constexpr std::uint8_t OPEN_REQUEST_ATTEMPTS = 8;   // open requests sent before an attempt fails
constexpr std::uint32_t MAX_PASSWORD_BYTES = MAX_JOIN_PASSWORD_BYTES;  // longest join password

// ---- connections ----
constexpr TimeMs KEEP_ALIVE_AFTER_MS = 5000;        // reliable ping after this long without reliable traffic
constexpr TimeMs REGULAR_PING_INTERVAL_MS = 5000;   // between regular pings
constexpr TimeMs HANDSHAKE_TIMEOUT_MS = 10000;      // a slot still in the handshake for longer is dropped
// While we wait for an acceptance, the join request goes again this often: the accepting side
// may answer an unverified address with only three times what it received, so without
// fresh bytes from us a lost acceptance could never be sent again.
constexpr TimeMs JOIN_REPEAT_INTERVAL_MS = 1000;
constexpr TimeMs DEFAULT_CONNECTION_TIMEOUT_MS = 10000;  // dead-link time-out of new connections
constexpr unsigned PING_SAMPLE_COUNT = 5;           // round-trip samples kept per connection
constexpr std::uint16_t NO_ROUND_TRIP = 65535;      // marks an empty sample, or no lowest round trip yet
constexpr TimeMs PONG_SAMPLE_CEILING_MS = 1200;     // round trips from here on are never stored
constexpr std::uint32_t PONG_SAMPLE_GROWTH_LIMIT = 3;  // nor those this many times the sample they replace

// ---- datagram sizes ----
constexpr std::int32_t MAX_MTU = 1492;              // largest (and default) datagram size limit
constexpr std::int32_t MIN_MTU = 512;               // smallest datagram size limit
constexpr std::uint32_t DECOMPRESSION_BUFFER_BYTES = 1492;  // first buffer for one decompressed message

// ---- remote calls ----
constexpr TimeMs DEFAULT_CALL_REPLY_TIMEOUT_MS = 30000;  // longest wait of a blocking call for its reply
// An unreliable blocking call waits three mean round trips of its target, but never less
// than this (a loopback round trip measures 0 ms, and the called side answers from its
// application loop); a broadcast one waits this long.
constexpr TimeMs UNRELIABLE_REPLY_WAIT_MS = 1500;
constexpr std::int32_t UNRELIABLE_REPLY_ROUND_TRIPS = 3;
constexpr TimeMs CALL_LINK_CHECK_MS = 30;  // a waiting call looks at its target's connection this often
// Arguments of a call up to this size are read into a buffer on the stack, larger ones
// into a heap block.
constexpr std::uint32_t CALL_STACK_ARGUMENT_BYTES = 512;

// ---- connected control messages ----
constexpr std::uint8_t FIRST_DELIVERED_MESSAGE_ID = 11;  // ids below are the peer's own
constexpr std::uint32_t ID_BYTES = 1;               // the message identifier
constexpr std::uint32_t TIME_BYTES = 4;             // a 32-bit millisecond time
constexpr std::uint32_t ADDRESS_WIRE_BYTES = 6;     // a SystemAddress: 32-bit address, 16-bit port
constexpr std::uint32_t SLOT_INDEX_BYTES = 2;       // a 16-bit slot index
constexpr std::uint32_t LINK_PING_BYTES = ID_BYTES + TIME_BYTES;               // id, sender time
constexpr std::uint32_t LINK_PONG_BYTES = ID_BYTES + TIME_BYTES + TIME_BYTES;  // id, echoed time, our time
constexpr std::uint32_t ACCEPTANCE_BYTES = ID_BYTES + ADDRESS_WIRE_BYTES + SLOT_INDEX_BYTES + ADDRESS_WIRE_BYTES;
constexpr std::uint32_t PEER_JOINED_BYTES = ID_BYTES + ADDRESS_WIRE_BYTES + ADDRESS_WIRE_BYTES;
constexpr std::uint32_t TIME_PREFIX_BYTES = ID_BYTES + TIME_BYTES;  // the time prefix before a message

// Little-endian 32-bit fields inside a message.
inline std::uint32_t LoadLe32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
inline void StoreLe32(unsigned char* bytes, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// ---- unconnected messages ----
constexpr std::uint32_t OFFLINE_MARKER_BYTES = 16;  // the marker unconnected messages carry
extern const unsigned char OFFLINE_MARKER[OFFLINE_MARKER_BYTES];
constexpr std::uint32_t OFFLINE_PING_BYTES = ID_BYTES + TIME_BYTES + OFFLINE_MARKER_BYTES;  // id, time, marker
constexpr std::uint32_t MAX_PONG_DATA_BYTES = 399;  // pong data is shorter than 400 bytes
constexpr std::uint32_t MAX_OFFLINE_PONG_BYTES = OFFLINE_PING_BYTES + MAX_PONG_DATA_BYTES + 1;  // 420 accepted
constexpr std::uint32_t OFFLINE_MESSAGE_HEADER_BYTES = ID_BYTES + OFFLINE_MARKER_BYTES;  // id, marker
constexpr std::uint32_t MAX_OFFLINE_MESSAGE_BYTES = 416;   // longest offline message delivered
constexpr std::uint32_t MAX_UNCONNECTED_DATAGRAM_BYTES = 512;  // a stranger sending more is banned ...
constexpr TimeMs OVERSIZED_DATAGRAM_BAN_MS = 10000;        // ... for this long
constexpr std::uint32_t SHORT_MESSAGE_BYTES = 2;    // open requests, replies and refusals: id and 0x00
constexpr std::uint32_t MAX_ADDRESS_TEXT_CHARS = 15;  // dotted IPv4 text, as bans and exceptions hold it

// ---- reflection ----
// Until a system has shown that it receives what we send (its confirmation of the
// handshake arrived), we send it at most this many times the bytes it sent us, so a
// spoofed sender cannot turn the peer into an amplifier.
constexpr std::uint32_t UNVERIFIED_REPLY_FACTOR = 3;
// Our own unconnected pings are padded to this length so that a pong with the largest
// pong data fits the factor; the receiver ignores the padding.
constexpr std::uint32_t PADDED_OFFLINE_PING_BYTES =
    (OFFLINE_PING_BYTES + MAX_PONG_DATA_BYTES + UNVERIFIED_REPLY_FACTOR - 1) / UNVERIFIED_REPLY_FACTOR;

// ---- secured connections ----
constexpr std::uint32_t SECURE_COOKIE_BYTES = 20;     // a cookie: SHA-1 of an address and a secret
constexpr std::uint32_t COOKIE_SECRET_BYTES = 20;     // one cookie secret
constexpr std::uint32_t SECURE_RANDOM_BYTES = 20;     // the requester's random number
constexpr std::uint32_t PUBLIC_EXPONENT_BYTES = 4;    // the offered public exponent
constexpr std::uint32_t PUBLIC_MODULUS_BYTES = 32;    // the offered public modulus
constexpr std::uint32_t SECURE_KEY_BLOCK_BYTES = 32;  // the answer's encrypted block
constexpr std::uint32_t LINK_KEY_BYTES = 16;          // the block-cipher key of a secured link
// id, cookie, exponent, modulus: 57
constexpr std::uint32_t SECURE_OFFER_BYTES = ID_BYTES + SECURE_COOKIE_BYTES + PUBLIC_EXPONENT_BYTES + PUBLIC_MODULUS_BYTES;
// id, echoed cookie, encrypted block: 53
constexpr std::uint32_t SECURE_ANSWER_BYTES = ID_BYTES + SECURE_COOKIE_BYTES + SECURE_KEY_BLOCK_BYTES;
constexpr TimeMs COOKIE_SECRET_LIFETIME_MS = 10000;   // a cookie secret is renewed after this long

// ---- waiting ----
constexpr TimeMs STOP_POLL_MS = 15;                 // Stop looks at the slots this often while it waits
constexpr TimeMs LONGEST_IDLE_WAIT_MS = 1000;       // the update thread looks round at least this often

}  // namespace qv
