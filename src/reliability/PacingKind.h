// PacingKind: how a connection paces the datagrams it sends (a choice of the sender alone;
// the receiver cannot tell one from the other).
#pragma once

#include <cstdint>

namespace qv {

enum PacingKind : std::uint8_t {
  PACING_WRITTEN = 0,  // the protocol's own pace: slow start, 2% steps, every loss is congestion
  PACING_FAST = 1,     // measures bottleneck rate and round trip, paces at the rate, one window in flight
};

}  // namespace qv
