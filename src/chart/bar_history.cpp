/*
 * Serves the chart's bar loads. The request is read from command arguments and noted in a
 * mutex-guarded register of the newest load. The archive path and engine clock are then found
 * through the injected services and handed to the archive loader, together with a check that asks
 * the register whether the load is still wanted. The register is one function-local static shared
 * by every caller in the process.
 */
#include "chart/bar_history.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/json/record.hpp"
#include "common/oneshot.hpp"
#include "launch/archive_selection.hpp"
#include "shell/folders.hpp"
#include "shell/session_cells.hpp"

namespace velmora::chart {

namespace {

struct RegisterCell {
  std::mutex mutex;
  BarLoadRegister value;
};

RegisterCell& register_cell() {
  static RegisterCell cell;
  return cell;
}

}  // namespace

std::expected<BarLoadRequest, std::string> read_bar_load_request(const shell::CommandArgs& args) {
  BarLoadRequest r;
  auto timeframe = args.required<std::string>("timeframe");
  if (!timeframe) return std::unexpected(std::move(timeframe.error()));
  r.timeframe = std::move(*timeframe);
  auto to = args.required<std::int64_t>("toMsc");
  if (!to) return std::unexpected(std::move(to.error()));
  r.to_msc = *to;
  auto before = args.optional<std::int64_t>("beforeMsc");
  if (!before) return std::unexpected(std::move(before.error()));
  r.before_msc = *before;
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  r.limit = *limit;
  auto stream = args.optional<std::uint64_t>("loadStream");
  if (!stream) return std::unexpected(std::move(stream.error()));
  r.load_stream = *stream;
  auto token = args.optional<std::uint64_t>("loadToken");
  if (!token) return std::unexpected(std::move(token.error()));
  r.load_token = *token;
  return r;
}

void note_bar_load(std::uint64_t stream, std::uint64_t token) {
  RegisterCell& cell = register_cell();
  std::lock_guard lock(cell.mutex);
  // Example: with {stream 7, token 5} stored, (7, 4) changes nothing, (7, 9) raises the token to
  // 9, and (8, 1) replaces the entry with {8, 1}.
  if (cell.value.stream != stream) {
    cell.value = {stream, token};
  } else if (token > cell.value.token) {
    cell.value.token = token;
  }
}

bool is_bar_load_superseded(std::uint64_t stream, std::uint64_t token) {
  // The register is copied under the lock and compared after the lock is released. With {7, 5}
  // stored, (7, 4) and (8, 9) are superseded but (7, 5) is not.
  BarLoadRegister now;
  {
    RegisterCell& cell = register_cell();
    std::lock_guard lock(cell.mutex);
    now = cell.value;
  }
  return token < now.token || stream != now.stream;
}

BarLoadRegister bar_load_register() {
  RegisterCell& cell = register_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

BarHistoryServices default_bar_history_services() {
  BarHistoryServices s;
  s.chart_archive = shell::chart_session_archive;
  s.active_symbol = shell::active_session_symbol;
  s.workspace = shell::workspace_dir;
  s.engine = engine::clone_engine_handles;
  return s;
}

std::expected<std::filesystem::path, std::string> bar_history_archive(const BarHistoryServices& s) {
  // A chart-session archive wins; an empty answer from it falls through to the symbol lookup.
  if (s.chart_archive) {
    if (auto archive = s.chart_archive()) return std::move(*archive);
  }
  if (!s.active_symbol) return std::unexpected(std::string("no active session archive"));
  auto symbol = s.active_symbol();
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  if (!*symbol || (*symbol)->empty())
    return std::unexpected(std::string("no active session archive"));
  std::optional<std::string> folder;
  // A missing or failing workspace lookup is not an error; the folder is just left unset for
  // find_symbol_archives.
  if (s.workspace) {
    if (auto dir = s.workspace()) folder = std::move(*dir);
  }
  for (const std::filesystem::path& candidate : launch::find_symbol_archives(**symbol, folder)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(std::string("no archive found"));
}

std::expected<std::int64_t, std::string> engine_clock(const BarHistoryServices& s) {
  std::shared_ptr<engine::EngineHandles> handles = s.engine ? s.engine() : nullptr;
  if (!handles) return std::unexpected(std::string("no active engine; clock unavailable"));
  // The query as the engine serves it, awaited on this blocking worker with a limit.
  auto [reply, answer] = common::make_oneshot<std::optional<engine::EngineFrame>>();
  if (!handles->state_query_sender().try_send(std::move(reply)))
    return std::unexpected(std::string("engine clock unavailable"));
  // The handles are dropped before the wait, so this worker holds no reference to the engine while
  // it blocks.
  handles.reset();
  auto frame = answer.blocking_receive_for(s.clock_wait);
  // No answer within clock_wait and an answer without a frame fail alike.
  if (!frame || !*frame) return std::unexpected(std::string("engine clock unavailable"));
  return (*frame)->sim_time_msc;
}

std::expected<std::vector<archive::BarPoint>, std::string> get_bars(const BarLoadRequest& rq,
                                                                    const BarHistoryServices& s) {
  // A load is tracked only when both loadStream and loadToken are given, and zero counts as given.
  // It is noted before the archive and clock lookups, so even a load that fails there supersedes
  // older ones.
  const bool tracked = rq.load_stream && rq.load_token;
  if (tracked) note_bar_load(*rq.load_stream, *rq.load_token);
  auto archive = bar_history_archive(s);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto clock = engine_clock(s);
  if (!clock) return std::unexpected(std::move(clock.error()));

  archive::LoadBarsRequest load;
  load.archive_path = std::move(*archive);
  load.timeframe = rq.timeframe;
  load.to_msc = rq.to_msc;
  load.before_msc = rq.before_msc;
  load.limit = rq.limit;
  // Example: a limit of 80,000 is cut to 50,000, while an absent limit or 0 passes unchanged for
  // the loader to handle.
  if (load.limit && *load.limit > kMaxBarsPerLoad) load.limit = kMaxBarsPerLoad;
  load.replay_cap_msc = *clock;
  if (tracked) {
    // The check keeps its own copies of stream and token and asks the register afresh each time
    // the loader calls it.
    load.superseded = [stream = *rq.load_stream, token = *rq.load_token] {
      return is_bar_load_superseded(stream, token);
    };
  }
  return s.cache ? archive::load_bars(load, *s.cache) : archive::load_bars(load);
}

std::string write_bar_points(std::span<const archive::BarPoint> bars) {
  // The capacity is only a starting hint: two bytes for the brackets plus about 96 per bar.
  json::Writer w(json::Style::kCompact, 2 + 96 * bars.size());
  w.begin_array();
  for (const archive::BarPoint& bar : bars) json::write_record(w, bar);
  w.end_array();
  return w.take();
}

}  // namespace velmora::chart
