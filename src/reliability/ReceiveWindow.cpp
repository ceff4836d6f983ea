/*
 * Sorts message numbers into new, seen and too far ahead. A number beyond the last slot appends
 * holes and then itself, after which the front slides and moves base_. Restart only sets a flag;
 * Admit rebuilds the storage.
 */
#include "reliability/ReceiveWindow.h"

namespace qv {

ReceiveWindow::ReceiveWindow() : slots_(16) {}

WindowVerdict ReceiveWindow::Admit(std::uint32_t messageNumber, TimeUs now) {
  if (restartPending_) {
    slots_.ResetWithCapacity(RECEIVE_WINDOW_INITIAL);
    base_ = 0;
    restartPending_ = false;
  }
  // Unsigned, so numbers behind base_ come out huge and wrapping numbers still compare.
  const std::uint32_t offset = messageNumber - base_;
  if (offset == 0) {
    if (slots_.Size() > 0) slots_.Pop();
    ++base_;
  } else if (offset >= 0x80000000u) {
    return WindowVerdict::DUPLICATE;  // lies before the window
  } else if (offset < slots_.Size()) {
    if (slots_[offset] == 0) return WindowVerdict::DUPLICATE;
    slots_[offset] = 0;
  } else if (offset > RECEIVE_WINDOW_REACH) {
    return WindowVerdict::TOO_FAR;
  } else {
    // With base_ 5 and no slots, number 8 pushes holes for 5, 6 and 7, then its own 0.
    const TimeUs giveUpTime = now + RECEIVE_HOLE_LIFETIME_US;
    while (slots_.Size() < offset) slots_.Push(giveUpTime);
    slots_.Push(0);
  }

  // Slide past received slots and holes whose time is up.
  while (slots_.Size() > 0 && slots_.Peek() < now) {
    slots_.Pop();
    ++base_;
  }
  if (slots_.Allocation() > RECEIVE_WINDOW_INITIAL && slots_.Allocation() > 3u * slots_.Size()) {
    slots_.ShrinkToFit();
  }
  return WindowVerdict::ACCEPTED;
}

}  // namespace qv
