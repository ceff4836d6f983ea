// ReliabilityObserver: sees each message a reliability layer writes into or reads from a
// datagram. The peer adapts this to its plug-ins' ReliabilityTrace.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "serialize/SystemAddress.h"

namespace qv {

struct ReliableMessage;

class ReliabilityObserver {
 public:
  virtual ~ReliabilityObserver() = default;
  // One message: its record, the datagram number, the remote address, the time in
  // milliseconds, and true when sent (first time or resent), false when received.
  virtual void ReliabilityTrace(const ReliableMessage* message, std::uint32_t datagramNumber,
                                SystemAddress address, TimeMs time, bool isSend) = 0;
};

}  // namespace qv
