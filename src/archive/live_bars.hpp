#pragma once
// Live bars of the subscribed timeframe, built incrementally from the engine's applied ticks.
// The cache remembers the forming bar between calls; it is process-wide and not tied to a
// session: a new session or a rewind is recognised by the cache's own test.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/bars.hpp"

namespace velmora::archive {

struct BarAggregation {
  std::vector<BarPoint> closed;  // ascending t_msc
  std::optional<BarPoint> forming;
  bool cursor_present = false;  // the emitter cursor after this call
  std::int64_t cursor_time = 0;
};

class LiveBarCache {
 public:
  struct Record {
    std::string timeframe;
    std::int64_t bucket = 0;
    std::optional<BarPoint> forming;
    std::uint64_t applied_count = 0;
    std::int64_t replay_time = 0;
    std::uint64_t folded_count = 0;
    std::uint64_t drained_count = 0;
    std::int64_t first_tick_time = 0;
    double first_tick_bid = 0.0;
    std::int64_t last_folded_time = 0;
    double last_folded_bid = 0.0;
  };

  // Makes the cache absent (a subscription change).
  void clear();
  std::optional<Record> snapshot();
  // The stored record's count of folded ticks at the buffer's front; none while absent.
  std::optional<std::uint64_t> folded_count();
  // Whether `aggregate_bars` with these arguments would go on from the stored record rather
  // than rebuild the forming bar (which then needs the bar's start from the archive).
  bool continues(std::string_view timeframe, std::span<const TickRecord> applied,
                 std::int64_t replay_time, std::uint64_t drained_count);

 private:
  friend BarAggregation aggregate_bars(LiveBarCache&, std::string_view, std::span<const TickRecord>,
                                       std::span<const TickRecord>, std::int64_t, bool,
                                       std::int64_t, std::uint64_t);
  std::mutex mutex_;
  std::optional<Record> record_;
};

// The process-wide cache.
LiveBarCache& live_bar_cache();

// `applied` is the applied front of the engine's tick buffer (time order), `archive_ticks` the
// archive ticks read to complete the start of the current bar, `drained_count` the number of
// ticks the engine has removed from the front of its buffer since the session began.
BarAggregation aggregate_bars(LiveBarCache& cache, std::string_view timeframe,
                              std::span<const TickRecord> applied,
                              std::span<const TickRecord> archive_ticks, std::int64_t replay_time,
                              bool cursor_present, std::int64_t cursor_time,
                              std::uint64_t drained_count);
inline BarAggregation aggregate_bars(std::string_view timeframe,
                                     std::span<const TickRecord> applied,
                                     std::span<const TickRecord> archive_ticks,
                                     std::int64_t replay_time, bool cursor_present,
                                     std::int64_t cursor_time, std::uint64_t drained_count) {
  return aggregate_bars(live_bar_cache(), timeframe, applied, archive_ticks, replay_time,
                        cursor_present, cursor_time, drained_count);
}

}  // namespace velmora::archive
