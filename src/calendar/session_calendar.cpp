/*
 * Loads the session's calendar events from the workspace's store. The file is read under a size
 * limit, a time window and a currency set are derived from the session's start, end and preload
 * days, and the store reader applies a filter so that only matching events are built. The kept
 * payloads are then moved into session events. load_session_calendar runs the same loader as one
 * job on the blocking pool. A missing file, a read failure, an invalid store or a failed job each
 * give an empty vector rather than an error.
 */
#include "calendar/session_calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <system_error>

#include "calendar/event_store.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/runtime.hpp"

namespace velmora::calendar {

namespace {

using common::saturating_add;
using common::saturating_sub;

// Converts preload_days to milliseconds. The two windows below are fixed multiples of this: 30 and
// 90 days.
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kAfterEndMs = 2'592'000'000;    // 30 days
constexpr std::int64_t kWithoutEndMs = 7'776'000'000;  // 90 days

// The line is flushed at once so it shows even if the process stops soon after.
void diagnostic(const std::string& line) {
  std::cout << line << std::flush;
}

}  // namespace

std::vector<domain::SessionCalendarEvent> load_session_calendar_now(
    const std::filesystem::path& workspace, std::string_view symbol, std::int64_t start_msc,
    std::int64_t end_msc, std::int32_t preload_days) {
  const std::filesystem::path path = workspace / kStoreFileName;
  std::error_code ec;
  // A store that is absent, or not a regular file, is not a fault and prints no diagnostic. An
  // error from the status check counts as absent too.
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const auto bytes = common::read_file(path, kMaxStoreBytes);
  if (!bytes) {
    diagnostic(fmt::format("[CALENDAR] session calendar unavailable: cannot read {}: {}\n",
                           common::path_text(path), bytes.error()));
    return {};
  }
  const auto [base, quote] = domain::currencies_of_symbol(symbol);
  // The lower bound is the start moved back by the preload. For example, start 864,000,000 (day
  // 10) with 3 preload days gives 864,000,000 − 259,200,000 = 604,800,000. saturating_sub keeps a
  // large preload from wrapping, and max clamps the result at 0.
  const std::int64_t lower =
      std::max<std::int64_t>(0, saturating_sub(start_msc, std::int64_t{preload_days} * kMsPerDay));
  // When the end is after the start, the upper bound is 30 days past the end. Otherwise it is 90
  // days past the start, so start = end = 0 gives 7,776,000,000.
  const std::int64_t upper = end_msc > start_msc ? saturating_add(end_msc, kAfterEndMs)
                                                 : saturating_add(start_msc, kWithoutEndMs);
  // Window packs the bounds and both currencies behind one pointer. This lets the capture-less
  // keep lambda be passed as a plain callback with a context argument. The lambda reads this local
  // only during read_calendar_store.
  struct Window {
    std::int64_t lower, upper;
    std::string_view base, quote;
  } const window{lower, upper, base, quote};
  // Only the kept events are built: the store holds every currency of many years.
  const auto keep = [](const void* ctx, std::int64_t time_msc, std::string_view currency) {
    const auto& w = *static_cast<const Window*>(ctx);
    // Both bounds are inclusive, so an event exactly at lower or upper is kept.
    if (time_msc < w.lower || time_msc > w.upper) return false;
    // "USD" events are kept for every symbol. Matching is exact and case-sensitive.
    return currency == w.base || currency == w.quote || currency == "USD";
  };
  auto stored = read_calendar_store(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), keep, &window);
  if (!stored) {
    diagnostic(fmt::format("[CALENDAR] session calendar unavailable: {} is not a valid store: {}\n",
                           common::path_text(path), stored.error()));
    return {};
  }
  std::vector<domain::SessionCalendarEvent> events;
  // Each stored event becomes exactly one session event, so this reservation is exact.
  events.reserve(stored->size());
  // The payload texts are moved rather than copied. `stored` is not read again after this loop.
  for (CalendarEventPayload& e : *stored) {
    events.push_back(domain::SessionCalendarEvent{.currency = std::move(e.currency),
                                                  .name = std::move(e.name),
                                                  .actual = std::move(e.actual),
                                                  .forecast = std::move(e.forecast),
                                                  .previous = std::move(e.previous),
                                                  .time_msc = e.time_msc,
                                                  .impact = e.impact});
  }
  return events;
}

common::Task<std::vector<domain::SessionCalendarEvent>> load_session_calendar(
    std::optional<std::filesystem::path> workspace, std::string symbol, std::int64_t start_msc,
    std::int64_t end_msc, std::int32_t preload_days) {
  // Without a workspace, nothing is scheduled on the pool.
  if (!workspace) co_return std::vector<domain::SessionCalendarEvent>{};
  // The job takes its own copies of everything it needs, because it runs on the blocking pool
  // after this frame has suspended.
  auto job = [workspace = std::move(*workspace), symbol = std::move(symbol), start_msc, end_msc,
              preload_days] {
    return load_session_calendar_now(workspace, symbol, start_msc, end_msc, preload_days);
  };
  auto loaded = co_await common::run_blocking(std::move(job));
  // A job that failed on the pool gives the same empty calendar as a missing store, but prints no
  // diagnostic here.
  if (!loaded) co_return std::vector<domain::SessionCalendarEvent>{};
  co_return std::move(*loaded);
}

}  // namespace velmora::calendar
