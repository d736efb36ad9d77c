/*
 * Builds chart bars from a tick archive by reading days backwards from the newest one needed.
 * DayBarCache maps day numbers to shared entries whose M1 bars load_day_m1_bars fills once. The
 * cache belongs to one archive identity at a time and drops all its days when another identity
 * appears. load_bars walks days newest first, folds cached minutes or freshly decoded ticks into
 * per-bucket accumulators, then trims the result to the limit. archive_span_bar folds one span
 * into a single bar, and warm_bar_cache fills the same cache in small batches before it is needed.
 */
#include "archive/bar_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "common/days.hpp"
#include "common/files.hpp"

namespace velmora::archive {

// The identity check, the use stamp, the insertion and the eviction all run under one lock, so
// stamps strictly increase across threads. The entry comes back unfilled; callers fill it through
// load_day_m1_bars outside the lock.
std::shared_ptr<DayBarCache::Entry> DayBarCache::entry(const ArchiveIdentity& identity,
                                                       std::uint32_t day) {
  std::lock_guard lock(mutex_);
  // Another archive drops every cached day at once. Entries already handed out stay alive with
  // their holders.
  if (!identity_ || !(*identity_ == identity)) {
    days_.clear();
    identity_ = identity;
  }
  const std::uint64_t stamp = ++use_counter_;
  if (auto it = days_.find(day); it != days_.end()) {
    it->second->last_used = stamp;
    return it->second;
  }
  auto fresh = std::make_shared<Entry>();
  fresh->last_used = stamp;
  days_.emplace(day, fresh);
  // The day just requested is never the victim, so the map always keeps this day. The scan for the
  // oldest stamp is linear in the map's size.
  if (days_.size() > capacity_) {
    auto victim = days_.end();
    for (auto it = days_.begin(); it != days_.end(); ++it) {
      if (it->first == day) continue;
      if (victim == days_.end() || it->second->last_used < victim->second->last_used) victim = it;
    }
    if (victim != days_.end()) days_.erase(victim);
  }
  return fresh;
}

std::size_t DayBarCache::size() {
  std::lock_guard lock(mutex_);
  return days_.size();
}

bool DayBarCache::contains(std::uint32_t day) {
  std::lock_guard lock(mutex_);
  return days_.contains(day);
}

bool DayBarCache::serves(const ArchiveIdentity& identity) {
  std::lock_guard lock(mutex_);
  return !identity_ || *identity_ == identity;
}

DayBarCache& day_bar_cache() {
  static DayBarCache cache;
  return cache;
}

std::shared_ptr<const std::vector<BarPoint>> load_day_m1_bars(DayBarCache::Entry& entry,
                                                              const TickArchive& archive,
                                                              std::uint32_t day) {
  // Concurrent callers for one entry block here until the first caller finishes. If the build
  // throws, the flag stays unset and a later call tries again. Reading bars after call_once is
  // ordered after the write.
  std::call_once(entry.filled, [&] {
    M1DayBuilder builder(day);
    stream_archive_day(archive, day, kTickChunk, [&](std::span<const TickRecord> chunk) {
      builder.add(chunk);
      return true;
    });
    entry.bars = std::make_shared<const std::vector<BarPoint>>(builder.finish());
  });
  return entry.bars;
}

std::expected<std::optional<BarAccumulator>, std::string> archive_span_bar(
    const std::filesystem::path& archive_path, std::int64_t from_msc, std::int64_t until_msc,
    DayBarCache& cache) {
  constexpr std::int64_t kMaxSpanDays = 366;
  std::optional<BarAccumulator> acc;
  // An empty or reversed span is no error: it yields no bar, and the archive is not even opened.
  if (until_msc <= from_msc) return acc;
  auto archive = open_tick_archive_path(archive_path);
  if (!archive)
    return std::unexpected(fmt::format("cannot open archive: {}", archive.error().message));
  // until_msc is exclusive, hence the minus one; negative times clamp to day 0. Example: from 0
  // and until 86,400,000 give days 0 to 0, which is one day.
  const std::int64_t first_day = std::max<std::int64_t>(from_msc / kMsPerDay, 0);
  const std::int64_t last_day = std::max<std::int64_t>((until_msc - 1) / kMsPerDay, 0);
  if (last_day - first_day + 1 > kMaxSpanDays) {
    return std::unexpected(
        fmt::format("bar span of {} days exceeds {}", last_day - first_day + 1, kMaxSpanDays));
  }
  const ArchiveIdentity identity{archive_path, archive->file_len, archive->start_day,
                                 archive->end_day};
  // This is asked once. When the cache holds another archive, every day is decoded from ticks, so
  // entry() never discards that archive's days.
  const bool cached = cache.serves(identity);
  const std::int64_t first = std::max<std::int64_t>(first_day, archive->start_day);
  const std::int64_t last = std::min<std::int64_t>(last_day, archive->end_day);
  for (std::int64_t day = first; day <= last; ++day) {
    const auto d = static_cast<std::uint32_t>(day);
    if (archive->slot(d) == 0) continue;
    const std::int64_t day_start = day * kMsPerDay;
    // Only a day lying wholly inside [from_msc, until_msc) may use its minute bars, because a
    // cached minute cannot be cut at the span's edges.
    if (cached && day_start >= from_msc && day_start + kMsPerDay <= until_msc) {
      const auto bars = load_day_m1_bars(*cache.entry(identity, d), *archive, d);
      // A block holding ticks of other days (its minutes then lie outside the day) is decoded
      // instead: those minutes may reach past the span.
      const bool own_minutes = bars->empty() || (bars->front().t_msc >= day_start &&
                                                 bars->back().t_msc < day_start + kMsPerDay);
      if (own_minutes) {
        for (const BarPoint& b : *bars) fold_bar(acc, b);
        continue;
      }
    }
    stream_archive_day(*archive, d, kTickChunk, [&](std::span<const TickRecord> chunk) {
      for (const TickRecord& t : chunk) {
        if (t.time_msc >= from_msc && t.time_msc < until_msc && is_valid_price(t.bid)) {
          fold_tick(acc, t.time_msc, t.bid);
        }
      }
      return true;
    });
  }
  return acc;
}

namespace {

constexpr std::int64_t kWalkDays = 120;

// The buckets of one load, remembering the span of the bucket used last: ticks and bars come
// in long runs of one bucket, which then skip the division and the map lookup.
class BucketMap {
 public:
  explicit BucketMap(const Timeframe& tf) : tf_(tf) {}

  // Node addresses in a std::map survive later insertions, so current_ stays usable until a time
  // falls outside [first_, next_).
  std::optional<BarAccumulator>& at(std::int64_t t) {
    if (t < first_ || t >= next_) {
      first_ = bucket_start(tf_, t);
      // A start saturated at the i64 minimum is not the bucket of its neighbours: no span.
      next_ = first_ == std::numeric_limits<std::int64_t>::min()
                  ? first_
                  : bucket_end(tf_.kind, tf_.length_ms, first_);
      current_ = &map_[first_];
    }
    return *current_;
  }
  const std::map<std::int64_t, std::optional<BarAccumulator>>& map() const { return map_; }

 private:
  Timeframe tf_;
  std::map<std::int64_t, std::optional<BarAccumulator>> map_;
  std::int64_t first_ = 0;  // [first_, next_): the span of *current_; empty at the start
  std::int64_t next_ = 0;
  std::optional<BarAccumulator>* current_ = nullptr;
};

// Turns the exclusive before_msc into an inclusive end. The minimum is kept as it is, because
// subtracting from it would overflow.
std::int64_t saturating_minus_one(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::min() ? v : v - 1;
}

[[nodiscard]] std::expected<std::vector<BarPoint>, std::string> load_bars_body(
    const LoadBarsRequest& rq, DayBarCache& cache) {
  auto archive = open_tick_archive_path(rq.archive_path);
  if (!archive)
    return std::unexpected(fmt::format("cannot open archive: {}", archive.error().message));
  const ArchiveIdentity identity{rq.archive_path, archive->file_len, archive->start_day,
                                 archive->end_day};

  // end is the last included millisecond: the earlier of to_msc and the replay cap, and one less
  // than before_msc when paging back.
  const std::int64_t cap = std::min(rq.to_msc, rq.replay_cap_msc);
  std::int64_t end = cap;
  if (rq.before_msc) end = std::min(end, saturating_minus_one(*rq.before_msc));
  if (end < 0) return std::vector<BarPoint>{};
  const std::uint64_t limit = rq.limit.value_or(0) == 0 ? kDefaultBarLimit : *rq.limit;
  const auto tf = find_timeframe(rq.timeframe);
  if (!tf) return std::unexpected(fmt::format("unknown timeframe {}", rq.timeframe));

  const std::int64_t length = tf->length_ms;
  // Complete days come from the cached M1 bars whenever every bucket holds whole minutes of one
  // day or whole days: the minute timeframes that divide a day, and weeks and months, which
  // start at midnight.
  const bool from_m1_cache =
      tf->kind != BucketKind::Fixed ||
      (length % 60'000 == 0 && length <= kMsPerDay && kMsPerDay % length == 0);
  const std::int64_t end_day = end / kMsPerDay;
  BucketMap buckets(*tf);

  auto superseded = [&] { return rq.superseded && rq.superseded(); };
  auto walk_day = [&](std::int64_t day) {
    const auto d = static_cast<std::uint32_t>(day);
    // Days before end_day finish before end, so their cached minutes are complete. end may fall
    // inside end_day, so that day is decoded with the inclusive tick filter.
    if (from_m1_cache && day < end_day) {
      const auto entry = cache.entry(identity, d);
      const auto bars = load_day_m1_bars(*entry, *archive, d);
      for (const BarPoint& b : *bars) fold_bar(buckets.at(b.t_msc), b);
    } else {
      stream_archive_day(*archive, d, kTickChunk, [&](std::span<const TickRecord> chunk) {
        for (const TickRecord& t : chunk) {
          if (t.time_msc <= end && is_valid_price(t.bid)) {
            fold_tick(buckets.at(t.time_msc), t.time_msc, t.bid);
          }
        }
        return true;
      });
    }
  };

  // Days after the archive's last day hold nothing: they count as walked without being read.
  std::int64_t day = end_day;
  std::int64_t walked = 0;
  // Example: when end_day is ten days past the archive's end, walked starts at 10 and the walk
  // begins at the archive's last day. Those empty days then count toward the 120-day bound.
  if (day > archive->end_day) {
    if (superseded()) return std::unexpected(std::string("get_bars superseded"));
    walked = day - archive->end_day;
    day = archive->end_day;
  }
  // The walk ends at the archive's first day at the latest, also when it starts before it.
  bool reached_start = day < archive->start_day;
  while (!reached_start) {
    if (superseded()) return std::unexpected(std::string("get_bars superseded"));
    walk_day(day);
    ++walked;
    reached_start = day <= archive->start_day;
    // The walk stops at the archive's first day, once limit buckets exist, or after 120 days once
    // at least one bucket exists. While no bucket has been found, it keeps going toward the first
    // day.
    if (reached_start || buckets.map().size() >= limit ||
        (walked >= kWalkDays && !buckets.map().empty()))
      break;
    --day;
  }
  // A page that stops inside its oldest bucket (weeks and months) would return that bar built
  // from part of its days, and the next page excludes it: finish it first.
  if (!reached_start && !buckets.map().empty() && buckets.map().size() <= limit) {
    const std::int64_t oldest = buckets.map().begin()->first;
    // This is the day holding the oldest bucket's start, held to the archive's first day. The loop
    // reads each earlier day down to it.
    const std::int64_t first_needed =
        std::max<std::int64_t>(common::floor_div(oldest, kMsPerDay), archive->start_day);
    while (day > first_needed) {
      --day;
      if (superseded()) return std::unexpected(std::string("get_bars superseded"));
      walk_day(day);
    }
  }

  std::vector<BarPoint> out;
  out.reserve(buckets.map().size());
  for (const auto& [bucket, acc] : buckets.map()) {
    // Buckets are judged by their start, so a week or month starting at or before cap is returned
    // even though its span reaches past cap.
    if (bucket > cap) continue;
    if (rq.before_msc && bucket >= *rq.before_msc) continue;
    out.push_back(to_bar_point(bucket, *acc));
  }
  // Only the newest limit bars remain. Example: with limit 5,000 and 5,003 buckets, the 3 oldest
  // are erased.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

}  // namespace

std::expected<std::vector<BarPoint>, std::string> load_bars(const LoadBarsRequest& request,
                                                            DayBarCache& cache) {
  try {
    return load_bars_body(request, cache);
  } catch (const std::exception& e) {
    // Out of memory or a failed lock: the request fails, the caller's thread goes on.
    return std::unexpected(fmt::format("get_bars failed: {}", e.what()));
  }
}

std::expected<std::vector<BarPoint>, std::string> load_bars(const LoadBarsRequest& request) {
  return load_bars(request, day_bar_cache());
}

void warm_bar_cache(const std::filesystem::path& archive_path, std::uint32_t start_day,
                    std::int64_t preload_days, const std::function<bool()>& superseded,
                    std::ostream& err, DayBarCache& cache, WarmTiming timing) {
  std::this_thread::sleep_for(timing.initial_delay);
  if (superseded()) return;
  const std::string path_text = common::path_text(archive_path);
  std::uint32_t first_day = 0;
  std::uint32_t last_day = 0;
  {
    auto a = open_tick_archive_path(archive_path);
    if (!a) {
      err << fmt::format("bar-cache-warm: cannot open archive {}: {}\n", path_text,
                         a.error().message);
      return;
    }
    first_day = a->start_day;
    last_day = a->end_day;
  }
  // Example: a preload_days of 30 becomes 120, and 1,000 becomes 365. The first day is then held
  // to at least day 0 and the archive's first day.
  const std::int64_t preload = std::clamp<std::int64_t>(preload_days, 120, 365);
  const std::int64_t first = std::max<std::int64_t>(
      std::max<std::int64_t>(std::int64_t{start_day} - preload, 0), first_day);
  if (first >= start_day) return;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(archive_path, ec);
  // load_bars and archive_span_bar build their identity from the archive's file_len. Unless this
  // size equals it, each side's entry() calls empty the other side's days. A failed size read
  // gives 0.
  const ArchiveIdentity identity{archive_path, ec ? 0 : static_cast<std::uint64_t>(size), first_day,
                                 last_day};

  // Days are filled newest first from the day before start_day, the same order in which load_bars
  // walks back.
  std::int64_t day = std::int64_t{start_day} - 1;
  while (day >= first) {
    if (superseded()) return;
    // The archive is reopened for each batch of up to 8 days. superseded is checked before every
    // day, so a stop takes effect after at most one day's build.
    auto a = open_tick_archive_path(archive_path);
    if (!a) {
      err << fmt::format("bar-cache-warm: reopen failed for {}: {}\n", path_text,
                         a.error().message);
      return;
    }
    for (int i = 0; i < 8 && day >= first; ++i, --day) {
      if (superseded()) return;
      const auto d = static_cast<std::uint32_t>(day);
      // The returned bars are dropped; the filled entry stays in the cache until it is evicted.
      load_day_m1_bars(*cache.entry(identity, d), *a, d);
    }
    std::this_thread::sleep_for(timing.batch_pause);
  }
}

}  // namespace velmora::archive
