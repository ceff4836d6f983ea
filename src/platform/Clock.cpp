/*
 * Turns a high-resolution counter into microseconds and compares its progress with a coarse
 * millisecond clock, using the coarse progress when the counter leaps. Both are read through
 * replaceable function pointers, kept with the last result in one locked, process-wide state. The
 * first read fetches the frequency and coarse baseline; installing sources makes the next read
 * start over.
 */
#include "platform/Clock.h"

#include <time.h>

#include <mutex>

namespace qv {
namespace {

std::uint64_t DefaultCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
std::uint64_t DefaultFrequency() { return 1000000000u; }
std::uint32_t DefaultCoarseTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

// The correction state is process-wide; one lock keeps it from being seen half-updated.
struct ClockState {
  std::mutex lock;
  ClockSources sources{&DefaultCounter, &DefaultFrequency, &DefaultCoarseTicks};
  bool initialised = false;
  std::uint64_t frequency = 0;
  TimeUs lastValue = 0;
  std::uint32_t lastTicks = 0;
};

ClockState& State() {
  static ClockState state;
  return state;
}

}  // namespace

TimeUs MonotonicMicroseconds() {
  ClockState& s = State();
  // Held while the sources run, so a source must not call back into the clock.
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.initialised) {
    s.frequency = s.sources.frequency();
    if (s.frequency == 0) s.frequency = 1;
    s.lastTicks = s.sources.coarseTicks();
    s.initialised = true;
  }
  const std::uint64_t counter = s.sources.counter();
  // Split the conversion so that counter * 1e6 cannot overflow.
  TimeUs us = (counter / s.frequency) * 1000000u + ((counter % s.frequency) * 1000000u) / s.frequency;

  if (s.lastValue != 0) {
    const std::uint32_t now = s.sources.coarseTicks();
    // Unsigned subtraction survives the 32-bit wrap: from 4294967290 to 5 is 11 ticks.
    const std::uint32_t elapsedTicks = now - s.lastTicks;
    const std::uint64_t elapsedCounterMs = (us - s.lastValue) / 1000u;  // huge when us went back
    // With lastValue 5000000, us 5400000 and 20 ticks, 400 > 120 yields 5020000. The counter stays
    // displaced, so later calls keep following the coarse clock until the gap closes.
    if (elapsedCounterMs > static_cast<std::uint64_t>(elapsedTicks) + 100u) {
      us = s.lastValue + static_cast<TimeUs>(elapsedTicks) * 1000u;
    }
    s.lastTicks = now;
  }
  s.lastValue = us;
  return us;
}

TimeMs MonotonicMilliseconds() { return static_cast<TimeMs>(MonotonicMicroseconds() / 1000u); }

void SleepMilliseconds(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec request{static_cast<time_t>(milliseconds / 1000u),
                   static_cast<long>(milliseconds % 1000u) * 1000000L};
  // nanosleep writes the unslept time back into request, so a retry does not restart the full
  // wait.
  while (nanosleep(&request, &request) != 0) {
    // interrupted by a signal: sleep the rest
  }
}

void SetClockSources(const ClockSources& sources) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.sources.counter = sources.counter ? sources.counter : &DefaultCounter;
  s.sources.frequency = sources.frequency ? sources.frequency : &DefaultFrequency;
  s.sources.coarseTicks = sources.coarseTicks ? sources.coarseTicks : &DefaultCoarseTicks;
  s.initialised = false;
  // Zero skips the leap check on the next read, so counters with unrelated origins are not
  // compared.
  s.lastValue = 0;
  s.lastTicks = 0;
}

void ResetClockSources() { SetClockSources(ClockSources{nullptr, nullptr, nullptr}); }

}  // namespace qv
