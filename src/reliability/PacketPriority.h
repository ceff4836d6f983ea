// What a send asks for: its reliability and its urgency.
#pragma once

#include <cstdint>

namespace qv {

enum DeliveryKind : std::uint8_t {
  UNRELIABLE = 0,            // may be lost, duplicated never
  UNRELIABLE_SEQUENCED = 1,  // may be lost; older ones are dropped after a newer one arrived
  RELIABLE = 2,              // arrives exactly once, in any order
  RELIABLE_ORDERED = 3,      // arrives exactly once, in send order within its channel
  RELIABLE_SEQUENCED = 4,    // arrives once; older ones are dropped after a newer one arrived
};

enum SendPriority : std::uint8_t {
  PRIORITY_CONTROL = 0,  // the peer's own control messages
  PRIORITY_HIGH = 1,     // requests and replies that a user waits for
  PRIORITY_MEDIUM = 2,   // free for applications
  PRIORITY_LOW = 3,      // bulk, and the disconnection notice
};

constexpr std::uint8_t ORDERING_CHANNEL_COUNT = 32;  // ordering channels are 0..31

}  // namespace qv
