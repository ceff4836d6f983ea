#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace qv {
namespace {

// A counter and coarse clock that the test moves by hand. The counter counts microseconds
// (frequency 1 MHz) so that values read back directly.
struct FakeClock {
  static inline std::uint64_t counter = 0;
  static inline std::uint32_t ticks = 0;
  static std::uint64_t Counter() { return counter; }
  static std::uint64_t Frequency() { return 1000000; }
  static std::uint32_t Ticks() { return ticks; }
};

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::counter = 5'000'000;  // 5 s
    FakeClock::ticks = 1000;
    SetClockSources({&FakeClock::Counter, &FakeClock::Frequency, &FakeClock::Ticks});
  }
  void TearDown() override { ResetClockSources(); }
};

TEST_F(ClockTest, FollowsCounterWhileItAgreesWithCoarseClock) {
  EXPECT_EQ(MonotonicMicroseconds(), 5'000'000u);
  FakeClock::counter += 50'000;  // 50 ms on the counter, 50 on the coarse clock
  FakeClock::ticks += 50;
  EXPECT_EQ(MonotonicMicroseconds(), 5'050'000u);
  // Up to 100 ms ahead of the coarse clock is still believed.
  FakeClock::counter += 100'900;
  EXPECT_EQ(MonotonicMicroseconds(), 5'150'900u);
}

TEST_F(ClockTest, ForwardLeapIsLimitedToCoarseProgress) {
  ASSERT_EQ(MonotonicMicroseconds(), 5'000'000u);
  FakeClock::counter += 10'000'000;  // counter leaps 10 s
  FakeClock::ticks += 1000;          // coarse clock moved 1 s
  EXPECT_EQ(MonotonicMicroseconds(), 6'000'000u);
}

TEST_F(ClockTest, BackwardLeapAdvancesByCoarseProgress) {
  ASSERT_EQ(MonotonicMicroseconds(), 5'000'000u);
  FakeClock::counter -= 3'000'000;
  FakeClock::ticks += 20;
  EXPECT_EQ(MonotonicMicroseconds(), 5'020'000u);
  // A backwards step smaller than a millisecond never shows as time going back.
  FakeClock::counter = 5'019'500;
  EXPECT_EQ(MonotonicMicroseconds(), 5'020'000u);
}

TEST_F(ClockTest, CoarseClockWrapIsHandled) {
  FakeClock::ticks = 0xFFFFFFF0u;
  SetClockSources({&FakeClock::Counter, &FakeClock::Frequency, &FakeClock::Ticks});
  ASSERT_EQ(MonotonicMicroseconds(), 5'000'000u);
  FakeClock::ticks += 32;  // wraps past zero
  FakeClock::counter += 32'000;
  EXPECT_EQ(MonotonicMicroseconds(), 5'032'000u);
}

TEST_F(ClockTest, MillisecondsAreLow32BitsOfMicrosecondsOver1000) {
  FakeClock::counter = (std::uint64_t{1} << 32) * 1000 + 123'456;  // beyond 2^32 ms
  SetClockSources({&FakeClock::Counter, &FakeClock::Frequency, &FakeClock::Ticks});
  EXPECT_EQ(MonotonicMilliseconds(), 123u);
}

TEST_F(ClockTest, LargeCounterFrequencyConvertsWithoutOverflow) {
  // 2^62 counts at 3 GHz: a naive counter * 1e6 would overflow.
  static constexpr std::uint64_t kCount = std::uint64_t{1} << 62;
  SetClockSources({[] { return kCount; }, [] { return std::uint64_t{3'000'000'000}; }, &FakeClock::Ticks});
  const std::uint64_t expected = (kCount / 3'000'000'000u) * 1'000'000u + ((kCount % 3'000'000'000u) * 1'000'000u) / 3'000'000'000u;
  EXPECT_EQ(MonotonicMicroseconds(), expected);
}

TEST(RealClock, NeverDecreasesAndSleepAdvancesIt) {
  ResetClockSources();
  TimeUs previous = MonotonicMicroseconds();
  for (int i = 0; i < 1000; ++i) {
    const TimeUs now = MonotonicMicroseconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const TimeMs before = MonotonicMilliseconds();
  SleepMilliseconds(20);
  EXPECT_GE(static_cast<TimeMs>(MonotonicMilliseconds() - before), 19u);
}

}  // namespace
}  // namespace qv
