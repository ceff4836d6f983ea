// Pacer: what the reliability layer asks of the pace of a connection.
//
// Update sends in bursts: it asks whether data may go, then fills and sends datagrams while
// the pacer lets the burst go on, and tells it how the burst ended. The pacer also hears of
// every first transmission and acknowledgement of a reliable message, of each resend, and
// of each acknowledgement block, which is all a pacing needs to measure the link. Nothing
// of this reaches the wire: the receiver cannot tell one pacing from another.
//
// Two pacings exist (PacingKind): the written one (WrittenPace, over LinkTiming) and a
// fast one for bulk senders (FastPacing).
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "reliability/PacingKind.h"

namespace qv {

struct LinkTiming;


constexpr std::uint64_t PACER_NO_WINDOW = ~std::uint64_t{0};  // WindowRoom of a pacing without a window

class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual PacingKind Kind() const = 0;
  // Starts afresh at now (a new connection); inFlightBytes of reliable data already await
  // acknowledgement (0 for a new connection).
  virtual void Reset(TimeUs now, std::uint64_t inFlightBytes) = 0;

  // ---- bursts ----
  // Earliest time from now on at which data may go (now when it may go at once).
  virtual TimeUs PacedTime(TimeUs now) const = 0;
  // Whether first transmissions may go when the pace allows (the window is not full).
  virtual bool WindowOpen() const = 0;
  // A burst starts at now (PacedTime(now) == now).
  virtual void BeginBurst(TimeUs now) = 0;
  // Bytes of first transmissions this burst may still add; PACER_NO_WINDOW when unbounded.
  virtual std::uint64_t WindowRoom() const = 0;
  // One datagram of bits bits went out in the burst (messageLeftOut: a message did not
  // fit); false ends the burst.
  virtual bool DatagramSent(std::uint32_t bits, std::uint32_t mtu, bool messageLeftOut, TimeUs now) = 0;
  // The burst is over; outOfData: nothing was left to send when it ended.
  virtual void EndBurst(TimeUs now, bool outOfData) = 0;
  // Whether the pace (not the application) is what limits sending, for the statistics.
  virtual bool PaceLimited(TimeUs now) const = 0;

  // ---- what the link tells ----
  // A reliable message numbered number, charged bytes, went out for the first time.
  virtual void MessageSent(std::uint32_t number, std::uint32_t bytes, TimeUs now) = 0;
  // A reliable message numbered number, charged bytes, was acknowledged.
  virtual void MessageAcknowledged(std::uint32_t number, std::uint32_t bytes) = 0;
  // An acknowledged record left the head of the resend queue.
  virtual void AcknowledgedPurged() = 0;
  // A message charged bytes was resent; resendQueueEntries is the resend queue's length
  // after the pop.
  virtual void MessageResent(std::uint32_t resendQueueEntries, std::uint32_t bytes) = 0;
  // An acknowledgement block has been applied and timing has taken its round-trip sample.
  virtual void AcknowledgementsDone(LinkTiming& timing, TimeUs now) = 0;
};

}  // namespace qv
