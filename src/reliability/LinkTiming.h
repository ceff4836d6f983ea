// LinkTiming: the round-trip history and the pace of one connection.
//
// Every acknowledgement block gives a round-trip sample (the echoed send time against now).
// The mean of the last 256 accepted samples sets the resend timer; the pace
// (datagramInterval, the time one full datagram costs) starts slow, shrinks by 2% at each
// pace check made while the link is used to capacity with no resends and no raised
// round-trip time, and grows by 4% when the round-trip time rises or a loss event is seen.
// All times are microseconds; nothing here reads a clock.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace qv {

constexpr TimeUs PACE_INITIAL_INTERVAL_US = 350000;    // first datagramInterval, its ceiling, the largest burst
constexpr TimeUs PACE_FIRST_SAMPLE_FLOOR_US = 10000;   // floor of the first sample; also added to the threshold
constexpr std::uint32_t RTT_HISTORY = 256;             // round-trip samples kept
constexpr TimeUs RESEND_MARGIN_US = 100000;            // added to twice the mean round trip
constexpr TimeUs FIRST_RESEND_DELAY_US = 1000000;      // resend timer before any sample
constexpr TimeUs SLOW_PACE_CHECK_RTT_US = 2000000;     // from this round trip on ...
constexpr TimeUs SLOW_PACE_CHECK_DELAY_US = 200000;    // ... the next pace check is this far off
constexpr TimeUs PACE_LIMITED_AFTER_US = 1000000;      // paceLimited needs this long since the last increase

struct LinkTiming {
  TimeUs lastRtt = 0;                        // round trip of the latest acknowledgement block
  TimeUs rttSamples[RTT_HISTORY] = {};       // accepted samples
  TimeUs rttSum = 0;                         // their sum; 0 = no sample yet
  std::uint8_t rttSampleIndex = 0;           // slot the next accepted sample replaces
  TimeUs nextPaceCheck = 0;                  // earliest next pace adjustment
  TimeUs lastIntervalIncrease = 0;           // when datagramInterval last grew
  TimeUs lastIntervalDecrease = 0;           // when datagramInterval last shrank
  TimeUs datagramInterval = PACE_INITIAL_INTERVAL_US;  // what one full datagram costs
  TimeUs nextSendTime = 0;                   // earliest time of the next burst
  bool sendingAtCapacity = false;            // the last burst used up its allowance
  bool resentSinceCheck = false;             // a resend happened since the last pace check
  bool lossEvent = false;                    // a resend counted as a loss since the last check
  std::uint32_t resendCountdown = 0;         // resends left before the next one is a loss event

  // Starts afresh at now; lastRtt and rttSamples keep their values until the next sample.
  void Reset(TimeUs now);

  TimeUs MeanRtt() const { return rttSum / RTT_HISTORY; }  // mean of the history
  // Resend timer: twice the mean plus 100 ms.
  TimeUs ResendDelay() const { return rttSum / (RTT_HISTORY / 2) + RESEND_MARGIN_US; }
  // Timer of a first transmission: 1 s before any sample, else the resend timer.
  TimeUs FirstSendDelay() const { return rttSum == 0 ? FIRST_RESEND_DELAY_US : ResendDelay(); }

  // Takes the round-trip sample of an acknowledgement block whose echoed send time is
  // echoTime (milliseconds, wrapping) and adjusts the pace when a check is due.
  void TakeSample(TimeMs echoTime, TimeUs now);
  // Puts a round-trip sample into the history (replacing the oldest), so the resend timer
  // follows it.
  void AcceptSample(TimeUs rtt);

  // A message was resent; resendQueueEntries is the resend queue's length after the pop.
  void NoteResend(std::uint32_t resendQueueEntries);
  // An acknowledged record left the head of the resend queue.
  void NoteAcknowledgedPurge() {
    if (resendCountdown > 0) --resendCountdown;
  }

  bool MaySendBurst(TimeUs now) const { return now >= nextSendTime; }  // pace allows data now
  TimeUs BurstAllowance(TimeUs now) const;  // time one burst may spend, at most 350 ms
  // Cost of one datagram of bits bits (full interval when a message was left out).
  TimeUs DatagramCost(std::uint32_t bits, std::uint32_t mtu, bool messageLeftOut) const;
  // After a burst that cost cost: moves nextSendTime on and decides sendingAtCapacity.
  void AdvancePace(TimeUs cost, TimeUs now);

  // Whether the pace limits sending (for the statistics).
  bool PaceLimited(TimeUs now) const {
    return sendingAtCapacity && now > lastIntervalIncrease && now - lastIntervalIncrease > PACE_LIMITED_AFTER_US;
  }

 private:
  void IncreaseInterval(TimeUs now);
  void DecreaseInterval(TimeUs now);
};

// Round trip of an echoed send time: now minus echoTime ms, 0 when the echo is from the
// future. Worked out on the wrapping millisecond clock, so it stays right when the
// microsecond clock is past 2^32 ms.
TimeUs RoundTripOf(TimeMs echoTime, TimeUs now);

}  // namespace qv
