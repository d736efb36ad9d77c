#pragma once
// The clean-up proposal of the Checkpoints screen: which files of the checkpoint list may go to
// the trash. Two kinds qualify: copies the list marks as superseded by a newer file of the same
// session, and untraded sessions (no deals, no open positions) older than a number of days.
// The plan moves nothing; the trash examines every path again.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_list.hpp"

namespace velmora::checkpoints {

inline constexpr std::int64_t kMsPerDay = 86'400'000;

struct CleanupCandidate {
  std::string file_path;
  std::string file_name;
  std::uint64_t size = 0;
  std::int64_t saved_wall_msc = 0;
  std::string kind;  // "superseded" or "untraded"
  bool operator==(const CleanupCandidate&) const = default;
};

struct CleanupPlan {
  std::vector<CleanupCandidate> candidates;  // in the list's order
  std::uint64_t total_bytes = 0;
  bool active_excluded = false;  // a would-be candidate was held back for the running session
  std::uint64_t untraded_count = 0;
  std::uint64_t superseded_count = 0;
  std::uint64_t untraded_bytes = 0;
  std::uint64_t superseded_bytes = 0;
};

// The selection over the list's summaries. `now_ms` is the wall clock; `min_age_days` 0 counts
// as 1. A summary whose save time is unknown (0 or less) is never old enough: its age cannot be
// told, and the fallback value would make every such file look decades old. A clock before
// 1970 proposes no untraded file for the same reason. `excluded_paths` match byte for byte.
CleanupPlan plan_cleanup(const std::vector<CheckpointSummary>& summaries, std::int64_t now_ms,
                         std::uint32_t min_age_days, const std::set<std::string>& excluded_paths,
                         const std::optional<std::string>& running_session);

// Compact JSON, keys in declared order.
std::string cleanup_plan_json(const CleanupPlan& plan);

}  // namespace velmora::checkpoints
