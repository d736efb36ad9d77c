#pragma once
// Bringing a session's engine to life: builds the state, its queues and the handle, resumes from
// a checkpoint frame when given one, stores the handle in the process cell and spawns the relay
// task and the engine loop on the shared runtime.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/watch.hpp"
#include "domain/calendar_rows.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_loop.hpp"
#include "engine/engine_records.hpp"
#include "engine/engine_state.hpp"
#include "engine/publish.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/fx_loader.hpp"

namespace velmora::engine {

struct Quote {
  double bid = 0;
  double ask = 0;
};

// What a launch hands the engine.
struct EngineStart {
  std::uint64_t engine_session_id = 0;  // strictly increasing from session to session
  std::string persistent_session_id;    // empty: a new one is made
  double starting_balance = 0;
  std::int32_t leverage = 0;  // 0 (or less) counts as 1
  // The session's instrument record, with the rates and trading costs the launch resolved.
  zelk::core::ConversionContext instrument;
  std::int64_t start_msc = 0;
  std::int64_t end_msc = 0;  // no end of range unless after start_msc
  std::optional<Quote> first_quote;
  std::optional<EngineFrame> checkpoint_frame;                // resume from this frame
  std::vector<domain::SessionCalendarEvent> calendar_events;  // any order: sorted at start
  // The session's archive, for the rewind's reads; the prefetch thread gets the open archive
  // from the launch.
  std::optional<std::filesystem::path> archive;
  std::optional<zelk::core::AttachedChallenge> challenge;  // a new challenge session
  std::optional<std::uint64_t> terminal_session_id;        // MT5 mode: the terminal's id
  SessionMode mode = SessionMode::Chart;
  zelk::core::SharedFxRateTable fx_table;  // null: the process's table
};

// What the engine is given from above it.
struct EngineServices {
  EventSink emit;  // the windows' events
  EngineClocks clocks = EngineClocks::system();
  common::Clock::duration pacing_period = kPacingPeriod;
  // Where the terminal's values go; empty: the terminal link's cells.
  std::function<TerminalSenders()> terminal = {};
};

// An engine that is built but not running.
struct EngineParts {
  EngineState state;
  std::shared_ptr<EngineHandle> handle;
  common::WatchReceiver<bool> stop;
};

// Builds the state, the queues and the handle, and resumes from the checkpoint frame; touches no
// process-wide cell and starts nothing.
EngineParts build_engine(EngineStart start, EngineClocks clocks);

// Ends any previous engine, builds this one, stores its handle (the generation rises twice in
// all), emits the first "sim://domain-update" and spawns the relay and the loop. Call it from a
// launch task or thread.
std::shared_ptr<EngineHandle> start_engine_actor(EngineStart start, EngineServices services);

// The text of a challenge block that could not be restored from a checkpoint.
std::string challenge_restore_error_text(const zelk::core::ChallengeRuleSetError& error);

}  // namespace velmora::engine
