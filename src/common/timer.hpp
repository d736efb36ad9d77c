#pragma once
// Sleeps and periodic intervals for tasks, on the monotonic clock.
#include <optional>

#include "common/wait.hpp"

namespace velmora::common {

Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Clock::time_point when);

// The tick after one delivered at `scheduled` when it is taken at `now`: one period later, or,
// when the taker is late by a period or more, the first point of the same grid after `now`.
// Missed ticks are skipped rather than delivered in a burst.
Clock::time_point next_tick_after(Clock::time_point scheduled, Clock::duration period,
                                  Clock::time_point now);

// A periodic tick on a fixed grid; the first tick is due at once unless a start is given.
// Used by one task (or one loop) at a time.
class Interval {
 public:
  explicit Interval(Clock::duration period);
  Interval(Clock::duration period, Clock::time_point first_tick);

  // Waits for the next tick and answers its scheduled time.
  Task<Clock::time_point> tick();
  // The due tick's scheduled time, or none when it is not due yet; never waits.
  std::optional<Clock::time_point> try_tick(Clock::time_point now = Clock::now());

  // When the next tick is due.
  Clock::time_point deadline() const { return next_; }
  Clock::duration period() const { return period_; }
  // The next tick is due one period from now (or at `next`); the grid moves with it.
  void reset();
  void reset_at(Clock::time_point next) { next_ = next; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace velmora::common
