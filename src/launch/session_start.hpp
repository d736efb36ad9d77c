#pragma once
// What both launch flows do once the session is decided: the session calendar, the session id
// text, the archive's digits for the session, and the engine started with its tick prefetch
// thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/wait.hpp"
#include "domain/calendar_rows.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_records.hpp"
#include "launch/launch_services.hpp"
#include "launch/preparation.hpp"
#include "launch/resume_check.hpp"

namespace velmora::launch {

// The session calendar's events of the symbol's currencies and USD in the replay window; empty
// without a workspace folder or when the job fails.
common::Task<std::vector<domain::SessionCalendarEvent>> load_session_calendar_rows(
    std::optional<std::string> workspace, std::string symbol, std::int64_t start_msc,
    std::int64_t end_msc, std::int32_t preload_days);

// The resumed checkpoint's persistent id when it has one, else a new one.
std::string session_id_text(const LaunchParameters& params);

// The session uses the archive's price digits: digits, point and tick size 10^-digits, and the
// tick value of that tick size.
void adopt_archive_digits(zelk::core::ConversionContext& conversion, std::int32_t digits);

// The first day the prefetch thread reads: the day of the resumed checkpoint's clock, else the
// day of the replay start (day 0 for a negative time, the largest u32 beyond it).
std::uint32_t first_prefetch_day(const LaunchParameters& params);

struct SessionEngineStart {
  std::uint64_t engine_session_id = 0;
  std::string persistent_session_id;
  double balance = 0;
  std::int32_t leverage = 0;
  zelk::core::ConversionContext conversion;
  std::vector<domain::SessionCalendarEvent> calendar;
  std::optional<std::uint64_t> terminal_session_id;  // MT5 mode: the acknowledged session
  engine::SessionMode mode = engine::SessionMode::Chart;
};

// Starts the engine, then the prefetch thread over the open archive (which moves to it). On
// success the engine generation of the new session. A missing engine after the start, or a
// prefetch thread the system refuses, is a failure: the session is torn down again and the
// failure sentence answered.
[[nodiscard]] std::expected<std::uint64_t, std::string> start_session_engine(
    const LaunchServices& services, SessionEngineStart start, LaunchParameters& params,
    LaunchPreparation& preparation);

inline constexpr std::string_view kEngineNotRegistered =
    "The simulation engine did not start. Please try launching again.";
inline constexpr std::string_view kPrefetchRefused =
    "The simulation engine could not start reading the archive. Please try launching again.";

}  // namespace velmora::launch
