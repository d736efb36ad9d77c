#pragma once
// History bars for the chart: the process-wide cache of single days' M1 bars, the backward
// bar loader and the warm-up body that fills the cache before a chart session's start.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/bars.hpp"
#include "archive/tick_reader.hpp"

namespace velmora::archive {

// The archive a cache's days belong to; another path, size or day range empties the cache.
struct ArchiveIdentity {
  std::filesystem::path path;  // compared component by component
  std::uint64_t file_size = 0;
  std::uint32_t start_day = 0;
  std::uint32_t end_day = 0;
  friend bool operator==(const ArchiveIdentity&, const ArchiveIdentity&) = default;
};

class DayBarCache {
 public:
  // One day's M1 bars: filled once by the first user that needs them; users that hold an
  // entry keep it even after it leaves the map.
  struct Entry {
    std::once_flag filled;
    std::shared_ptr<const std::vector<BarPoint>> bars;
    std::uint64_t last_used = 0;  // guarded by the cache lock
  };

  explicit DayBarCache(std::size_t capacity = 400) : capacity_(capacity) {}

  // Checks the identity, counts a use and returns the day's entry, evicting the least recently
  // used other day when the map grows past its capacity.
  std::shared_ptr<Entry> entry(const ArchiveIdentity& identity, std::uint32_t day);

  std::size_t size();
  bool contains(std::uint32_t day);
  // Whether entry() would keep the cached days: no archive yet, or this one.
  bool serves(const ArchiveIdentity& identity);

 private:
  std::mutex mutex_;
  std::optional<ArchiveIdentity> identity_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Entry>> days_;
  std::uint64_t use_counter_ = 0;
  std::size_t capacity_;
};

// The process-wide cache, created on first use.
DayBarCache& day_bar_cache();

// Fills the entry once from the archive's day (an unreadable day caches an empty list).
std::shared_ptr<const std::vector<BarPoint>> load_day_m1_bars(DayBarCache::Entry& entry,
                                                              const TickArchive& archive,
                                                              std::uint32_t day);

// The bar that the valid bids of an archive's ticks in [from_msc, until_msc) make; none when
// there are none. Days wholly inside the span come from the M1 bars of `cache`, filled as the
// history bars fill it (unless the cache serves another archive), so the start of a week's or a
// month's bar is a fold of cached minutes; the other days are decoded in bounded chunks and not
// kept. An error when the archive cannot be opened or the span covers more than 366 days.
[[nodiscard]] std::expected<std::optional<BarAccumulator>, std::string> archive_span_bar(
    const std::filesystem::path& archive_path, std::int64_t from_msc, std::int64_t until_msc,
    DayBarCache& cache);

struct LoadBarsRequest {
  std::filesystem::path archive_path;
  std::string timeframe;
  std::int64_t to_msc = 0;
  std::optional<std::int64_t> before_msc;
  std::optional<std::uint64_t> limit;  // absent or 0: 5,000
  std::int64_t replay_cap_msc = 0;
  std::function<bool()> superseded;  // asked once per day; none means never
};

inline constexpr std::uint64_t kDefaultBarLimit = 5'000;

// Bars ascending by open time, or the error text.
[[nodiscard]] std::expected<std::vector<BarPoint>, std::string> load_bars(
    const LoadBarsRequest& request, DayBarCache& cache);
[[nodiscard]] std::expected<std::vector<BarPoint>, std::string> load_bars(
    const LoadBarsRequest& request);

struct WarmTiming {
  std::chrono::milliseconds initial_delay{1'500};
  std::chrono::milliseconds batch_pause{2};
};

// Body of the warm-up thread: fills the cache with the days before `start_day`, newest first,
// while `superseded` stays false. Problems go to `err` as one line.
void warm_bar_cache(const std::filesystem::path& archive_path, std::uint32_t start_day,
                    std::int64_t preload_days, const std::function<bool()>& superseded,
                    std::ostream& err, DayBarCache& cache, WarmTiming timing = {});

}  // namespace velmora::archive
