#pragma once
// The chart's history bars (`get_bars`): pages of one timeframe's candles read from the running
// session's tick archive, never later than the engine's simulated clock, and the process-wide
// register of the newest load that lets the page abandon loads a newer one made pointless.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/bar_loader.hpp"
#include "archive/bars.hpp"
#include "engine/engine_cell.hpp"
#include "shell/command_args.hpp"

namespace velmora::chart {

// The most bars one load answers: the chart never keeps more than this many. A larger `limit`
// is cut down to it, so no single call can tie a blocking worker up building millions of bars.
inline constexpr std::uint64_t kMaxBarsPerLoad = 50'000;

// The command's arguments; an absent key and JSON null are the same.
struct BarLoadRequest {
  std::string timeframe;                   // validated by the loader only
  std::int64_t to_msc = 0;                 // the newest bar time wanted
  std::optional<std::int64_t> before_msc;  // only bars strictly older than this
  std::optional<std::uint64_t> limit;      // absent or 0: the loader's 5,000
  std::optional<std::uint64_t> load_stream;
  std::optional<std::uint64_t> load_token;
};

// Reads `timeframe`, `toMsc`, `beforeMsc`, `limit`, `loadStream`, `loadToken` in this order; the
// first that fails answers the argument error naming its key.
[[nodiscard]] std::expected<BarLoadRequest, std::string> read_bar_load_request(
    const shell::CommandArgs& args);

// The newest load the page started: its stream and the highest token seen in that stream.
struct BarLoadRegister {
  std::uint64_t stream = 0;
  std::uint64_t token = 0;
  bool operator==(const BarLoadRegister&) const = default;
};

// Records a load: another stream replaces the stored one (even with a lower token); the same
// stream keeps its highest token.
void note_bar_load(std::uint64_t stream, std::uint64_t token);
// True when a newer load exists: `token` below the stored token or `stream` not the stored one.
[[nodiscard]] bool is_bar_load_superseded(std::uint64_t stream, std::uint64_t token);
BarLoadRegister bar_load_register();

// Where a load gets its archive and its clock. The defaults read the session cells, the
// workspace folder and the engine cell.
struct BarHistoryServices {
  std::function<std::optional<std::filesystem::path>()> chart_archive;
  std::function<std::expected<std::optional<std::string>, std::string>()> active_symbol;
  std::function<std::expected<std::string, std::string>()> workspace;
  std::function<std::shared_ptr<engine::EngineHandles>()> engine;
  // How long the engine may take to hand over its newest frame: the page gives a load up after
  // 30 s, so a wedged engine must not hold the worker for longer.
  std::chrono::milliseconds clock_wait{30'000};
  // None: the process-wide day cache.
  archive::DayBarCache* cache = nullptr;
};

BarHistoryServices default_bar_history_services();

// The archive of the running session: the chart session's own, else the first candidate file
// of the active session's symbol in the workspace. Failures: "no active session archive",
// "no archive found", or the symbol cell's failure text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> bar_history_archive(
    const BarHistoryServices& services);

// The running engine's simulated time: "no active engine; clock unavailable" without an engine,
// "engine clock unavailable" when it answers nothing within the services' wait.
[[nodiscard]] std::expected<std::int64_t, std::string> engine_clock(
    const BarHistoryServices& services);

// One load, run on the calling (blocking) thread: register, archive, clock, then the loader.
// Bars oldest first, or the failure text.
[[nodiscard]] std::expected<std::vector<archive::BarPoint>, std::string> get_bars(
    const BarLoadRequest& request, const BarHistoryServices& services);

// The answer's JSON array, each bar {t_msc, o, h, l, c, gap} in this key order.
std::string write_bar_points(std::span<const archive::BarPoint> bars);

}  // namespace velmora::chart
