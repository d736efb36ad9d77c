#include "engine/bar_emitter.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "archive/bar_loader.hpp"
#include "archive/live_bars.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "engine/rewind.hpp"

namespace velmora::engine {

namespace {

using archive::BarPoint;
using archive::TickRecord;

constexpr std::int64_t kDayMs = 86'400'000;

struct SubscriptionCell {
  std::mutex mutex;
  std::optional<std::string> timeframe;
};

struct CursorCell {
  std::mutex mutex;
  BarEmitterCursor cursor;
};

SubscriptionCell& subscription_cell() {
  static SubscriptionCell cell;
  return cell;
}

CursorCell& cursor_cell() {
  static CursorCell cell;
  return cell;
}

std::atomic<std::uint64_t>& subscription_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The day of a time as the deep-rewind span check counts it.
std::int64_t day_of(std::int64_t msc) {
  return msc < 0 ? 0 : msc / kDayMs;
}

// What a bar takes from a run of ticks: the first, highest, lowest and last valid bid, each
// remembered with its place in the run so they come out in their order.
class BarStart {
 public:
  void add(const TickRecord& t) {
    const Mark m{seen_++, t};
    if (!first_) first_ = m;
    if (!high_ || t.bid > high_->tick.bid) high_ = m;
    if (!low_ || t.bid < low_->tick.bid) low_ = m;
    last_ = m;
  }

  std::vector<TickRecord> ticks() const {
    std::vector<Mark> marks;
    for (const auto& m : {first_, high_, low_, last_}) {
      if (m) marks.push_back(*m);
    }
    std::sort(marks.begin(), marks.end(),
              [](const Mark& a, const Mark& b) { return a.place < b.place; });
    std::vector<TickRecord> out;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (i > 0 && marks[i].place == marks[i - 1].place) continue;
      out.push_back(marks[i].tick);
    }
    return out;
  }

 private:
  struct Mark {
    std::uint64_t place = 0;
    TickRecord tick;
  };
  std::uint64_t seen_ = 0;
  std::optional<Mark> first_, high_, low_, last_;
};

std::int64_t saturating_next(std::int64_t t) {
  return t == std::numeric_limits<std::int64_t>::max() ? t : t + 1;
}

}  // namespace

void apply_bar_subscription(std::optional<std::string> timeframe) {
  {
    SubscriptionCell& cell = subscription_cell();
    std::lock_guard lock(cell.mutex);
    cell.timeframe = std::move(timeframe);
  }
  store_bar_emitter_state(false, 0);
  archive::live_bar_cache().clear();
  subscription_counter().fetch_add(1);
}

std::optional<std::string> current_bar_subscription() {
  SubscriptionCell& cell = subscription_cell();
  std::lock_guard lock(cell.mutex);
  return cell.timeframe;
}

std::uint64_t bar_subscription_changes() {
  return subscription_counter().load();
}

void store_bar_emitter_state(bool present, std::int64_t t_msc) {
  CursorCell& cell = cursor_cell();
  std::lock_guard lock(cell.mutex);
  cell.cursor = BarEmitterCursor{present, t_msc};
}

BarEmitterCursor bar_emitter_cursor() {
  CursorCell& cell = cursor_cell();
  std::lock_guard lock(cell.mutex);
  return cell.cursor;
}

std::vector<TickRecord> read_bar_start(const archive::TickSource& source, std::int64_t from_msc,
                                       std::int64_t until_msc) {
  if (until_msc <= from_msc) return {};
  const std::int64_t last_msc = until_msc - 1;
  const auto within = [&](const TickRecord& t) {
    return t.time_msc >= from_msc && t.time_msc < until_msc;
  };
  if (auto whole = check_deep_rewind_span(source, from_msc, last_msc)) {
    std::erase_if(*whole, [&](const TickRecord& t) { return !within(t); });
    return std::move(*whole);
  }
  // Refused whole: a span of one day has nothing smaller to try; a longer one (a week or a
  // month) is read day by day, keeping only what the bar takes, so the tick bound limits one
  // day's read instead of leaving the bar without its start.
  const std::int64_t first_day = day_of(from_msc);
  const std::int64_t last_day = day_of(last_msc);
  if (first_day >= last_day) return {};
  BarStart start;
  for (std::int64_t day = first_day; day <= last_day; ++day) {
    auto ticks = check_deep_rewind_span(source, day * kDayMs, day * kDayMs);
    if (!ticks) return {};
    for (const TickRecord& t : *ticks) {
      if (within(t) && archive::is_valid_price(t.bid)) start.add(t);
    }
  }
  return start.ticks();
}

std::vector<TickRecord> bar_start_ticks(const archive::TickSource& source, std::int64_t from_msc,
                                        std::int64_t until_msc) {
  const auto* on_disk = dynamic_cast<const archive::ArchiveTickSource*>(&source);
  if (on_disk == nullptr) return read_bar_start(source, from_msc, until_msc);
  const auto bar =
      archive::archive_span_bar(on_disk->path(), from_msc, until_msc, archive::day_bar_cache());
  if (!bar || !*bar) return {};
  const archive::BarAccumulator& a = **bar;
  const auto tick = [](std::int64_t t, double bid) {
    return TickRecord{.time_msc = t,
                      .bid = bid,
                      .ask = bid,
                      .second = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                          t / 1000, 0, std::numeric_limits<std::uint32_t>::max()))};
  };
  return {tick(a.open_time, a.open), tick(a.open_time, a.high), tick(a.open_time, a.low),
          tick(a.close_time, a.close)};
}

std::string write_bar_update(std::string_view timeframe, std::span<const BarPoint> closed,
                             const std::optional<BarPoint>& forming) {
  json::Writer w(json::Style::kCompact, 96 + 96 * closed.size());
  w.begin_object();
  w.plain_key("timeframe");
  w.string_value(timeframe);
  w.plain_key("bars");
  w.begin_array();
  for (const BarPoint& bar : closed) json::write_record(w, bar);
  w.end_array();
  w.plain_key("forming");
  if (forming) {
    json::write_record(w, *forming);
  } else {
    w.null_value();
  }
  w.end_object();
  return w.take();
}

void emit_bar_update(EngineState& state, const EventSink& emit, bool changed, bool force,
                     std::int64_t& last_emit_ms) {
  if (!changed) return;
  const std::optional<std::string> subscription = current_bar_subscription();
  if (!subscription) {
    // Nothing folds the buffer any more: the trim may drop applied ticks freely again.
    state.trim_limit_active = false;
    state.trim_limit = 0;
    return;
  }
  const auto& buffer = state.tick_buffer;
  const std::size_t c =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), state.buffer_cursor));
  const std::span<const TickRecord> applied(buffer.begin(), c);
  const std::int64_t now = state.sim_time_msc;
  const std::uint64_t drained = state.buffer_trimmed;
  archive::LiveBarCache& cache = archive::live_bar_cache();

  std::vector<TickRecord> archive_ticks;
  if (const auto tf = archive::find_timeframe(*subscription)) {
    if (!cache.continues(*subscription, applied, now, drained) && state.tick_source) {
      // The forming bar is the bar of the last applied tick at or before the clock, which may
      // lie buckets before the clock's own (a weekend, a holiday, a quiet hour): its start is
      // read from that bucket.
      const auto through = std::upper_bound(
          applied.begin(), applied.end(), now,
          [](std::int64_t t, const TickRecord& tick) { return t < tick.time_msc; });
      const std::int64_t anchor = through != applied.begin() ? std::prev(through)->time_msc : now;
      const std::int64_t from = archive::bucket_start(*tf, anchor);
      const std::int64_t until = c > 0 ? applied.front().time_msc : saturating_next(now);
      archive_ticks = bar_start_ticks(*state.tick_source, from, until);
    }
  }

  const BarEmitterCursor cursor = bar_emitter_cursor();
  archive::BarAggregation result = archive::aggregate_bars(
      cache, *subscription, applied, archive_ticks, now, cursor.present, cursor.t_msc, drained);
  store_bar_emitter_state(result.cursor_present, result.cursor_time);

  // The trim keeps what the live bars have not folded yet.
  const std::optional<std::uint64_t> folded = cache.folded_count();
  state.trim_limit = folded.value_or(0);
  state.trim_limit_active = folded.has_value();

  if (result.closed.empty() && !result.forming) return;
  const std::int64_t wall = state.clocks.wall();
  const std::int64_t since = wall > last_emit_ms ? wall - last_emit_ms : 0;
  if (result.closed.empty() && !force && since <= kBarUpdateGapMs) return;
  last_emit_ms = wall;
  if (emit) emit(kBarUpdateEvent, write_bar_update(*subscription, result.closed, result.forming));
}

}  // namespace velmora::engine
