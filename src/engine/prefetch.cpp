#include "engine/prefetch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "common/panic.hpp"

namespace velmora::engine {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(50);

// Last day the thread may read while the replay clock stands at `published_ms`.
std::uint64_t look_ahead_limit(std::int64_t published_ms) {
  return std::min<std::uint64_t>(std::uint64_t{archive_day_of(published_ms)} + kLookAheadDays,
                                 UINT32_MAX);
}

// A day the archive holds a block for: inside its range with a non-zero table slot.
bool archive_has_day(const archive::TickArchive& archive, std::uint64_t day) {
  if (day < archive.start_day || day > archive.end_day) return false;
  const std::uint64_t index = day - archive.start_day;
  return index < archive.day_table.size() && archive.day_table[index] != 0;
}

// How many of the archive's days before a day hold a block, from one pass over the day table,
// so the look-ahead asks "is there data in between" in constant time.
class DataDays {
 public:
  explicit DataDays(const archive::TickArchive& archive) : first_(archive.start_day) {
    const std::uint64_t span = archive.end_day >= archive.start_day
                                   ? std::uint64_t{archive.end_day} - archive.start_day + 1
                                   : 0;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(span, static_cast<std::uint64_t>(archive.day_table.size())));
    before_.resize(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      before_[i + 1] = before_[i] + (archive.day_table[i] != 0 ? 1 : 0);
    }
  }

  // Days holding data strictly after `from` and strictly before `to`.
  std::uint64_t between(std::uint64_t from, std::uint64_t to) const {
    return below(to) - below(from + 1);
  }

 private:
  // Days holding data before `day`.
  std::uint64_t below(std::uint64_t day) const {
    if (day <= first_) return 0;
    const std::uint64_t index = std::min<std::uint64_t>(day - first_, before_.size() - 1);
    return before_[static_cast<std::size_t>(index)];
  }

  std::uint64_t first_;
  std::vector<std::uint64_t> before_;
};

// The look-ahead holds a day back only while the replay still has data to play before it: past
// an empty stretch longer than the look-ahead (a gap in the archive, or a window that opens
// well before its first tick) the clock stands at the last tick it has and can only move on
// once the next day with data has been read.
bool beyond_look_ahead(const DataDays& data, std::uint64_t next_day, std::int64_t published_ms) {
  if (next_day <= look_ahead_limit(published_ms)) return false;
  return data.between(archive_day_of(published_ms), next_day) > 0;
}

}  // namespace

std::uint32_t archive_day_of(std::int64_t ms) {
  return archive::archive_day_of_ms(ms);
}

void tick_prefetch_thread(PrefetchStart start) {
  PrefetchCells& cells = *start.cells;
  common::Sender<PrefetchChunk>& sender = start.sender;
  const auto current_epoch = [&cells] {
    return cells.prefetch_epoch.load(std::memory_order_acquire);
  };

  const DataDays data_days(start.archive);
  std::uint64_t epoch = current_epoch();
  // Wider than a day number: passing the last representable day must still end the range
  // instead of stepping on the same day forever.
  std::uint64_t next_day = start.first_day;
  for (;;) {
    // A rewind: the engine stored the restart day before it raised the epoch.
    if (const std::uint64_t seen = current_epoch(); seen != epoch) {
      epoch = seen;
      next_day = cells.restart_day.load(std::memory_order_acquire);
      continue;
    }

    if (next_day > start.last_day) {
      if (!sender.blocking_send(PrefetchEnd{epoch})) return;
      // Exhausted: only a rewind or the end of the session moves the thread on.
      while (current_epoch() == epoch) {
        if (sender.is_closed()) return;
        std::this_thread::sleep_for(kWaitStep);
      }
      continue;
    }

    // The two waits for room also watch the queue: the look-ahead wait is where a running
    // session normally sits, so a thread that only noticed its ended engine on a send would
    // outlive the session with the archive open.
    const bool buffer_full = cells.buffered_ticks.load(std::memory_order_acquire) >=
                             cells.buffer_limit.load(std::memory_order_acquire);
    if (buffer_full ||
        beyond_look_ahead(data_days, next_day,
                          cells.published_sim_time.load(std::memory_order_acquire))) {
      if (sender.is_closed()) return;
      std::this_thread::sleep_for(kWaitStep);
      continue;
    }

    const auto day = static_cast<std::uint32_t>(next_day);
    if (!archive_has_day(start.archive, day)) {
      ++next_day;
      continue;
    }

    bool engine_gone = false;
    const bool whole_day = archive::stream_archive_day(
        start.archive, day, kPrefetchChunkTicks, [&](std::span<const archive::TickRecord> ticks) {
          if (current_epoch() != epoch) return false;
          PrefetchTicks chunk{{ticks.begin(), ticks.end()}, epoch};
          if (!sender.blocking_send(std::move(chunk))) {
            engine_gone = true;
            return false;
          }
          return true;
        });
    if (engine_gone) return;
    // Cut short by a rewind: the rest of the day is stale, the next pass restarts.
    if (!whole_day) continue;
    ++next_day;
  }
}

bool spawn_tick_prefetch(PrefetchStart start) {
  try {
    std::thread([start = std::move(start)]() mutable {
      try {
        tick_prefetch_thread(std::move(start));
      } catch (...) {
        // Nothing may escape a detached thread; the engine replays what it already has.
        common::report_panic("tick prefetch failed: " +
                             common::exception_message(std::current_exception()));
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velmora::engine
