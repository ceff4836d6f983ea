// Round-trip samples, the pace and its adjustment, in exact microseconds.
#include <gtest/gtest.h>

#include "reliability/LinkTiming.h"

namespace qv {
namespace {

constexpr TimeUs START = 50000000;  // 50 s, an arbitrary clock origin

// A sample of exactly rtt microseconds taken at now, or up to 999 us earlier so that the
// echoed time is whole milliseconds; returns the time of the sample.
TimeUs SampleAt(LinkTiming& timing, TimeUs now, TimeUs rtt) {
  // Needs now >= rtt, since the subtraction is unsigned. Rounding down makes at - echoMs * 1000
  // exactly rtt: with now = 51000000 and rtt = 130001, echoMs is 50869 and the sample falls at
  // 50999001, 999 us early. Tests that compare times must therefore use the returned value, not
  // now.
  const TimeUs echoMs = (now - rtt) / 1000u;
  const TimeUs at = echoMs * 1000u + rtt;
  timing.TakeSample(static_cast<TimeMs>(echoMs), at);
  return at;
}

// The first sample becomes the interval after clamping to 10000..350000 us, so 4000 gives 10000
// and 500000 gives 350000. The history takes the raw round trip in all 256 slots, which makes the
// mean equal to that one sample at once.
TEST(LinkTimingTest, FirstSampleSetsThePaceWithinItsBoundsAndFillsTheHistory) {
  struct Case {
    TimeUs rtt;
    TimeUs interval;
  };
  for (const Case c : {Case{4000, 10000}, Case{500000, 350000}, Case{80000, 80000}, Case{10000, 10000}}) {
    LinkTiming timing;
    timing.Reset(START);
    SampleAt(timing, START + 600000, c.rtt);
    EXPECT_EQ(timing.lastRtt, c.rtt);
    EXPECT_EQ(timing.datagramInterval, c.interval) << "rtt " << c.rtt;
    EXPECT_EQ(timing.rttSum, c.rtt * 256u);
    EXPECT_EQ(timing.MeanRtt(), c.rtt);
    EXPECT_EQ(timing.rttSamples[0], c.rtt);
    EXPECT_EQ(timing.rttSamples[255], c.rtt);
  }
}

// With a mean of 80000 us the delay is 2 * 80000 + 100000 = 260000. Before any sample the mean is
// 0, so a resend waits the bare 100000 us, while a first send has its own one-second default.
TEST(LinkTimingTest, ResendTimerIsTwiceTheMeanPlus100Milliseconds) {
  LinkTiming timing;
  timing.Reset(START);
  EXPECT_EQ(timing.FirstSendDelay(), 1000000u);  // before any sample
  EXPECT_EQ(timing.ResendDelay(), 100000u);      // a resend before any sample
  SampleAt(timing, START + 80000, 80000);
  EXPECT_EQ(timing.ResendDelay(), 260000u);
  EXPECT_EQ(timing.FirstSendDelay(), 260000u);
}

TEST(LinkTimingTest, EchoFromTheFutureGivesZeroAndLeavesTheNextSampleFirst) {
  LinkTiming timing;
  timing.Reset(START);
  // The echo lies 5 ms ahead of the clock, so the round trip is clamped to 0 instead of wrapping
  // to a huge unsigned value. The interval lands on its lower bound, and a zero rttSum keeps the
  // state "no sample yet", which is why the next sample fills the history again.
  timing.TakeSample(static_cast<TimeMs>(START / 1000u + 5u), START);
  EXPECT_EQ(timing.lastRtt, 0u);
  EXPECT_EQ(timing.datagramInterval, 10000u);
  EXPECT_EQ(timing.rttSum, 0u);
  SampleAt(timing, START + 200000, 200000);  // a first sample again
  EXPECT_EQ(timing.datagramInterval, 200000u);
  EXPECT_EQ(timing.MeanRtt(), 200000u);
}

TEST(LinkTimingTest, RoundTripIsRightAfterTheMillisecondClockWraps) {
  // Microsecond clock past 2^32 ms: the echoed time has wrapped, the round trip has not.
  const TimeUs now = ((TimeUs{1} << 32) + 7u) * 1000u + 250u;
  const TimeMs echo = 2;  // sent after the wrap, 5 ms and 250 us before now
  // The clock's low 32 bits of milliseconds are 7 here, so 7 - 2 = 5 ms, plus the 250 us below the
  // millisecond, gives 5250. The subtraction has to be done modulo 2^32 for the echo from before
  // the wrap to give 9 ms.
  EXPECT_EQ(RoundTripOf(echo, now), 5250u);
  const TimeMs beforeWrap = 0xFFFFFFFEu;  // 9 ms before the wrapped value 7
  EXPECT_EQ(RoundTripOf(beforeWrap, now), 9250u);
  EXPECT_EQ(RoundTripOf(8, now), 0u);  // one millisecond ahead of us
}

// A timing with a mean of 100 000 us, at capacity, a pace check due.
LinkTiming AtCapacityWithMean100ms() {
  LinkTiming timing;
  timing.Reset(START);
  // The first sample fills the history, so the sum starts at 100000 * 256 and the interval at
  // 100000. Capacity is set afterwards because samples adjust the pace only while it is true.
  SampleAt(timing, START + 100000, 100000);
  timing.sendingAtCapacity = true;
  // A known send time lets the tests see that a change of pace moves it too.
  timing.nextSendTime = START + 500000;
  return timing;
}

// With a mean of 100000 the threshold is 130000, inclusive. An accepted sample replaces one slot,
// so the sum moves by the sample minus 100000; a sample above the threshold stays out of the
// history. The send time shifts by the same step as the interval: 2000 earlier or 4000 later.
TEST(LinkTimingTest, PaceCheckDecidesByThresholdResendsAndLoss) {
  struct Case {
    const char* name;
    TimeUs rtt;
    bool resent;
    bool loss;
    TimeUs interval;      // after the check
    TimeUs nextSendTime;  // after the check
    TimeUs rttSum;        // after the check
  };
  const TimeUs sum = 100000u * 256u;
  const Case cases[] = {
      {"at the threshold: accepted, 2% faster", 130000, false, false, 98000, START + 498000, sum + 30000},
      {"above the threshold: 4% slower", 130001, false, false, 104000, START + 504000, sum},
      {"above the threshold with resends: slower", 130001, true, false, 104000, START + 504000, sum},
      {"resends without loss event: unchanged", 100000, true, false, 100000, START + 500000, sum},
      {"resends with a loss event: slower", 100000, true, true, 104000, START + 504000, sum},
      {"loss event alone without resends: accepted", 90000, false, true, 98000, START + 498000, sum - 10000},
  };
  for (const Case& c : cases) {
    LinkTiming timing = AtCapacityWithMean100ms();
    timing.resentSinceCheck = c.resent;
    timing.lossEvent = c.loss;
    const TimeUs now = SampleAt(timing, START + 1000000, c.rtt);
    EXPECT_EQ(timing.datagramInterval, c.interval) << c.name;
    EXPECT_EQ(timing.nextSendTime, c.nextSendTime) << c.name;
    EXPECT_EQ(timing.rttSum, c.rttSum) << c.name;
    // Both flags are cleared whatever the outcome, even when the pace stays unchanged, so each
    // check judges only what happened since the one before.
    EXPECT_FALSE(timing.resentSinceCheck) << c.name;
    EXPECT_FALSE(timing.lossEvent) << c.name;
    EXPECT_EQ(timing.nextPaceCheck, now + c.rtt + 1000u) << c.name;
  }
}

TEST(LinkTimingTest, AcceptedSamplesRotateThroughTheHistory) {
  LinkTiming timing = AtCapacityWithMean100ms();
  TimeUs now = START + 1000000;
  for (int i = 0; i < 256; ++i) {
    SampleAt(timing, now, 110000);
    // The next check comes 110000 + 1000 us after a sample, so a step of 200000 keeps every sample
    // due. A sample taken earlier would not enter the history, and the index would not come round
    // to 0 after 256.
    now += 200000;  // past the next pace check each time
  }
  EXPECT_EQ(timing.rttSum, 110000u * 256u);
  EXPECT_EQ(timing.rttSampleIndex, 0u);  // wrapped from 255
  SampleAt(timing, now, 120000);
  EXPECT_EQ(timing.rttSamples[0], 120000u);
  EXPECT_EQ(timing.rttSampleIndex, 1u);
}

TEST(LinkTimingTest, IncreaseIsCappedAndDecreaseRoundsUp) {
  LinkTiming timing = AtCapacityWithMean100ms();
  timing.datagramInterval = 340000;
  SampleAt(timing, START + 1000000, 130001);
  EXPECT_EQ(timing.datagramInterval, 350000u);  // not 353 600
  // 4% of 340000 is 13600. The cap holds the interval's growth to 10000, yet the send time moves
  // by the full uncapped step.
  EXPECT_EQ(timing.nextSendTime, START + 500000u + 13600u);

  timing = AtCapacityWithMean100ms();
  timing.datagramInterval = 101;  // 2% is 2.02: rounded up to 3
  SampleAt(timing, START + 1000000, 100000);
  EXPECT_EQ(timing.datagramInterval, 98u);
  timing.datagramInterval = 1;  // the step (1) is not below the interval: it stays
  timing.nextPaceCheck = 0;
  SampleAt(timing, START + 2000000, 100000);
  EXPECT_EQ(timing.datagramInterval, 1u);
}

// The delay is the round trip plus 1000 us, as 1999000 gives 2000000. From 2 s on it drops to a
// fixed 200000, so a very slow sample does not hold off the next check. It is set even when the
// sample is rejected.
TEST(LinkTimingTest, NextPaceCheckFollowsTheRoundTripUpToTwoSeconds) {
  struct Case {
    TimeUs rtt;
    TimeUs delay;
  };
  for (const Case c : {Case{3000000, 200000}, Case{2000000, 200000}, Case{1999000, 2000000}, Case{50000, 51000}}) {
    LinkTiming timing = AtCapacityWithMean100ms();
    const TimeUs now = SampleAt(timing, START + 10000000, c.rtt);
    EXPECT_EQ(timing.nextPaceCheck, now + c.delay) << "rtt " << c.rtt;
  }
}

TEST(LinkTimingTest, NoAdjustmentBeforeTheCheckIsDueOrBelowCapacity) {
  LinkTiming timing = AtCapacityWithMean100ms();
  timing.nextPaceCheck = START + 2000000;
  // One millisecond before the check is due, a round trip far above the threshold updates lastRtt
  // and nothing else.
  SampleAt(timing, START + 1999000, 300000);
  EXPECT_EQ(timing.lastRtt, 300000u);
  EXPECT_EQ(timing.datagramInterval, 100000u);
  EXPECT_EQ(timing.rttSum, 100000u * 256u);

  timing.sendingAtCapacity = false;
  timing.lossEvent = true;
  SampleAt(timing, START + 3000000, 80000);
  EXPECT_EQ(timing.lastRtt, 80000u);
  EXPECT_EQ(timing.datagramInterval, 100000u);
  EXPECT_EQ(timing.rttSum, 100000u * 256u);
  EXPECT_TRUE(timing.lossEvent);  // only a pace check clears it
}

TEST(LinkTimingTest, ResendCountdownMakesOneLossEventPerRoundOfResends) {
  LinkTiming timing;
  timing.Reset(START);
  timing.NoteResend(5);  // countdown 0: a loss event, then 5 more resends are free
  EXPECT_TRUE(timing.lossEvent);
  EXPECT_TRUE(timing.resentSinceCheck);
  EXPECT_EQ(timing.resendCountdown, 5u);
  timing.lossEvent = false;
  // These four resends and one acknowledged purge together bring the countdown from 5 to 0 without
  // a loss event. Only a resend that finds it at 0 raises one and loads the new count.
  for (int i = 0; i < 4; ++i) timing.NoteResend(5);
  timing.NoteAcknowledgedPurge();
  EXPECT_EQ(timing.resendCountdown, 0u);
  EXPECT_FALSE(timing.lossEvent);
  timing.NoteAcknowledgedPurge();  // stays at 0
  EXPECT_EQ(timing.resendCountdown, 0u);
  timing.NoteResend(9);
  EXPECT_TRUE(timing.lossEvent);
  EXPECT_EQ(timing.resendCountdown, 9u);
}

TEST(LinkTimingTest, BurstAllowanceAndPaceAdvance) {
  LinkTiming timing;
  timing.Reset(START);
  // The allowance is the time elapsed since nextSendTime, which Reset leaves at START.
  EXPECT_EQ(timing.BurstAllowance(START + 120000), 120000u);
  EXPECT_EQ(timing.BurstAllowance(START + 900000), 350000u);  // at most one 350 ms burst

  struct Case {
    const char* name;
    TimeUs nextSendTime;
    TimeUs cost;
    TimeUs expectedNext;
    bool atCapacity;
  };
  const TimeUs now = START + 1000000;
  const Case cases[] = {
      {"lagging more than 350 ms: restart from now", now - 350001, 5000, now + 5000, false},
      {"spent the allowance: at capacity", now - 3000, 5000, now + 2000, true},
      {"spent less: add the cost once more", now - 9000, 5000, now + 1000, false},
      {"spent much less: raised to now", now - 9000, 1000, now, false},
      {"idle burst", now - 100, 0, now, false},
  };
  // The cost is added to nextSendTime first. If that passes now, the link is at capacity: now -
  // 3000 + 5000 = now + 2000. Otherwise the cost is added again and the result raised to at least
  // now: now - 9000 + 5000 + 5000 = now + 1000, but with a cost of 1000 it would be now - 7000, so
  // now is used.
  for (const Case& c : cases) {
    timing.nextSendTime = c.nextSendTime;
    // Starting from the opposite value proves that AdvancePace writes the flag in both directions.
    timing.sendingAtCapacity = !c.atCapacity;
    timing.AdvancePace(c.cost, now);
    EXPECT_EQ(timing.nextSendTime, c.expectedNext) << c.name;
    EXPECT_EQ(timing.sendingAtCapacity, c.atCapacity) << c.name;
  }
}

TEST(LinkTimingTest, DatagramCostIsTheIntervalShareOfAFullDatagram) {
  LinkTiming timing;
  timing.Reset(START);
  timing.datagramInterval = 100000;
  // The MTU in bits less 224, the 28 bytes of IP and UDP headers: 11712 bits. Half of that costs
  // half the interval, but a datagram that had to leave a message out is charged as full however
  // few bits it carries.
  const std::uint32_t fullBits = 1492 * 8 - 224;
  EXPECT_EQ(timing.DatagramCost(fullBits, 1492, false), 100000u);
  EXPECT_EQ(timing.DatagramCost(fullBits / 2, 1492, false), 50000u);
  EXPECT_EQ(timing.DatagramCost(8, 1492, true), 100000u);  // a message was left out
}

TEST(LinkTimingTest, PaceLimitedNeedsCapacityForOverASecondSinceTheLastIncrease) {
  LinkTiming timing;
  timing.Reset(START);
  timing.sendingAtCapacity = true;
  timing.lastIntervalIncrease = START;
  // The limit is strict: exactly one second after the last increase is not yet pace limited, one
  // microsecond more is. Without capacity, no length of time is enough.
  EXPECT_FALSE(timing.PaceLimited(START + 1000000));
  EXPECT_TRUE(timing.PaceLimited(START + 1000001));
  timing.sendingAtCapacity = false;
  EXPECT_FALSE(timing.PaceLimited(START + 5000000));
}

}  // namespace
}  // namespace qv
