// ReceiveWindow: which message numbers of a connection have been received.
//
// One slot per number from `base` on: 0 = received, otherwise the time after which the
// number is given up. Every number below `base` counts as received. The window grows only
// across gaps, a gap is given up 60 s after it opened, and numbers more than 1 000 000
// ahead are refused, so the window never holds more than 1 000 001 slots.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "platform/DS_Queue.h"

namespace qv {

constexpr TimeUs RECEIVE_HOLE_LIFETIME_US = 60000000;  // a missing number is given up this long after its gap opened
constexpr std::uint32_t RECEIVE_WINDOW_REACH = 1000000;  // numbers further ahead are refused
constexpr std::uint32_t RECEIVE_WINDOW_INITIAL = 512;    // slots allocated when the window starts

// What the duplicate test made of a message number.
enum class WindowVerdict : std::uint8_t {
  ACCEPTED,   // first arrival
  DUPLICATE,  // seen before, or lies before the window
  TOO_FAR,    // more than RECEIVE_WINDOW_REACH ahead: dropped uncounted
};

class ReceiveWindow {
 public:
  ReceiveWindow();  // 16 slots of storage, restart pending

  // The duplicate test for one message number; an accepted number also lets the window
  // slide past every received slot and every hole older than now.
  WindowVerdict Admit(std::uint32_t messageNumber, TimeUs now);
  // Forget everything; the next message re-creates the window at number 0.
  void Restart() { restartPending_ = true; base_ = 0; }

  std::uint32_t Base() const { return base_; }  // number of the first slot
  unsigned Slots() const { return slots_.Size(); }  // slots held
  unsigned Allocation() const { return slots_.Allocation(); }  // slots of storage

 private:
  DS_Queue<TimeUs> slots_;
  std::uint32_t base_ = 0;
  bool restartPending_ = true;
};

}  // namespace qv
