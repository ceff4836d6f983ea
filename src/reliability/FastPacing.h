// FastPacing: a pacing for bulk senders that measures the link instead of guessing it.
//
// From acknowledgements it estimates the bottleneck's delivery rate (bytes acknowledged
// between a message's send and its acknowledgement, over that time; the largest sample of
// the last ten round trips) and the link's minimum round trip (the smallest of the last ten
// seconds). It sends at a gain times the rate and keeps at most a window of data in flight:
//
//   STARTUP     gain 2.89, window 2 x the initial window or 2 BDP: the rate doubles every
//               round trip until three round trips in a row bring less than 25% more;
//   DRAIN       gain 0.35 until what is in flight is down to one BDP;
//   PROBE_BW    gains 1.25, 0.75, then 1 for six round trips, over and over (one round trip
//               each): the 1.25 phase looks for more rate, the 0.75 phase drains the queue
//               it made; window one BDP (times the gain while probing up) plus a queue
//               allowance of at most one BDP;
//   PROBE_RTT   every ten seconds without a new minimum, half a BDP in flight for 200 ms and
//               a round trip, so the queue empties and the minimum can be seen again.
//
// (BDP: bandwidth-delay product, the rate estimate times the minimum round trip, taken as
// at least FAST_WINDOW_RTT_FLOOR_US.)
// Random loss does not move the rate: resends are counted, and only a share of resends
// above a fifth of the messages sent, in two measuring periods running, cuts the rate by a
// quarter. A queue at the bottleneck (round trips above the minimum) stops the window
// first: what is in flight cannot pass the window, at most about two BDPs, so a sender whose
// round trips grow sends less. Resends are not held by the window (the message they
// repeat is still counted in flight); first transmissions are.
//
// Everything is in bytes and microseconds; nothing here reads a clock. The bytes of a
// message are what the layer charges it (its estimated size on the wire).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>

#include "reliability/Pacer.h"

namespace qv {

// What FastPacing is doing.
enum FastPacingState : std::uint8_t {
  FAST_STARTUP = 0,    // doubling the rate every round trip
  FAST_DRAIN = 1,      // emptying the queue startup made
  FAST_PROBE_BW = 2,   // sending at the estimate, probing up and draining in turn
  FAST_PROBE_RTT = 3,  // holding little in flight to see the minimum round trip again
};

constexpr std::uint32_t FAST_SEGMENT_BYTES = 1492;                      // a full datagram, for window floors
constexpr std::uint64_t FAST_INITIAL_WINDOW_BYTES = 16u * FAST_SEGMENT_BYTES;  // in flight before any rate sample
constexpr std::uint64_t FAST_MIN_WINDOW_BYTES = 4u * FAST_SEGMENT_BYTES;       // smallest window
constexpr TimeUs FAST_FIRST_RTT_GUESS_US = 10000;        // round trip assumed before any sample
// Shortest round trip a window is sized for. Between two processes on one host the
// minimum (20-60 us) is what a message takes while both threads happen to be awake; one
// that must wake a thread takes longer, and a window of a few datagrams then leaves the
// link idle between wake-ups (loopback settled at 108 MB/s that way in some runs). The
// update thread's timer counts whole milliseconds.
constexpr TimeUs FAST_WINDOW_RTT_FLOOR_US = 1000;
constexpr double FAST_STARTUP_PACING_GAIN = 2.885;       // 2 / ln 2: doubles the delivery each round trip
constexpr double FAST_STARTUP_WINDOW_GAIN = 2.0;         // window in startup, in BDPs
constexpr double FAST_DRAIN_PACING_GAIN = 1.0 / 2.885;   // empties startup's queue within a round trip
constexpr double FAST_WINDOW_GAIN = 2.0;                 // window while draining, in BDPs
constexpr std::uint64_t FAST_QUEUE_ALLOWANCE_BYTES = 64u * FAST_SEGMENT_BYTES;  // queue each sender may keep, ...
constexpr TimeUs FAST_QUEUE_ALLOWANCE_US = 4000;         // ... or what it sends in this long, when more (at most a BDP)
constexpr double FAST_PROBE_RTT_WINDOW_GAIN = 0.5;       // window while probing the round trip
constexpr unsigned FAST_GAIN_CYCLE_LENGTH = 8;           // phases of the probe cycle
constexpr double FAST_PROBE_UP_GAIN = 1.25;              // phase 0: look for more rate
constexpr double FAST_PROBE_DOWN_GAIN = 0.75;            // phase 1: drain what phase 0 queued
constexpr unsigned FAST_BANDWIDTH_ROUNDS = 10;           // round trips the rate estimate remembers
constexpr double FAST_FULL_PIPE_GROWTH = 1.25;           // growth per round that keeps startup going
constexpr unsigned FAST_FULL_PIPE_ROUNDS = 3;            // rounds without it that end startup
constexpr TimeUs FAST_MIN_RTT_LIFETIME_US = 10000000;    // the minimum round trip is trusted this long
constexpr TimeUs FAST_PROBE_RTT_US = 200000;             // time spent with the small window
constexpr TimeUs FAST_BURST_US = 2000;                   // send time a late update may catch up on
constexpr unsigned FAST_BURST_MIN_SEGMENTS = 2;          // ... and at least this many datagrams
constexpr TimeUs FAST_RECORD_LIFETIME_US = 1000000;      // send records older than this plus 4 round trips go
constexpr double FAST_HEAVY_LOSS_SHARE = 0.2;            // resends per message sent that count as congestion
constexpr std::uint32_t FAST_LOSS_PERIOD_MESSAGES = 256; // a loss measuring period covers at least this many sends ...
constexpr unsigned FAST_LOSS_PERIOD_ROUNDS = 2;          // ... and this many round trips
constexpr double FAST_LOSS_BACKOFF = 0.75;               // rate kept after heavy loss
constexpr double MICROSECONDS_PER_SECOND = 1e6;

class FastPacing final : public Pacer {
 public:
  FastPacing() { Reset(0, 0); }

  PacingKind Kind() const override { return PACING_FAST; }
  void Reset(TimeUs now, std::uint64_t inFlightBytes) override;

  TimeUs PacedTime(TimeUs now) const override { return nextSendTime_ > now ? nextSendTime_ : now; }
  bool WindowOpen() const override { return Pipe() < Window(); }
  void BeginBurst(TimeUs now) override;
  std::uint64_t WindowRoom() const override { return WindowOpen() ? Window() - Pipe() : 0; }
  bool DatagramSent(std::uint32_t bits, std::uint32_t mtu, bool messageLeftOut, TimeUs now) override;
  void EndBurst(TimeUs now, bool outOfData) override;
  bool PaceLimited(TimeUs) const override { return paceLimited_; }

  void MessageSent(std::uint32_t number, std::uint32_t bytes, TimeUs now) override;
  void MessageAcknowledged(std::uint32_t number, std::uint32_t bytes) override;
  void AcknowledgedPurged() override {}
  void MessageResent(std::uint32_t resendQueueEntries, std::uint32_t bytes) override;
  void AcknowledgementsDone(LinkTiming& timing, TimeUs now) override;

  // ---- what it has measured (for tests, benchmarks and statistics) ----
  FastPacingState State() const { return state_; }
  double BottleneckRate() const { return bottleneckRate_; }   // bytes per second; 0 before any sample
  TimeUs MinRtt() const { return minRtt_; }                   // 0 before any sample
  double PacingRate() const { return pacingRate_; }           // bytes per second it sends at now
  std::uint64_t Window() const;                               // bytes it may have in flight
  std::uint64_t InFlight() const { return inFlight_; }        // bytes sent and not acknowledged
  // Bytes on their way: first transmissions sent after the newest message acknowledged
  // (what went before it and is still unacknowledged is taken for lost), and never more
  // than what awaits acknowledgement.
  std::uint64_t Pipe() const { return std::min(sentBytes_ > pipeBase_ ? sentBytes_ - pipeBase_ : 0, inFlight_); }
  std::uint64_t Delivered() const { return delivered_; }      // bytes acknowledged in all
  std::uint32_t RoundCount() const { return roundCount_; }    // round trips counted
  std::uint32_t LossBackoffs() const { return lossBackoffs_; }  // times heavy loss cut the rate

 private:
  // State at the send of the first transmissions of one datagram.
  struct SendRecord {
    std::uint32_t firstNumber;  // first message number sent in it
    std::uint64_t sentBefore;   // sentBytes_ before it
    TimeUs sentTime;            // when
    std::uint64_t delivered;    // delivered_ then
    TimeUs deliveredTime;       // deliveredTime_ then
    TimeUs firstSentTime;       // firstSentTime_ then
    bool appLimited;            // the sender had run out of data
    bool closed;                // the datagram has gone; later messages start a new record
  };

  const SendRecord* FindRecord(std::uint32_t number) const;
  void TakeRateSample(const SendRecord& record, TimeUs now);
  void StartRound(TimeUs now);
  void UpdateMinRtt(TimeUs rtt, TimeUs now);
  void CheckFullPipe();
  void CheckLoss();
  void AdvanceState(TimeUs now);
  void EnterProbeBw(TimeUs now);
  void SetPacingRate();
  // Bytes the link holds at the measured rate, over at least FAST_WINDOW_RTT_FLOOR_US.
  double Bdp() const {
    return bottleneckRate_ * static_cast<double>(std::max(minRtt_, FAST_WINDOW_RTT_FLOOR_US)) / MICROSECONDS_PER_SECOND;
  }
  double PacingGain() const;
  double InitialRate() const;  // bytes per second before the rate is known

  FastPacingState state_ = FAST_STARTUP;
  TimeUs nextSendTime_ = 0;       // earliest time of the next datagram
  double pacingRate_ = 0;         // bytes per second
  bool paceLimited_ = false;      // the last burst ended with data still waiting
  std::uint64_t inFlight_ = 0;    // bytes of reliable messages sent and not acknowledged
  std::uint64_t sentBytes_ = 0;   // bytes of reliable messages sent for the first time
  std::uint64_t pipeBase_ = 0;    // sentBytes_ before the newest acknowledged message's datagram
  std::uint64_t delivered_ = 0;   // bytes acknowledged in all
  TimeUs deliveredTime_ = 0;      // when delivered_ last grew
  TimeUs firstSentTime_ = 0;      // send time of the newest message acknowledged
  std::uint64_t appLimitedUntil_ = 0;  // samples are app-limited until delivered_ passes this; 0 = not
  std::deque<SendRecord> records_;     // oldest first, first numbers ascending

  // acknowledgement block being applied
  bool ackedInBlock_ = false;     // some message was acknowledged
  std::uint32_t newestAcked_ = 0;  // highest number acknowledged in it

  // round trips
  std::uint32_t roundCount_ = 0;           // round trips counted
  std::uint64_t nextRoundDelivered_ = 0;   // a round ends when a message sent after this much was delivered is acknowledged
  // rate estimate: the largest sample of each of the last FAST_BANDWIDTH_ROUNDS rounds
  double roundMaxRate_[FAST_BANDWIDTH_ROUNDS] = {};
  std::uint32_t roundOfSlot_[FAST_BANDWIDTH_ROUNDS] = {};
  double bottleneckRate_ = 0;

  // round trip
  TimeUs minRtt_ = 0;             // 0 = none yet
  TimeUs minRttStamp_ = 0;        // when minRtt_ was last set
  TimeUs probeRttMin_ = 0;        // smallest sample while probing the round trip; 0 = none
  TimeUs probeRttDone_ = 0;       // when the probe may end; 0 = window not yet down
  std::uint32_t probeRttRound_ = 0;  // round in which the window came down

  // startup
  bool fullPipe_ = false;         // startup has found the bottleneck's rate
  double fullPipeRate_ = 0;       // rate at the last 25% growth
  unsigned fullPipeRounds_ = 0;   // rounds since

  // probe cycle
  unsigned cycleIndex_ = 0;       // phase of the gain cycle
  TimeUs cycleStart_ = 0;         // when the phase began

  // loss
  std::uint32_t periodSent_ = 0;     // first transmissions in the loss measuring period
  std::uint32_t periodResent_ = 0;   // resends in it
  std::uint32_t periodStartRound_ = 0;
  bool lastPeriodHeavy_ = false;     // the previous period had heavy loss
  std::uint32_t lossBackoffs_ = 0;
};

}  // namespace qv
