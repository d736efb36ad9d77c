/*
 * Turns ticks and finer bars into OHLC bars: it looks up timeframes, computes bucket bounds and
 * folds prices into accumulators. Buckets are fixed lengths, weeks from Monday or calendar months,
 * and their bounds saturate at the int64 limits instead of overflowing. M1DayBuilder takes one
 * day's ticks chunk by chunk through add(), and finish() turns them into sorted minute bars.
 */
#include "archive/bars.hpp"

#include <algorithm>
#include <limits>

#include "common/days.hpp"

namespace velmora::archive {

namespace {

constexpr std::int64_t kMinute = 60'000;

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // On overflow the result clamps to the limit with the product's sign: the minimum when the signs
  // differ, the maximum otherwise.
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

}  // namespace

std::optional<Timeframe> find_timeframe(std::string_view name) {
  for (const Timeframe& tf : kTimeframes) {
    if (tf.name == name) return tf;
  }
  return std::nullopt;
}

std::optional<std::int64_t> timeframe_ms(std::string_view name) {
  const auto tf = find_timeframe(name);
  if (!tf) return std::nullopt;
  return tf->length_ms;
}

std::int64_t bucket_start(BucketKind kind, std::int64_t length_ms, std::int64_t t) {
  switch (kind) {
    case BucketKind::Fixed:
      // floor_div rounds negative times down. Example: t = -1 with 60,000 ms lands in the bucket
      // starting at -60,000.
      return saturating_mul(common::floor_div(t, length_ms), length_ms);
    case BucketKind::Week: {
      const std::int64_t day = common::floor_div(t, kMsPerDay);
      // Day 0, 1970-01-01, was a Thursday: floor_mod(3, 7) = 3 gives day -3, a Monday, so weeks
      // run from Monday to Sunday.
      return saturating_mul(day - common::floor_mod(day + 3, 7), kMsPerDay);
    }
    case BucketKind::Month: {
      const common::CivilDate d = common::civil_from_days(common::floor_div(t, kMsPerDay));
      return saturating_mul(common::days_from_civil(d.year, d.month, 1), kMsPerDay);
    }
  }
  // This is reached only for a value outside the enum's kinds.
  return t;
}

std::int64_t bucket_end(BucketKind kind, std::int64_t length_ms, std::int64_t start) {
  std::int64_t step = length_ms;
  switch (kind) {
    case BucketKind::Fixed:
      break;
    case BucketKind::Week:
      step = 7 * kMsPerDay;
      break;
    case BucketKind::Month: {
      const common::CivilDate d = common::civil_from_days(common::floor_div(start, kMsPerDay));
      const std::int64_t next = d.month == 12 ? common::days_from_civil(d.year + 1, 1, 1)
                                              : common::days_from_civil(d.year, d.month + 1, 1);
      return saturating_mul(next, kMsPerDay);
    }
  }
  std::int64_t end = 0;
  // An end past the int64 maximum saturates there instead of wrapping.
  return __builtin_add_overflow(start, step, &end) ? std::numeric_limits<std::int64_t>::max() : end;
}

namespace {
inline void fold_into(BarAccumulator& a, std::int64_t t, double price) {
  // Strict: among ticks sharing the earliest time stamp, the first one folded stays the open.
  if (t < a.open_time) {
    a.open_time = t;
    a.open = price;
  }
  // Not strict: among ticks of one time stamp (every tick after the 1,000th of a second has
  // millisecond 999) the last in the archive's order is the close, as in the live bars.
  if (t >= a.close_time) {
    a.close_time = t;
    a.close = price;
  }
  // Selects rather than branches: new highs and lows come at random in a day's prices.
  a.high = price > a.high ? price : a.high;
  a.low = price < a.low ? price : a.low;
}
}  // namespace

void fold_tick(std::optional<BarAccumulator>& acc, std::int64_t t, double price) {
  if (!acc) {
    acc = BarAccumulator{t, price, price, price, t, price};
    return;
  }
  fold_into(*acc, t, price);
}

void fold_bar(std::optional<BarAccumulator>& acc, const BarPoint& bar) {
  const std::int64_t t = bar.t_msc;
  if (!acc) {
    acc = BarAccumulator{t, bar.o, bar.h, bar.l, t, bar.c};
    return;
  }
  if (t < acc->open_time) {
    acc->open_time = t;
    acc->open = bar.o;
  }
  // Strict, unlike fold_into: among bars sharing a time stamp, the first one folded keeps the
  // close.
  if (t > acc->close_time) {
    acc->close_time = t;
    acc->close = bar.c;
  }
  if (bar.h > acc->high) acc->high = bar.h;
  if (bar.l < acc->low) acc->low = bar.l;
}

// There is one slot for each of the day's 1,440 minutes. used_ marks the slots that have started,
// since slots_ holds plain accumulators.
M1DayBuilder::M1DayBuilder(std::uint32_t day)
    : day_start_(std::int64_t{day} * kMsPerDay), slots_(1'440), used_(1'440, 0) {}

void M1DayBuilder::add(std::span<const TickRecord> ticks) {
  for (const TickRecord& t : ticks) {
    // Invalid bids are skipped before any slot is touched, so a minute holding only such ticks
    // yields no bar.
    if (!is_valid_price(t.bid)) continue;
    // The day starts on a minute, so a tick of the day itself (nearly every tick) finds its
    // slot by one unsigned division by the constant minute, inline; the wrap-around of the
    // subtraction sends earlier times past the day too.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(t.time_msc) - static_cast<std::uint64_t>(day_start_);
    if (offset < static_cast<std::uint64_t>(kMsPerDay)) {
      const auto slot = static_cast<std::size_t>(offset / kMinute);
      if (!used_[slot]) {
        slots_[slot] = BarAccumulator{t.time_msc, t.bid, t.bid, t.bid, t.time_msc, t.bid};
        used_[slot] = true;
      } else {
        fold_into(slots_[slot], t.time_msc, t.bid);
      }
    } else {
      // Ticks outside the day are grouped by the start of their own minute, in a map.
      fold_tick(outside_[bucket_start(BucketKind::Fixed, kMinute, t.time_msc)], t.time_msc, t.bid);
    }
  }
}

std::vector<BarPoint> M1DayBuilder::finish() const {
  std::vector<BarPoint> bars;
  bars.reserve(1'440 + outside_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (used_[i]) {
      bars.push_back(to_bar_point(day_start_ + static_cast<std::int64_t>(i) * kMinute, slots_[i]));
    }
  }
  for (const auto& [minute, acc] : outside_) bars.push_back(to_bar_point(minute, *acc));
  // In-day slots and outside minutes never share a minute, and map keys are unique. So all time
  // stamps differ, and the unstable sort gives one fixed order.
  std::sort(bars.begin(), bars.end(),
            [](const BarPoint& a, const BarPoint& b) { return a.t_msc < b.t_msc; });
  return bars;
}

std::vector<BarPoint> build_m1_day(std::uint32_t day, std::span<const TickRecord> ticks) {
  M1DayBuilder b(day);
  b.add(ticks);
  return b.finish();
}

void retain_bars_in_window(std::vector<BarPoint>& bars, std::int64_t from_msc,
                           std::int64_t until_msc) {
  // Compacts in place and keeps the order of the bars within [from_msc, until_msc).
  std::size_t out = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (bars[i].t_msc >= from_msc && bars[i].t_msc < until_msc) bars[out++] = bars[i];
  }
  bars.resize(out);
}

}  // namespace velmora::archive
