#pragma once
// The tick prefetch thread: decodes archive days ahead of the replay clock and hands their ticks
// to the engine loop over a bounded channel, so the loop never reads the archive while it
// replays forward. It reads at most kLookAheadDays days past the replay day, except that the
// next day holding data is always read when no data lies between it and the replay day: the
// clock only moves on ticks it has, so an empty stretch longer than the look-ahead would
// otherwise hold the replay for good. After a rewind the engine moves the thread through a shared
// epoch and restart day; every chunk carries the epoch it was read under so the engine drops stale
// ones.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "archive/tick_format.hpp"
#include "archive/tick_reader.hpp"
#include "common/channel.hpp"

namespace velmora::engine {

inline constexpr std::size_t kPrefetchChunkTicks = 65'536;
inline constexpr std::size_t kPrefetchQueueSlots = 16;
inline constexpr std::uint64_t kTickBufferLimit = 2'097'152;
inline constexpr std::uint32_t kLookAheadDays = 30;

// Ticks of one archive day (a day may span several chunks, a chunk never spans two days).
struct PrefetchTicks {
  std::vector<archive::TickRecord> ticks;
  std::uint64_t epoch = 0;
};
// The last day of the range was passed under `epoch`.
struct PrefetchEnd {
  std::uint64_t epoch = 0;
};
using PrefetchChunk = std::variant<PrefetchTicks, PrefetchEnd>;

// The cells the engine loop, the launch and the prefetch thread share; each is read or replaced
// whole. The engine stores `restart_day` before it raises `prefetch_epoch`, and the thread reads
// the epoch before the restart day, so a new epoch always comes with its restart day.
struct PrefetchCells {
  std::atomic<bool> prefetch_done{false};
  std::atomic<std::int64_t> published_sim_time{0};
  std::atomic<std::uint64_t> buffered_ticks{0};
  std::atomic<std::uint64_t> buffer_limit{kTickBufferLimit};
  std::atomic<std::uint64_t> prefetch_epoch{0};
  std::atomic<std::uint32_t> restart_day{0};
};

// Archive day of a time: day 0 for a negative time, the u32 maximum beyond the u32 range.
std::uint32_t archive_day_of(std::int64_t ms);

struct PrefetchStart {
  archive::TickArchive archive;
  std::shared_ptr<PrefetchCells> cells;
  common::Sender<PrefetchChunk> sender;
  std::uint32_t first_day = 0;
  std::uint32_t last_day = 0;
};

// Runs on its own thread until the engine's receiving end is gone (a failed send, or a closed
// receiver seen in any wait). Never reports to the user.
void tick_prefetch_thread(PrefetchStart start);

// Starts tick_prefetch_thread on a detached thread; false when the thread could not start.
bool spawn_tick_prefetch(PrefetchStart start);

}  // namespace velmora::engine
