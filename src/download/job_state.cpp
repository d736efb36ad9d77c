/*
 * Keeps the process-wide archive state in function-local statics, each built on first use. The
 * saved-days record and the trace hook each sit in a cell with its own mutex; the cancel flag is a
 * bare atomic that needs no lock.
 */
#include "download/job_state.hpp"

#include <memory>
#include <mutex>

namespace velmora::download {

namespace {

struct SavedCell {
  std::mutex lock;
  std::optional<SavedArchiveDays> value;
};
SavedCell& saved_cell() {
  static SavedCell cell;
  return cell;
}

struct TraceCell {
  std::mutex lock;
  std::shared_ptr<const TraceSink> sink;
};
TraceCell& trace_cell() {
  static TraceCell cell;
  return cell;
}

}  // namespace

std::atomic<bool>& archive_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void set_last_saved_archive_day(const SavedArchiveDays& saved) {
  auto& c = saved_cell();
  std::lock_guard lock(c.lock);
  c.value = saved;
}

void clear_last_saved_archive_day() {
  auto& c = saved_cell();
  std::lock_guard lock(c.lock);
  c.value.reset();
}

std::optional<SavedArchiveDays> take_last_saved_archive_day() {
  auto& c = saved_cell();
  std::lock_guard lock(c.lock);
  // Copying and resetting under one lock means two concurrent takers can never both receive the
  // same record.
  auto out = c.value;
  c.value.reset();
  return out;
}

void set_trace_sink(TraceSink sink) {
  auto& c = trace_cell();
  // The shared pointer is built before the lock is taken, and an empty function is stored as null
  // so trace_event can skip it with one test.
  auto next = sink ? std::make_shared<const TraceSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(c.lock);
  c.sink = std::move(next);
}

void trace_event(std::string_view event, std::string_view detail) {
  std::shared_ptr<const TraceSink> sink;
  {
    auto& c = trace_cell();
    std::lock_guard lock(c.lock);
    // The hook is copied out and called outside the lock, so a hook that calls set_trace_sink
    // cannot deadlock, and a hook replaced meanwhile stays alive until this call returns.
    sink = c.sink;
  }
  if (!sink) return;
  // A trace line is never worth failing the transfer that writes it.
  try {
    (*sink)(event, detail);
  } catch (...) {
  }
}

}  // namespace velmora::download
