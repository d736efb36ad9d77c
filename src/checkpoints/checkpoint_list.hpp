#pragma once
// The checkpoint list of the Checkpoints screen: one summary per "*.json" file of a
// checkpoints folder, the usable ones newest simulated time first, then the unusable ones with
// their reason, in file-name order. Reading and parsing every file is the costly part, so
// summaries are kept in a process-wide cache keyed by path, modified time and size; an
// unchanged file costs two metadata reads and one lookup.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"
#include "domain/state_frame.hpp"
#include "zelk_core/challenge.hpp"

namespace velmora::checkpoints {

struct EquityPoint {
  std::int64_t t_msc = 0;
  double equity = 0;
  bool operator==(const EquityPoint&) const = default;
};

struct CheckpointSummary {
  std::string file_path;  // base folder, "checkpoints", file name; invalid UTF-8 replaced
  std::string file_name;
  std::string session_name;  // the file name without its last extension
  std::string symbol;
  std::string sim_start_str;
  std::int64_t saved_time_msc = 0;
  std::string saved_time_str;
  std::int64_t saved_wall_msc = 0;  // the save stamp
  std::string persistent_session_id;
  std::int64_t session_start_msc = 0;
  std::int64_t duration_ms = 0;
  double initial_balance = 0;
  double balance = 0;
  double equity = 0;
  std::uint32_t leverage = 0;
  std::uint64_t open_positions_count = 0;
  std::uint64_t deals_count = 0;
  double net_profit = 0;
  domain::PerformanceStats performance_stats;
  std::vector<EquityPoint> equity_curve;
  std::uint64_t file_size_bytes = 0;
  bool is_valid = false;
  std::optional<std::string> invalid_reason;
  std::optional<std::string> superseded_by;
  std::optional<zelk::core::ChallengeSummary> challenge;

  bool operator==(const CheckpointSummary&) const = default;
};

inline constexpr std::size_t kListEquityPoints = 60;
inline constexpr std::size_t kReportEquityPoints = 500;

// The realised equity curve of the deals (ordered by close time, then ticket) from
// `initial_balance`, thinned to at most `max_points` points, and the net result. Empty and 0
// when the balance is not a positive finite number or there are no deals. A deal whose net is
// not finite leaves the equity unchanged.
std::pair<std::vector<EquityPoint>, double> build_summary_equity_curve(
    std::span<const domain::VirtualDeal> deals, double initial_balance, std::size_t max_points);

// The list of the folder `base`/"checkpoints". Never fails: a missing or unreadable folder
// lists nothing, unreadable entries are skipped, unusable files are listed invalid.
std::vector<CheckpointSummary> list_checkpoints(const std::filesystem::path& base);

// The command's body: the base folder of `custom_dir` (absolute when given), then the list.
[[nodiscard]] std::expected<std::vector<CheckpointSummary>, std::string> list_checkpoints_blocking(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir);

// The answer of the command: a JSON array of summaries, keys in declared order, non-finite
// numbers as null, absent optional members left out.
std::string checkpoint_summaries_json(const std::vector<CheckpointSummary>& summaries);

// The process-wide summary cache. Each call holds its lock only for its own map work.
class CheckpointNameCache {
 public:
  static CheckpointNameCache& instance();
  std::optional<CheckpointSummary> lookup(const std::filesystem::path& path,
                                          std::int64_t modified_ms, std::uint64_t size);
  void store(const std::filesystem::path& path, std::int64_t modified_ms, std::uint64_t size,
             CheckpointSummary summary);
  // Removes every entry directly inside `folder` that is not among `listed`.
  void prune(const std::filesystem::path& folder, std::span<const std::filesystem::path> listed);
  std::size_t size();
};

}  // namespace velmora::checkpoints
