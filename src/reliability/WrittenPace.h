// WrittenPace: the protocol's own pace (LinkTiming) behind the Pacer interface.
//
// A burst may spend the time since nextSendTime (at most 350 ms); each datagram costs
// datagramInterval scaled by its size; the pace moves on acknowledgement samples (in
// LinkTiming::TakeSample). It has no window: only time limits it.
#pragma once

#include "reliability/LinkTiming.h"
#include "reliability/Pacer.h"

namespace qv {

class WrittenPace final : public Pacer {
 public:
  explicit WrittenPace(LinkTiming& timing) : timing_(timing) {}

  PacingKind Kind() const override { return PACING_WRITTEN; }
  void Reset(TimeUs, std::uint64_t) override {}  // LinkTiming is reset with the layer

  TimeUs PacedTime(TimeUs now) const override { return timing_.MaySendBurst(now) ? now : timing_.nextSendTime; }
  bool WindowOpen() const override { return true; }
  void BeginBurst(TimeUs now) override {
    allowance_ = timing_.BurstAllowance(now);
    cost_ = 0;
  }
  std::uint64_t WindowRoom() const override { return PACER_NO_WINDOW; }
  bool DatagramSent(std::uint32_t bits, std::uint32_t mtu, bool messageLeftOut, TimeUs) override {
    cost_ += timing_.DatagramCost(bits, mtu, messageLeftOut);
    return cost_ <= allowance_;
  }
  void EndBurst(TimeUs now, bool) override { timing_.AdvancePace(cost_, now); }
  bool PaceLimited(TimeUs now) const override { return timing_.PaceLimited(now); }

  void MessageSent(std::uint32_t, std::uint32_t, TimeUs) override {}
  void MessageAcknowledged(std::uint32_t, std::uint32_t) override {}
  void AcknowledgedPurged() override { timing_.NoteAcknowledgedPurge(); }
  void MessageResent(std::uint32_t resendQueueEntries, std::uint32_t) override {
    timing_.NoteResend(resendQueueEntries);
  }
  void AcknowledgementsDone(LinkTiming&, TimeUs) override {}  // TakeSample already moved the pace

 private:
  LinkTiming& timing_;
  TimeUs allowance_ = 0;  // what the current burst may spend
  TimeUs cost_ = 0;       // what it has spent
};

}  // namespace qv
