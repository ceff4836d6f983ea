// The process-wide monotonic clock.
//
// Reads a high-resolution counter and guards against it leaping: between two calls the
// result never advances more than 100 ms beyond the coarse millisecond clock's progress and
// never goes backwards. The counter sources can be replaced so that tests can make them leap.
#pragma once

#include <cstdint>

namespace qv {

using TimeUs = std::uint64_t;  // microseconds from an arbitrary origin
using TimeMs = std::uint32_t;  // milliseconds, wrapping; compare by unsigned subtraction

TimeUs MonotonicMicroseconds();  // the corrected clock
TimeMs MonotonicMilliseconds();  // MonotonicMicroseconds() / 1000, low 32 bits

void SleepMilliseconds(std::uint32_t milliseconds);  // 0 gives up the rest of the time slice

// Sources the clock reads; the defaults are CLOCK_MONOTONIC and CLOCK_MONOTONIC_COARSE.
struct ClockSources {
  std::uint64_t (*counter)();       // high-resolution counter value
  std::uint64_t (*frequency)();     // counter ticks per second
  std::uint32_t (*coarseTicks)();   // coarse clock in milliseconds, wrapping at 2^32
};

// Installs other sources (null fields take the defaults) and forgets the correction state,
// as if the clock had never been read. Meant for tests.
void SetClockSources(const ClockSources& sources);
// Restores the default sources and forgets the correction state.
void ResetClockSources();

}  // namespace qv
