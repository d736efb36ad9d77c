#pragma once
// The archive part of a live bar's start, read on a thread of its own. A day, week or month bar
// after a subscription or a rewind needs the archive's ticks from the bar's open up to the
// buffer's first tick: whole days come from the day cache, but the replay day is decoded whole
// (its times may go backwards, so no read can stop early), and a cold cache decodes every day.
// The engine loop hands that read to a thread, keeps replaying, and builds the bar from the
// finished read and the ticks applied meanwhile.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/tick_format.hpp"
#include "archive/tick_source.hpp"
#include "common/notify.hpp"

namespace velmora::engine {

// One read of [from_msc, until_msc). The reader writes `ticks` before it raises `finished`;
// the loop reads them only after it saw `finished`.
struct BarStartRead {
  std::shared_ptr<const archive::TickSource> source;
  std::int64_t from_msc = 0;
  std::int64_t until_msc = 0;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::vector<archive::TickRecord> ticks;
};

// The engine's side: the read the live bar waits for (none: it waits for nothing), whether the
// update it holds back was asked to go out at once, and the wake a finished read sends the
// loop. A read is shared with its thread, so dropping it here never waits for the thread.
struct BarStartWait {
  std::shared_ptr<BarStartRead> read;
  bool force = false;
  std::shared_ptr<common::Notify> wake = std::make_shared<common::Notify>();
};

// Starts the read on a detached thread, which fills it with what `read_ticks` answers unless
// the read was cancelled first, raises `finished` and notifies `wake`. False when no thread
// could start (the read is then untouched).
bool spawn_bar_start_read(std::shared_ptr<BarStartRead> read, std::shared_ptr<common::Notify> wake);

}  // namespace velmora::engine
