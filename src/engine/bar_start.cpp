/*
 * Runs the archive read of a live bar's start on a detached thread. The thread and the engine loop
 * share the BarStartRead. The thread writes `ticks`, then raises `finished`, then notifies `wake`.
 */
#include "engine/bar_start.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/panic.hpp"
#include "engine/bar_emitter.hpp"

namespace velmora::engine {

bool spawn_bar_start_read(std::shared_ptr<BarStartRead> read,
                          std::shared_ptr<common::Notify> wake) {
  try {
    // The lambda holds its own copy of `read`, so the record stays alive even when the loop drops
    // its handle before the thread ends.
    std::thread([read, wake = std::move(wake)] {
      try {
        const auto cancelled = [&read] { return read->cancelled.load(); };
        if (!cancelled()) {
          read->ticks = bar_start_ticks(*read->source, read->from_msc, read->until_msc, cancelled);
        }
      } catch (...) {
        // Nothing may escape a detached thread; an empty start is what a failed read gives.
        read->ticks.clear();
        common::report_panic("live bar start read failed: " +
                             common::exception_message(std::current_exception()));
      }
      // `finished` is stored only after `ticks` is written, and the notify comes last. A loop
      // woken by it therefore sees `finished` and complete ticks.
      read->finished.store(true);
      wake->notify_one();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velmora::engine
