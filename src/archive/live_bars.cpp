/*
 * Folds time-ordered ticks into bars of one timeframe, keeping the forming bar in a mutex-guarded
 * LiveBarCache between calls. aggregate_bars first asks continuing_fold whether the stored record
 * still describes the front of the current buffer. If it does, only ticks applied since are
 * folded; otherwise the current bar is rebuilt from archive ticks plus applied ticks. Each call
 * ends by storing a fresh record, and continues() runs the same test without changing anything.
 */
#include "archive/live_bars.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace velmora::archive {

void LiveBarCache::clear() {
  std::lock_guard lock(mutex_);
  record_.reset();
}

// Returns a copy taken under the lock, so the caller can read it while other calls replace the
// record.
std::optional<LiveBarCache::Record> LiveBarCache::snapshot() {
  std::lock_guard lock(mutex_);
  return record_;
}

std::optional<std::uint64_t> LiveBarCache::folded_count() {
  std::lock_guard lock(mutex_);
  if (!record_) return std::nullopt;
  return record_->folded_count;
}

// A function-local static: built on first use, and C++ makes its initialisation thread-safe.
LiveBarCache& live_bar_cache() {
  static LiveBarCache cache;
  return cache;
}

namespace {

struct TickMark {
  std::int64_t time = 0;
  double bid = 0.0;
};

// `index_plus_one` is a count, not an index: 0 (an empty prefix) gives the zero mark, and n gives
// the n-th tick's time and bid.
TickMark mark_of(std::span<const TickRecord> ticks, std::size_t index_plus_one) {
  if (index_plus_one == 0) return {};
  const TickRecord& t = ticks[index_plus_one - 1];
  return {t.time_msc, t.bid};
}

// Open and bucket stay as they were; the close follows the latest bid, and high and low widen to
// include it.
void apply_bid(BarPoint& bar, double bid) {
  bar.c = bid;
  bar.h = std::max(bar.h, bid);
  bar.l = std::min(bar.l, bid);
}

// Counts the leading ticks at or before replay_time; the binary search needs `applied` in time
// order, and later ticks are not folded yet.
std::size_t applied_through(std::span<const TickRecord> applied, std::int64_t replay_time) {
  return static_cast<std::size_t>(
      std::partition_point(applied.begin(), applied.end(),
                           [&](const TickRecord& t) { return t.time_msc <= replay_time; }) -
      applied.begin());
}

// Whether the record can continue with these ticks: the same timeframe, a clock that did not
// go back, and a buffer that still holds what the record folded (only its front may have been
// drained). The count of the record's folded ticks still in the buffer, or none.
std::optional<std::uint64_t> continuing_fold(const LiveBarCache::Record& r,
                                             std::string_view timeframe,
                                             std::span<const TickRecord> applied, std::size_t p,
                                             std::int64_t replay_time,
                                             std::uint64_t drained_count) {
  const std::uint64_t c = applied.size();
  if (r.timeframe != timeframe || replay_time < r.replay_time || drained_count < r.drained_count) {
    return std::nullopt;
  }
  // d counts ticks drained since the record was stored, and f counts the record's folded ticks
  // still present. For example, a record that folded 10 with drained 3, now seen at drained 5,
  // gives d = 2 and f = 8, and applied[7] must be the old last folded tick.
  const std::uint64_t d = drained_count - r.drained_count;
  if (r.folded_count < d) return std::nullopt;
  const std::uint64_t f = r.folded_count - d;
  const std::uint64_t still_applied = r.applied_count > d ? r.applied_count - d : 0;
  if (f > c || f > p || c < still_applied) return std::nullopt;
  // Content checks run only while some folded tick remains, so f is at least 1 and applied[f - 1]
  // exists. The first tick is compared only when nothing has been drained, because after a drain
  // the front is a different tick.
  if (c > 0 && d < r.folded_count) {
    if (d == 0 && !(applied[0].time_msc == r.first_tick_time && applied[0].bid == r.first_tick_bid))
      return std::nullopt;
    const TickRecord& lf = applied[f - 1];
    if (!(lf.time_msc == r.last_folded_time && lf.bid == r.last_folded_bid)) return std::nullopt;
  }
  return f;
}

}  // namespace

BarAggregation aggregate_bars(LiveBarCache& cache, std::string_view timeframe,
                              std::span<const TickRecord> applied,
                              std::span<const TickRecord> archive_ticks, std::int64_t replay_time,
                              bool cursor_present, std::int64_t cursor_time,
                              std::uint64_t drained_count) {
  // Returned for an unknown timeframe or when there is no bar: no bars, and the cursor passed back
  // as given.
  const BarAggregation unchanged{{}, std::nullopt, cursor_present, cursor_time};
  const auto tf = find_timeframe(timeframe);
  if (!tf) return unchanged;

  const std::size_t p = applied_through(applied, replay_time);
  const std::uint64_t c = applied.size();
  // Marks are taken from this buffer before folding so the stored record can recognise it on a
  // later call.
  const TickMark first = mark_of(applied, c > 0 ? 1 : 0);
  const TickMark last_folded = mark_of(applied, p);

  // Replaces the whole record and sets folded_count to p, so the next call resumes right after the
  // last tick at or before this replay time.
  auto store = [&](std::optional<BarPoint> forming) {
    LiveBarCache::Record r;
    r.timeframe = std::string(timeframe);
    r.bucket = forming ? forming->t_msc : 0;
    r.forming = forming;
    r.applied_count = c;
    r.replay_time = replay_time;
    r.folded_count = p;
    r.drained_count = drained_count;
    r.first_tick_time = first.time;
    r.first_tick_bid = first.bid;
    r.last_folded_time = last_folded.time;
    r.last_folded_bid = last_folded.bid;
    std::lock_guard lock(cache.mutex_);
    cache.record_ = std::move(r);
  };

  // Can the remembered record continue with these ticks?
  std::optional<LiveBarCache::Record> start;
  std::uint64_t f = 0;
  {
    // The counts are updated and the record is copied out under one lock, so the fold below starts
    // from a consistent state while the mutex is free.
    std::lock_guard lock(cache.mutex_);
    if (cache.record_) {
      LiveBarCache::Record& r = *cache.record_;
      if (const auto folded =
              continuing_fold(r, timeframe, applied, p, replay_time, drained_count)) {
        f = *folded;
        r.applied_count = c;
        r.folded_count = f;
        r.drained_count = drained_count;
        r.first_tick_time = first.time;
        r.first_tick_bid = first.bid;
        start = r;
      }
    }
  }

  if (start) {
    // Fast path: fold only the ticks applied since the previous call.
    std::optional<BarPoint> forming = start->forming;
    std::vector<BarPoint> closed;
    // Only ticks from f (already folded) up to p (at or before replay time) are new.
    for (std::size_t i = f; i < p; ++i) {
      const TickRecord& t = applied[i];
      if (!is_valid_price(t.bid)) continue;
      const std::int64_t b = bucket_start(*tf, t.time_msc);
      if (!forming) {
        forming = BarPoint{b, t.bid, t.bid, t.bid, t.bid, false};
      } else if (b == forming->t_msc) {
        apply_bid(*forming, t.bid);
      } else if (b > forming->t_msc) {
        closed.push_back(*forming);
        forming = BarPoint{b, t.bid, t.bid, t.bid, t.bid, false};
      } else {
        // Time went backwards in the buffer (replaced after a rewind): rebuild from scratch.
        cache.clear();
        return aggregate_bars(cache, timeframe, applied, archive_ticks, replay_time, cursor_present,
                              cursor_time, drained_count);
      }
    }
    store(forming);
    // No forming bar means no valid price has been folded yet.
    if (!forming) return unchanged;
    if (cursor_present) {
      retain_bars_in_window(closed, cursor_time, forming->t_msc);
    } else {
      // Without a cursor, closed bars are dropped, and the returned cursor is set to the forming
      // bar's start.
      closed.clear();
    }
    return BarAggregation{std::move(closed), forming, true, forming->t_msc};
  }

  // Rebuild path.
  std::optional<std::int64_t> anchor;
  // The current bar is the bucket of the last folded applied tick, or of the last archive tick
  // when nothing is folded.
  if (p > 0) {
    anchor = applied[p - 1].time_msc;
  } else if (!archive_ticks.empty()) {
    anchor = archive_ticks.back().time_msc;
  }
  if (!anchor) {
    store(std::nullopt);
    return unchanged;
  }
  const std::int64_t current = bucket_start(*tf, *anchor);
  // With a cursor, applied ticks back to the cursor's bucket are regrouped so the closed bars
  // after it can be returned.
  const std::int64_t lower = cursor_present ? std::min(current, cursor_time) : current;
  // Bucket starts rise with time, so a binary search over the folded prefix finds the first tick
  // whose bucket is at or after `lower`.
  const std::size_t from = static_cast<std::size_t>(
      std::partition_point(
          applied.begin(), applied.begin() + static_cast<std::ptrdiff_t>(p),
          [&](const TickRecord& t) { return bucket_start(*tf, t.time_msc) < lower; }) -
      applied.begin());

  std::map<std::int64_t, BarPoint> groups;
  auto add = [&](const TickRecord& t, std::int64_t bucket) {
    if (!is_valid_price(t.bid)) return;
    auto [it, fresh] =
        groups.try_emplace(bucket, BarPoint{bucket, t.bid, t.bid, t.bid, t.bid, false});
    if (!fresh) apply_bid(it->second, t.bid);
  };
  // Archive ticks only fill the current bucket, and only before the first applied tick, so no tick
  // counts twice. They go in first so the bar's open comes from the archive.
  for (const TickRecord& t : archive_ticks) {
    if (t.time_msc > replay_time || (c > 0 && t.time_msc >= applied[0].time_msc)) continue;
    const std::int64_t b = bucket_start(*tf, t.time_msc);
    if (b == current) add(t, b);
  }
  // The applied ticks come in long runs of one bucket (a whole day's for D1): the bucket's span
  // is worked out once per run instead of a bucket start and a map lookup per tick.
  std::int64_t run_first = 0;
  std::int64_t run_next = 0;  // [run_first, run_next): the span of *run_bar; empty at the start
  BarPoint* run_bar = nullptr;
  for (std::size_t i = from; i < p; ++i) {
    const TickRecord& t = applied[i];
    if (run_bar != nullptr && t.time_msc >= run_first && t.time_msc < run_next) {
      if (is_valid_price(t.bid)) apply_bid(*run_bar, t.bid);
      continue;
    }
    const std::int64_t b = bucket_start(*tf, t.time_msc);
    add(t, b);
    const auto it = groups.find(b);
    // Pointers into a std::map stay valid across later insertions. If a run's first tick had an
    // invalid price, no bar is found and run_bar stays null, so the next tick starts a new run.
    run_bar = it != groups.end() ? &it->second : nullptr;
    run_first = b;
    // A start saturated at the i64 minimum is not the bucket of its neighbours: no span.
    run_next =
        b == std::numeric_limits<std::int64_t>::min() ? b : bucket_end(tf->kind, tf->length_ms, b);
  }
  if (groups.empty()) {
    store(std::nullopt);
    return unchanged;
  }

  // The map is ordered by bucket, so its last entry is the forming bar; closed bars are those from
  // the cursor up to it.
  const BarPoint forming = groups.rbegin()->second;
  std::vector<BarPoint> closed;
  if (cursor_present) {
    for (const auto& [bucket, bar] : groups) {
      if (bucket >= cursor_time && bucket < forming.t_msc) closed.push_back(bar);
    }
  }
  store(forming);
  return BarAggregation{std::move(closed), forming, true, forming.t_msc};
}

// Computes the fold point outside the lock, then applies aggregate_bars' test without touching the
// record.
bool LiveBarCache::continues(std::string_view timeframe, std::span<const TickRecord> applied,
                             std::int64_t replay_time, std::uint64_t drained_count) {
  const std::size_t p = applied_through(applied, replay_time);
  std::lock_guard lock(mutex_);
  return record_ &&
         continuing_fold(*record_, timeframe, applied, p, replay_time, drained_count).has_value();
}

}  // namespace velmora::archive
