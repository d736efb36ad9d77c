/*
 * Helpers that both launch flows call once the parameters are fixed: the calendar job, the session
 * id text, the archive digit adoption, and the engine start followed by the tick prefetch thread.
 * start_session_engine moves the resume frame and the challenge out of the parameters into the
 * engine start, so the first prefetch day must be computed before that move. After the start, the
 * registered engine handles are compared with the ones the start returned. On a mismatch, or when
 * the prefetch is refused, the session state of that generation is ended.
 */
#include "launch/session_start.hpp"

#include <cmath>
#include <utility>

#include "calendar/session_calendar.hpp"
#include "engine/engine_start.hpp"
#include "engine/prefetch.hpp"

namespace velmora::launch {

common::Task<std::vector<domain::SessionCalendarEvent>> load_session_calendar_rows(
    std::optional<std::string> workspace, std::string symbol, std::int64_t start_msc,
    std::int64_t end_msc, std::int32_t preload_days) {
  // An absent workspace becomes an absent folder, and the calendar loader decides what that
  // yields.
  std::optional<std::filesystem::path> folder;
  if (workspace) folder = std::filesystem::path(*workspace);
  auto load = calendar::load_session_calendar(std::move(folder), std::move(symbol), start_msc,
                                              end_msc, preload_days);
  co_return co_await std::move(load);
}

std::string session_id_text(const LaunchParameters& params) {
  // An empty persistent id in the checkpoint counts as none, so a fresh id is made.
  if (params.resume_frame && !params.resume_frame->persistent_session_id.empty()) {
    return params.resume_frame->persistent_session_id;
  }
  return engine::make_session_id();
}

void adopt_archive_digits(zelk::core::ConversionContext& conversion, std::int32_t digits) {
  conversion.digits = static_cast<std::uint32_t>(digits);
  // Divided rather than raised to a negative power: 1 / 1000 is exactly the double nearest 0.001.
  const double step = 1.0 / std::pow(10.0, static_cast<double>(digits));
  conversion.point = step;
  conversion.tick_size = step;
  // Uses the contract size and quote factor already in `conversion`, so those must be set before
  // this call.
  conversion.tick_value = step * conversion.contract_size * conversion.quote_usd_factor;
}

std::uint32_t first_prefetch_day(const LaunchParameters& params) {
  // A resumed session goes on from the checkpoint's clock; the days before it were replayed.
  if (params.resume_frame) return engine::archive_day_of(params.resume_frame->sim_time_msc);
  return engine::archive_day_of(params.start_msc);
}

std::expected<std::uint64_t, std::string> start_session_engine(const LaunchServices& services,
                                                               SessionEngineStart start,
                                                               LaunchParameters& params,
                                                               LaunchPreparation& preparation) {
  engine::EngineStart e;
  e.engine_session_id = start.engine_session_id;
  e.persistent_session_id = std::move(start.persistent_session_id);
  e.starting_balance = start.balance;
  e.leverage = start.leverage;
  e.instrument = std::move(start.conversion);
  e.start_msc = params.start_msc;
  e.end_msc = params.end_msc;
  if (preparation.archive.anchor_quote) {
    e.first_quote =
        engine::Quote{preparation.archive.anchor_quote->bid, preparation.archive.anchor_quote->ask};
  }
  // Read before the resume frame is moved into the engine start just below; afterwards the frame
  // would be gone and the replay start's day would be used.
  const std::uint32_t first_day = first_prefetch_day(params);
  e.checkpoint_frame = std::move(params.resume_frame);
  // A moved-from optional still holds a value, so the reset is what makes params show no frame;
  // the same holds for the challenge.
  params.resume_frame.reset();
  e.calendar_events = std::move(start.calendar);
  e.archive = preparation.archive.path;
  e.challenge = std::move(params.challenge);
  params.challenge.reset();
  e.terminal_session_id = start.terminal_session_id;
  e.mode = start.mode;
  e.fx_table = services.fx_table();

  engine::EngineServices engine_services;
  engine_services.emit = services.emit;
  engine_services.clocks = services.engine_clocks;
  const auto started = services.start_engine(std::move(e), std::move(engine_services));
  // This generation identifies the session to tear down on either failure below.
  const std::uint64_t generation = engine::engine_generation();

  const auto handles = engine::clone_engine_handles();
  if (!handles || handles != started) {
    // Something ended the session between its start and now: nothing runs to report.
    services.end_session_state(generation);
    return std::unexpected(std::string(kEngineNotRegistered));
  }
  const auto cells = handles->prefetch_cells();
  // Cleared before the thread is spawned, so a done flag already set is not seen as this
  // prefetch's.
  if (cells) cells->prefetch_done.store(false);
  engine::PrefetchStart prefetch{.archive = std::move(preparation.archive.tick_archive),
                                 .cells = cells,
                                 .sender = handles->prefetch_sender(),
                                 .first_day = first_day,
                                 .last_day = engine::archive_day_of(params.end_msc)};
  // The tick archive has already been moved into the prefetch start, so on refusal the session is
  // ended rather than left without a reader.
  if (!services.spawn_prefetch(std::move(prefetch))) {
    services.end_session_state(generation);
    return std::unexpected(std::string(kPrefetchRefused));
  }
  return generation;
}

}  // namespace velmora::launch
