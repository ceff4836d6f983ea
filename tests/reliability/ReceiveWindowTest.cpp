// The duplicate test of received message numbers.
#include <gtest/gtest.h>

#include "reliability/ReceiveWindow.h"

namespace qv {
namespace {

constexpr TimeUs T = 5000000;

// A number equal to the base moves the base at once, so no slot is needed: after 0, 1 and 2 the
// base is 3.
TEST(ReceiveWindowTest, InOrderNumbersLeaveTheWindowEmpty) {
  ReceiveWindow window;
  for (std::uint32_t n = 0; n < 3; ++n) EXPECT_EQ(window.Admit(n, T), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Slots(), 0u);
  EXPECT_EQ(window.Base(), 3u);
}

TEST(ReceiveWindowTest, AGapIsFilledOnceEach) {
  ReceiveWindow window;
  EXPECT_EQ(window.Admit(5, T), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Slots(), 6u);  // five waiting slots and one received
  EXPECT_EQ(window.Base(), 0u);
  // Number 3 is repeated while it has a slot, number 0 when the base has already passed it; both
  // must be duplicates. The final 2 joins up with 3, 4 and 5, so the base jumps from 2 to 6.
  for (std::uint32_t n : {3u, 0u, 4u, 1u, 2u}) {
    EXPECT_EQ(window.Admit(n, T + 1), WindowVerdict::ACCEPTED) << n;
    EXPECT_EQ(window.Admit(n, T + 2), WindowVerdict::DUPLICATE) << n;
  }
  EXPECT_EQ(window.Slots(), 0u);
  EXPECT_EQ(window.Base(), 6u);
  EXPECT_EQ(window.Admit(5, T + 3), WindowVerdict::DUPLICATE);  // before the window now
}

TEST(ReceiveWindowTest, NumbersTooFarAheadAreRefusedUncounted) {
  ReceiveWindow window;
  EXPECT_EQ(window.Admit(RECEIVE_WINDOW_REACH + 1, T), WindowVerdict::TOO_FAR);
  EXPECT_EQ(window.Slots(), 0u);
  // The reach is inclusive. Accepting it from base 0 creates slots for 0 up to the reach itself,
  // one more than the reach.
  EXPECT_EQ(window.Admit(RECEIVE_WINDOW_REACH, T), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Slots(), RECEIVE_WINDOW_REACH + 1);
  // Numbers half the number space behind count as old duplicates, not as far ahead.
  EXPECT_EQ(window.Admit(0x80000000u, T), WindowVerdict::DUPLICATE);
}

TEST(ReceiveWindowTest, HoleIsGivenUpAfterSixtySeconds) {
  ReceiveWindow window;
  EXPECT_EQ(window.Admit(1, T), WindowVerdict::ACCEPTED);  // 0 is missing from T on
  EXPECT_EQ(window.Admit(2, T + RECEIVE_HOLE_LIFETIME_US), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Base(), 0u);  // not yet past its time
  // The hole must be strictly older than its lifetime. One microsecond later 0 is given up, and
  // since 1, 2 and 3 are there the base moves to 4.
  EXPECT_EQ(window.Admit(3, T + RECEIVE_HOLE_LIFETIME_US + 1), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Base(), 4u);
  EXPECT_EQ(window.Admit(0, T + RECEIVE_HOLE_LIFETIME_US + 2), WindowVerdict::DUPLICATE);
}

TEST(ReceiveWindowTest, LargeMostlyEmptyWindowShrinks) {
  ReceiveWindow window;
  EXPECT_EQ(window.Admit(3000, T), WindowVerdict::ACCEPTED);
  const unsigned peak = window.Allocation();
  // Number 3000 needs slots 0 to 3000, which is 3001.
  EXPECT_GT(peak, 3000u);
  // Filling the gap must also give the memory back, without a Restart.
  for (std::uint32_t n = 0; n < 3000; ++n) ASSERT_EQ(window.Admit(n, T + 1), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Slots(), 0u);
  EXPECT_LE(window.Allocation(), 1024u);
}

TEST(ReceiveWindowTest, RestartBeginsAgainAtZero) {
  ReceiveWindow window;
  for (std::uint32_t n = 0; n < 10; ++n) window.Admit(n, T);
  // The base was 10, so without this call number 0 would be a duplicate.
  window.Restart();
  EXPECT_EQ(window.Admit(0, T), WindowVerdict::ACCEPTED);
  EXPECT_EQ(window.Base(), 1u);
}

}  // namespace
}  // namespace qv
