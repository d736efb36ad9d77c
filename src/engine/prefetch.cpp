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
        next_day > look_ahead_limit(cells.published_sim_time.load(std::memory_order_acquire))) {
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
