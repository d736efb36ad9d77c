/*
 * Keeps the running engine's handles, a generation counter and the session calendar in
 * function-local statics, each behind its own mutex. Every install or take advances the generation
 * while holding the engine lock. The conditional take and the conditional calendar store compare
 * against the generation under that same lock, so a caller holding an outdated generation does
 * nothing.
 */
#include "engine/engine_cell.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace velmora::engine {
namespace {

struct EngineCell {
  std::mutex mutex;  // guards handles and serialises generation changes
  std::shared_ptr<EngineHandles> handles;
  // Atomic so that engine_generation can read it without the lock. Every change still happens
  // under the mutex.
  std::atomic<std::uint64_t> generation{0};
};

EngineCell& cell() {
  static EngineCell c;
  return c;
}

struct CalendarCell {
  std::mutex mutex;
  std::vector<domain::ChartCalendarEvent> events;
};

CalendarCell& calendar_cell() {
  static CalendarCell c;
  return c;
}

// Caller holds the engine cell's lock. The calendar lock is only ever taken inside it (never the
// other way round), so the two cannot deadlock; the emptied list is freed after its lock.
void take_locked(EngineCell& c) {
  // The handle is taken out before the calendar is cleared and the generation advanced. A reader
  // under the lock then never sees new handles alongside an old generation.
  std::shared_ptr<EngineHandles> old = std::exchange(c.handles, nullptr);
  if (old) old->signal_stop();
  {
    std::vector<domain::ChartCalendarEvent> gone;
    CalendarCell& cal = calendar_cell();
    std::lock_guard lock(cal.mutex);
    gone.swap(cal.events);
  }
  c.generation.fetch_add(1);
}

}  // namespace

std::uint64_t engine_generation() {
  return cell().generation.load();
}

std::uint64_t install_engine_handles(std::shared_ptr<EngineHandles> handles) {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (auto old = std::exchange(c.handles, std::move(handles))) old->signal_stop();
  // fetch_add answers the previous value, so adding one gives the new generation: from 4 the call
  // returns 5.
  return c.generation.fetch_add(1) + 1;
}

void take_engine_handle() {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  take_locked(c);
}

bool take_engine_handle_if(std::uint64_t generation) {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  // If a teardown read 5 but a newer install moved the generation to 6, this answers false and
  // leaves the newer engine running.
  if (c.generation.load() != generation) return false;
  take_locked(c);
  return true;
}

std::shared_ptr<EngineHandles> clone_engine_handles() {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  return c.handles;
}

bool engine_is_active() {
  // The answer can be outdated as soon as the lock is released.
  return clone_engine_handles() != nullptr;
}

std::vector<domain::ChartCalendarEvent> clone_calendar_events() {
  CalendarCell& cal = calendar_cell();
  std::lock_guard lock(cal.mutex);
  return cal.events;
}

void store_session_calendar_events(std::vector<domain::ChartCalendarEvent> events) {
  CalendarCell& cal = calendar_cell();
  std::lock_guard lock(cal.mutex);
  cal.events.swap(events);
}

bool store_session_calendar_events_if(std::uint64_t generation,
                                      std::vector<domain::ChartCalendarEvent> events) {
  EngineCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.generation.load() != generation) return false;
  // The calendar lock is taken inside the engine lock, in the same order as take_locked, so the
  // two cannot deadlock.
  CalendarCell& cal = calendar_cell();
  std::lock_guard calendar_lock(cal.mutex);
  cal.events.swap(events);
  return true;
}

std::string make_session_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The counter keeps ids made in the same millisecond distinct, as in s12345_0 and s12345_1.
  return fmt::format("s{}_{}", static_cast<std::int64_t>(ms), counter.fetch_add(1));
}

}  // namespace velmora::engine
