// Endpoint: one side of a benchmark connection, with the same face for our peer and for
// ENet, so that every scenario is written once and both libraries do the same work.
//
// Every message is reliable and ordered on channel 0. Connections are numbered by the
// endpoint (0, 1, ... in the order they appeared); the number stays valid until the
// connection's DISCONNECTED event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bench {

// The first byte of every benchmark message (100 and above: our peer delivers them unchanged).
enum Tag : unsigned char {
  TAG_DATA = 200,    // payload: tag, 64-bit sequence number, filler
  TAG_CREDIT = 201,  // receiver to sender: tag, 64-bit count of payload bytes received so far
  TAG_DONE = 202,    // receiver to sender: everything arrived
  TAG_ECHO = 203,    // round-trip probe: tag, 64-bit sequence number, filler; sent back unchanged
};
constexpr unsigned char FIRST_TAG = TAG_DATA;  // messages below are not the benchmark's

enum class EventKind {
  CONNECTED,     // a connection is established (either side)
  DISCONNECTED,  // a connection closed, was lost, or an attempt failed
  MESSAGE,       // a message arrived
};

struct Event {
  EventKind kind = EventKind::MESSAGE;  // what happened
  int connection = -1;                  // the connection it concerns
  const unsigned char* data = nullptr;  // MESSAGE: the bytes, valid until the next Poll
  std::size_t length = 0;               // MESSAGE: their number
  int reason = 0;                       // DISCONNECTED: the library's own code for why
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual const char* Name() const = 0;  // "ours" or "enet"
  // Binds 127.0.0.1 on a free port with room for maxConnections; accepting lets others connect.
  virtual bool Open(std::uint16_t maxConnections, bool accepting) = 0;
  virtual std::uint16_t Port() = 0;  // the bound port
  // Starts a connection to 127.0.0.1:port; the outcome arrives as an event.
  virtual bool Connect(std::uint16_t port) = 0;
  // Queues one reliable ordered message on channel 0.
  virtual bool Send(int connection, const unsigned char* data, std::size_t length) = 0;
  // Puts queued messages on the wire now where the library waits for a service call.
  virtual void Flush() = 0;
  // The next event, waiting up to timeoutUs (0: only look); false when none came.
  virtual bool Poll(Event& event, std::int64_t timeoutUs) = 0;
  // A descriptor that becomes readable when Poll may have work, or -1 when the library
  // works on its own thread and needs no service calls.
  virtual int Descriptor() = 0;
  // The library's own counters of a connection, as "key=value" words, for the reading of a result.
  virtual std::string Counters(int connection) = 0;
  // Closes every connection with a notice, waiting at most lingerMs for it to go out.
  virtual void Close(std::uint32_t lingerMs) = 0;
};

// Our NetPeer. With nothing to hand, Poll sleeps in the peer's WaitForPacket until the
// update thread hands a packet over (pollUs is no longer used). fastPacing: every
// connection uses PACING_FAST instead of the written pace. Secured: an accepting endpoint
// makes a key pair when it opens (not timed with any connection) and every join goes
// through the key exchange, then the link is sealed.
std::unique_ptr<Endpoint> MakeOursEndpoint(std::int64_t pollUs, bool fastPacing, bool secured = false);
// ENet (one host per endpoint, no bandwidth limits, default MTU).
std::unique_ptr<Endpoint> MakeEnetEndpoint();
// By name ("ours", "ours-secure" or "enet"); null for another name.
std::unique_ptr<Endpoint> MakeEndpoint(const std::string& library, std::int64_t pollUs, bool fastPacing);

}  // namespace bench
