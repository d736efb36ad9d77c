#include "common/timer.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::common {

namespace net = boost::asio;

Task<void> sleep_for(Clock::duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

Task<void> sleep_until(Clock::time_point when) {
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, when);
  // A cancelled wait simply ends the sleep; it never throws into the task.
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

Clock::time_point next_tick_after(Clock::time_point scheduled, Clock::duration period,
                                  Clock::time_point now) {
  if (now < scheduled) return scheduled + period;
  const auto late_periods = (now - scheduled) / period;
  return scheduled + (late_periods + 1) * period;
}

Interval::Interval(Clock::duration period) : Interval(period, Clock::now()) {}

// A period of zero would never leave the first tick; the smallest step stands in for it.
Interval::Interval(Clock::duration period, Clock::time_point first_tick)
    : period_(std::max(period, Clock::duration(1))), next_(first_tick) {}

Task<Clock::time_point> Interval::tick() {
  for (;;) {
    if (auto scheduled = try_tick()) co_return *scheduled;
    co_await sleep_until(next_);
  }
}

std::optional<Clock::time_point> Interval::try_tick(Clock::time_point now) {
  if (now < next_) return std::nullopt;
  const auto scheduled = next_;
  next_ = next_tick_after(scheduled, period_, now);
  return scheduled;
}

void Interval::reset() {
  next_ = Clock::now() + period_;
}

}  // namespace velmora::common
