/*
 * Each echoed send time becomes a round-trip sample that can move the pace. BurstAllowance and
 * DatagramCost read that pace, and AdvancePace charges a burst against it. AdvancePace also sets
 * sendingAtCapacity, without which TakeSample skips its pace check, so an idle link keeps its
 * interval. NoteResend supplies the loss flags that the next check consumes.
 */
#include "reliability/LinkTiming.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qv {

void LinkTiming::Reset(TimeUs now) {
  rttSum = 0;
  rttSampleIndex = 0;
  nextPaceCheck = 0;
  lastIntervalIncrease = 0;
  lastIntervalDecrease = 0;
  datagramInterval = PACE_INITIAL_INTERVAL_US;
  nextSendTime = now;
  sendingAtCapacity = false;
  resentSinceCheck = false;
  lossEvent = false;
  resendCountdown = 0;
}

TimeUs RoundTripOf(TimeMs echoTime, TimeUs now) {
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  // Unsigned subtraction survives the clock's wrap: echo 0xFFFFFFF0 against now 0x10 gives 32 ms.
  const std::uint32_t elapsedMs = nowMs - echoTime;
  if (elapsedMs >= 0x80000000u) return 0;  // echoed time lies ahead of ours
  return static_cast<TimeUs>(elapsedMs) * 1000u + now % 1000u;
}

void LinkTiming::TakeSample(TimeMs echoTime, TimeUs now) {
  lastRtt = RoundTripOf(echoTime, now);
  if (rttSum == 0) {
    datagramInterval = std::clamp(lastRtt, PACE_FIRST_SAMPLE_FLOOR_US, PACE_INITIAL_INTERVAL_US);
    rttSum = lastRtt * RTT_HISTORY;
    // Filling every slot makes the mean equal the first sample at once and keeps rttSum equal to
    // the slots' total, which AcceptSample relies on.
    std::fill(std::begin(rttSamples), std::end(rttSamples), lastRtt);
  }
  if (!sendingAtCapacity || now < nextPaceCheck) return;

  // A 50 ms mean gives a 70 ms threshold, so small jitter on short links does not slow the pace.
  const TimeUs threshold = MeanRtt() * 6u / 5u + PACE_FIRST_SAMPLE_FLOOR_US;
  if (lastRtt > threshold) {
    IncreaseInterval(now);
  } else if (!resentSinceCheck) {
    AcceptSample(lastRtt);
    DecreaseInterval(now);
  } else if (lossEvent) {
    IncreaseInterval(now);
  }
  resentSinceCheck = false;
  lossEvent = false;
  nextPaceCheck = lastRtt >= SLOW_PACE_CHECK_RTT_US ? now + SLOW_PACE_CHECK_DELAY_US : now + lastRtt + 1000u;
}

void LinkTiming::AcceptSample(TimeUs rtt) {
  // Must run before the slot is overwritten, since the outgoing sample is subtracted here.
  rttSum += rtt - rttSamples[rttSampleIndex];
  rttSamples[rttSampleIndex] = rtt;
  ++rttSampleIndex;  // wraps from 255 to 0
}

void LinkTiming::IncreaseInterval(TimeUs now) {
  const auto step = static_cast<TimeUs>(std::ceil(static_cast<double>(datagramInterval) * 0.04));
  datagramInterval += step;
  nextSendTime += step;
  lastIntervalIncrease = now;
  datagramInterval = std::min(datagramInterval, PACE_INITIAL_INTERVAL_US);
}

void LinkTiming::DecreaseInterval(TimeUs now) {
  const auto step = static_cast<TimeUs>(std::ceil(static_cast<double>(datagramInterval) * 0.02));
  // Rounding up makes the step at least 1, so an interval of 1 stays put instead of reaching zero.
  if (step < datagramInterval) {
    datagramInterval -= step;
    nextSendTime = nextSendTime > step ? nextSendTime - step : 0;
  }
  lastIntervalDecrease = now;
}

void LinkTiming::NoteResend(std::uint32_t resendQueueEntries) {
  resentSinceCheck = true;
  // With 20 entries queued, the next 20 resends or purges only count down; the one after, if a
  // resend, is a new loss event.
  if (resendCountdown == 0) {
    lossEvent = true;
    resendCountdown = resendQueueEntries;
  } else {
    --resendCountdown;
  }
}

TimeUs LinkTiming::BurstAllowance(TimeUs now) const {
  // Call only once MaySendBurst(now) holds, so the difference is not negative.
  return std::min<TimeUs>(now - nextSendTime, PACE_INITIAL_INTERVAL_US);
}

TimeUs LinkTiming::DatagramCost(std::uint32_t bits, std::uint32_t mtu, bool messageLeftOut) const {
  if (messageLeftOut) return datagramInterval;
  // An mtu of 1492 gives 11712 bits, so a 5856-bit datagram costs half the interval.
  const double fullBits = static_cast<double>(mtu) * 8.0 - 224.0;
  return static_cast<TimeUs>(static_cast<double>(datagramInterval) * static_cast<double>(bits) / fullBits);
}

void LinkTiming::AdvancePace(TimeUs cost, TimeUs now) {
  // After a long idle spell the unused time is dropped, not saved up for a later burst.
  if (nextSendTime + PACE_INITIAL_INTERVAL_US < now) {
    nextSendTime = now + cost;
    sendingAtCapacity = false;
    return;
  }
  nextSendTime += cost;
  if (nextSendTime > now) {
    sendingAtCapacity = true;
    return;
  }
  nextSendTime += cost;
  if (nextSendTime < now) nextSendTime = now;
  sendingAtCapacity = false;
}

}  // namespace qv
