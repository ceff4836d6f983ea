#include "reliability/FastPacing.h"

#include <algorithm>

#include "reliability/LinkTiming.h"
#include "reliability/ReliableMessage.h"

namespace qv {

namespace {

constexpr std::uint32_t SERIAL_HALF = 0x80000000u;  // message numbers this far apart count as behind

// Whether message number a was numbered after b (numbers wrap).
bool NewerNumber(std::uint32_t a, std::uint32_t b) { return a != b && a - b < SERIAL_HALF; }

constexpr double PROBE_GAINS[FAST_GAIN_CYCLE_LENGTH] = {FAST_PROBE_UP_GAIN, FAST_PROBE_DOWN_GAIN, 1, 1, 1, 1, 1, 1};

}  // namespace

void FastPacing::Reset(TimeUs now, std::uint64_t inFlightBytes) {
  state_ = FAST_STARTUP;
  nextSendTime_ = now;
  paceLimited_ = false;
  inFlight_ = inFlightBytes;
  sentBytes_ = inFlightBytes;
  pipeBase_ = 0;
  delivered_ = 0;
  deliveredTime_ = now;
  firstSentTime_ = now;
  appLimitedUntil_ = 0;
  records_.clear();
  ackedInBlock_ = false;
  newestAcked_ = 0;
  roundCount_ = 0;
  nextRoundDelivered_ = 0;
  std::fill(std::begin(roundMaxRate_), std::end(roundMaxRate_), 0.0);
  std::fill(std::begin(roundOfSlot_), std::end(roundOfSlot_), 0u);
  bottleneckRate_ = 0;
  minRtt_ = 0;
  minRttStamp_ = now;
  probeRttMin_ = 0;
  probeRttDone_ = 0;
  probeRttRound_ = 0;
  fullPipe_ = false;
  fullPipeRate_ = 0;
  fullPipeRounds_ = 0;
  cycleIndex_ = 0;
  cycleStart_ = now;
  periodSent_ = 0;
  periodResent_ = 0;
  periodStartRound_ = 0;
  lastPeriodHeavy_ = false;
  lossBackoffs_ = 0;
  SetPacingRate();
}

std::uint64_t FastPacing::Window() const {
  if (bottleneckRate_ <= 0 || minRtt_ == 0) return FAST_INITIAL_WINDOW_BYTES * 2u;
  const double bdp = Bdp();
  double window = 0;
  switch (state_) {
    case FAST_STARTUP:
      // Samples of a connection's first small messages (a handshake) say little: startup
      // never goes below the initial window.
      window = std::max(FAST_STARTUP_WINDOW_GAIN * bdp, 2.0 * static_cast<double>(FAST_INITIAL_WINDOW_BYTES));
      break;
    case FAST_DRAIN:
      window = FAST_WINDOW_GAIN * bdp;
      break;
    case FAST_PROBE_BW: {
      // One BDP (more while probing up) and a queue allowance the same for every sender: a
      // sender's share of a standing queue is its share of the rate, so equal allowances
      // pull shared rates together. At least what a late update sends at once.
      const double allowance =
          std::min(bdp, std::max(static_cast<double>(FAST_QUEUE_ALLOWANCE_BYTES),
                                 bottleneckRate_ * static_cast<double>(FAST_QUEUE_ALLOWANCE_US) / MICROSECONDS_PER_SECOND));
      window = bdp * std::max(1.0, PacingGain()) + allowance;
      break;
    }
    case FAST_PROBE_RTT:
      window = FAST_PROBE_RTT_WINDOW_GAIN * bdp;
      break;
  }
  return std::max(static_cast<std::uint64_t>(window), FAST_MIN_WINDOW_BYTES);
}

double FastPacing::PacingGain() const {
  switch (state_) {
    case FAST_STARTUP:
      return FAST_STARTUP_PACING_GAIN;
    case FAST_DRAIN:
      return FAST_DRAIN_PACING_GAIN;
    case FAST_PROBE_BW:
      return PROBE_GAINS[cycleIndex_];
    case FAST_PROBE_RTT:
      return 1.0;
  }
  return 1.0;
}

void FastPacing::SetPacingRate() {
  if (bottleneckRate_ > 0) {
    // However low the estimate falls (heavy loss, a long app-limited spell), the smallest
    // window still goes once a round trip, so the link keeps being measured.
    const double rtt = static_cast<double>(std::max<TimeUs>(minRtt_, FAST_FIRST_RTT_GUESS_US));
    const double floor = static_cast<double>(FAST_MIN_WINDOW_BYTES) * MICROSECONDS_PER_SECOND / rtt;
    pacingRate_ = std::max(PacingGain() * bottleneckRate_, floor);
    if (state_ == FAST_STARTUP) pacingRate_ = std::max(pacingRate_, InitialRate());
    return;
  }
  pacingRate_ = InitialRate();
}

double FastPacing::InitialRate() const {
  // The initial window over a round trip, at startup's gain.
  const TimeUs rtt = minRtt_ != 0 ? minRtt_ : FAST_FIRST_RTT_GUESS_US;
  return FAST_STARTUP_PACING_GAIN * static_cast<double>(FAST_INITIAL_WINDOW_BYTES) * MICROSECONDS_PER_SECOND /
         static_cast<double>(rtt);
}

void FastPacing::BeginBurst(TimeUs now) {
  // An update that comes late may catch up on a little send time, not on all of it.
  const double segmentUs = static_cast<double>(FAST_SEGMENT_BYTES) * MICROSECONDS_PER_SECOND / pacingRate_;
  const TimeUs credit = std::max<TimeUs>(FAST_BURST_US, static_cast<TimeUs>(segmentUs * FAST_BURST_MIN_SEGMENTS));
  if (nextSendTime_ + credit < now) nextSendTime_ = now - credit;
}

bool FastPacing::DatagramSent(std::uint32_t bits, std::uint32_t, bool, TimeUs now) {
  if (!records_.empty()) records_.back().closed = true;
  const double bytes = static_cast<double>((bits + 7u) / 8u + IP_UDP_HEADER_BYTES);
  nextSendTime_ += std::max<TimeUs>(1, static_cast<TimeUs>(bytes * MICROSECONDS_PER_SECOND / pacingRate_));
  return nextSendTime_ <= now;
}

void FastPacing::EndBurst(TimeUs, bool outOfData) {
  paceLimited_ = !outOfData;
  // The sender ran dry with room left: what it delivers until this data is through says
  // nothing about the link's rate.
  if (outOfData && WindowOpen()) appLimitedUntil_ = std::max<std::uint64_t>(delivered_ + Pipe(), 1);
}

void FastPacing::MessageSent(std::uint32_t number, std::uint32_t bytes, TimeUs now) {
  if (Pipe() == 0) {
    firstSentTime_ = now;
    deliveredTime_ = now;
  }
  if (records_.empty() || records_.back().closed) {
    records_.push_back(
        SendRecord{number, sentBytes_, now, delivered_, deliveredTime_, firstSentTime_, appLimitedUntil_ != 0, false});
  }
  inFlight_ += bytes;
  sentBytes_ += bytes;
  ++periodSent_;
}

void FastPacing::MessageAcknowledged(std::uint32_t number, std::uint32_t bytes) {
  delivered_ += bytes;
  inFlight_ = inFlight_ > bytes ? inFlight_ - bytes : 0;
  if (!ackedInBlock_ || NewerNumber(number, newestAcked_)) newestAcked_ = number;
  ackedInBlock_ = true;
}

void FastPacing::MessageResent(std::uint32_t, std::uint32_t) {
  // Resends stay out of sentBytes_: their acknowledgements find the record of the first
  // transmission, so only first transmissions can be measured against the pipe.
  ++periodResent_;
}

const FastPacing::SendRecord* FastPacing::FindRecord(std::uint32_t number) const {
  if (records_.empty()) return nullptr;
  const std::uint32_t base = records_.front().firstNumber;
  const std::uint32_t offset = number - base;
  if (offset >= SERIAL_HALF) return nullptr;  // older than every record kept
  // The last record whose first number is not after number.
  auto after = std::upper_bound(records_.begin(), records_.end(), offset,
                                [base](std::uint32_t value, const SendRecord& record) {
                                  return value < record.firstNumber - base;
                                });
  if (after == records_.begin()) return nullptr;
  return &*(after - 1);
}

void FastPacing::AcknowledgementsDone(LinkTiming& timing, TimeUs now) {
  const TimeUs rtt = timing.lastRtt;
  if (rtt != 0) {
    // The resend timer follows the round trip (the written pace only records samples at
    // its own pace checks, which never come here).
    timing.AcceptSample(rtt);
    UpdateMinRtt(rtt, now);
  }
  if (ackedInBlock_) {
    ackedInBlock_ = false;
    deliveredTime_ = now;
    if (const SendRecord* record = FindRecord(newestAcked_)) {
      firstSentTime_ = record->sentTime;
      pipeBase_ = std::max(pipeBase_, record->sentBefore);
      if (record->delivered >= nextRoundDelivered_) {
        nextRoundDelivered_ = delivered_;
        StartRound(now);
      }
      TakeRateSample(*record, now);
    }
    if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
  }
  AdvanceState(now);
  SetPacingRate();
  // Records kept long enough to answer the acknowledgement of anything still in flight.
  const TimeUs lifetime = FAST_RECORD_LIFETIME_US + 4u * minRtt_;
  while (records_.size() > 1 && records_.front().sentTime + lifetime < now) records_.pop_front();
}

void FastPacing::TakeRateSample(const SendRecord& record, TimeUs now) {
  const TimeUs sendElapsed = record.sentTime - record.firstSentTime;
  const TimeUs ackElapsed = now - record.deliveredTime;
  const TimeUs interval = std::max(sendElapsed, ackElapsed);
  // Shorter than a round trip, the sample measures bursts, not the bottleneck.
  if (interval == 0 || (minRtt_ != 0 && interval < minRtt_)) return;
  const double rate = static_cast<double>(delivered_ - record.delivered) * MICROSECONDS_PER_SECOND / static_cast<double>(interval);
  if (record.appLimited && rate < bottleneckRate_) return;
  const unsigned slot = roundCount_ % FAST_BANDWIDTH_ROUNDS;
  if (roundOfSlot_[slot] != roundCount_) {
    roundOfSlot_[slot] = roundCount_;
    roundMaxRate_[slot] = 0;
  }
  roundMaxRate_[slot] = std::max(roundMaxRate_[slot], rate);
  double best = 0;
  for (unsigned i = 0; i < FAST_BANDWIDTH_ROUNDS; ++i) {
    if (roundCount_ - roundOfSlot_[i] < FAST_BANDWIDTH_ROUNDS) best = std::max(best, roundMaxRate_[i]);
  }
  bottleneckRate_ = best;
}

void FastPacing::StartRound(TimeUs) {
  ++roundCount_;
  // A slot from a round that has left the window no longer counts.
  double best = 0;
  for (unsigned i = 0; i < FAST_BANDWIDTH_ROUNDS; ++i) {
    if (roundCount_ - roundOfSlot_[i] < FAST_BANDWIDTH_ROUNDS) best = std::max(best, roundMaxRate_[i]);
  }
  if (best > 0) bottleneckRate_ = best;
  if (!fullPipe_ && appLimitedUntil_ == 0) CheckFullPipe();
  CheckLoss();
}

void FastPacing::CheckFullPipe() {
  if (bottleneckRate_ >= fullPipeRate_ * FAST_FULL_PIPE_GROWTH) {
    fullPipeRate_ = bottleneckRate_;
    fullPipeRounds_ = 0;
    return;
  }
  if (++fullPipeRounds_ >= FAST_FULL_PIPE_ROUNDS) fullPipe_ = true;
}

void FastPacing::CheckLoss() {
  if (periodSent_ < FAST_LOSS_PERIOD_MESSAGES || roundCount_ - periodStartRound_ < FAST_LOSS_PERIOD_ROUNDS) return;
  const bool heavy = static_cast<double>(periodResent_) > FAST_HEAVY_LOSS_SHARE * static_cast<double>(periodSent_);
  // Random loss comes and goes; loss that stays heavy for two periods is congestion.
  if (heavy && lastPeriodHeavy_) {
    for (double& rate : roundMaxRate_) rate *= FAST_LOSS_BACKOFF;
    bottleneckRate_ *= FAST_LOSS_BACKOFF;
    fullPipe_ = true;
    ++lossBackoffs_;
    lastPeriodHeavy_ = false;  // the next cut needs two more heavy periods
  } else {
    lastPeriodHeavy_ = heavy;
  }
  periodSent_ = 0;
  periodResent_ = 0;
  periodStartRound_ = roundCount_;
}

void FastPacing::UpdateMinRtt(TimeUs rtt, TimeUs now) {
  if (state_ == FAST_PROBE_RTT && (probeRttMin_ == 0 || rtt < probeRttMin_)) probeRttMin_ = rtt;
  if (minRtt_ == 0 || rtt <= minRtt_) {
    minRtt_ = rtt;
    minRttStamp_ = now;
  }
}

void FastPacing::EnterProbeBw(TimeUs now) {
  state_ = FAST_PROBE_BW;
  // Start anywhere but in the draining phase, so that senders started together drift apart.
  cycleIndex_ = static_cast<unsigned>((now / 1000u) % (FAST_GAIN_CYCLE_LENGTH - 1u));
  if (cycleIndex_ >= 1) ++cycleIndex_;
  cycleStart_ = now;
}

void FastPacing::AdvanceState(TimeUs now) {
  if (state_ == FAST_STARTUP && fullPipe_) state_ = FAST_DRAIN;
  if (state_ == FAST_DRAIN && static_cast<double>(Pipe()) <= Bdp()) EnterProbeBw(now);

  if (state_ == FAST_PROBE_BW) {
    const TimeUs elapsed = now - cycleStart_;
    const double gain = PROBE_GAINS[cycleIndex_];
    bool next = elapsed > minRtt_;
    // The draining phase ends early once the queue it drains is gone.
    if (gain < 1.0 && static_cast<double>(Pipe()) <= Bdp()) next = true;
    if (next) {
      cycleIndex_ = (cycleIndex_ + 1u) % FAST_GAIN_CYCLE_LENGTH;
      cycleStart_ = now;
    }
  }

  if (state_ != FAST_PROBE_RTT && minRtt_ != 0 && now - minRttStamp_ > FAST_MIN_RTT_LIFETIME_US) {
    state_ = FAST_PROBE_RTT;
    probeRttMin_ = 0;
    probeRttDone_ = 0;
  }
  if (state_ == FAST_PROBE_RTT) {
    if (probeRttDone_ == 0 && Pipe() <= Window()) {
      probeRttDone_ = now + FAST_PROBE_RTT_US;
      probeRttRound_ = roundCount_;
    } else if (probeRttDone_ != 0 && now >= probeRttDone_ && roundCount_ != probeRttRound_) {
      // What the probe saw is the link's round trip now, even if it grew.
      if (probeRttMin_ != 0) minRtt_ = probeRttMin_;
      minRttStamp_ = now;
      if (fullPipe_) {
        EnterProbeBw(now);
      } else {
        state_ = FAST_STARTUP;
      }
    }
  }
}

}  // namespace qv
