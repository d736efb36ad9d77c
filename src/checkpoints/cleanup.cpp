/*
 * Chooses which checkpoint files a cleanup may delete and serialises that choice. plan_cleanup
 * walks the summaries once. A valid file qualifies when it is superseded, or when it has no deals,
 * no open positions and was saved at least the minimum age ago. Qualifying files on the excluded
 * list are skipped, and files of the running session are skipped with a flag set in the plan.
 * Counts and byte totals are kept per kind, and cleanup_plan_json writes the candidates and totals
 * in a fixed key order.
 */
#include "checkpoints/cleanup.hpp"

#include "common/json/writer.hpp"

namespace velmora::checkpoints {

CleanupPlan plan_cleanup(const std::vector<CheckpointSummary>& summaries, std::int64_t now_ms,
                         std::uint32_t min_age_days, const std::set<std::string>& excluded_paths,
                         const std::optional<std::string>& running_session) {
  CleanupPlan plan;
  // A minimum of 0 days is raised to 1; 3 days gives 3 * kMsPerDay.
  const std::int64_t min_age =
      static_cast<std::int64_t>(std::max<std::uint32_t>(min_age_days, 1)) * kMsPerDay;
  for (const auto& s : summaries) {
    if (!s.is_valid) continue;
    const bool superseded = s.superseded_by.has_value();
    // Superseded files skip the emptiness and age tests entirely.
    if (!superseded) {
      if (s.deals_count != 0 || s.open_positions_count != 0) continue;
      // Unknown or non-positive times never qualify an untraded file.
      if (s.saved_wall_msc <= 0 || now_ms <= 0) continue;
      // Both positive, so the difference cannot overflow; a save in the future is negative.
      if (now_ms - s.saved_wall_msc < min_age) continue;
    }
    if (excluded_paths.contains(s.file_path)) continue;
    // Matches either the session name or the persistent id; such files are withheld, and only
    // active_excluded tells the caller.
    if (running_session &&
        (s.session_name == *running_session || s.persistent_session_id == *running_session)) {
      plan.active_excluded = true;
      continue;
    }
    plan.candidates.push_back(CleanupCandidate{s.file_path, s.file_name, s.file_size_bytes,
                                               s.saved_wall_msc,
                                               superseded ? "superseded" : "untraded"});
    if (superseded) {
      ++plan.superseded_count;
      plan.superseded_bytes += s.file_size_bytes;
    } else {
      ++plan.untraded_count;
      plan.untraded_bytes += s.file_size_bytes;
    }
    plan.total_bytes += s.file_size_bytes;
  }
  return plan;
}

std::string cleanup_plan_json(const CleanupPlan& plan) {
  json::Writer w(json::Style::kCompact, 256 + plan.candidates.size() * 200);
  w.begin_object();
  w.plain_key("candidates");
  w.begin_array();
  for (const auto& c : plan.candidates) {
    w.begin_object();
    w.plain_key("file_path");
    w.string_value(c.file_path);
    w.plain_key("file_name");
    w.string_value(c.file_name);
    w.plain_key("size");
    w.u64_value(c.size);
    w.plain_key("saved_wall_msc");
    w.i64_value(c.saved_wall_msc);
    w.plain_key("kind");
    w.string_value(c.kind);
    w.end_object();
  }
  w.end_array();
  w.plain_key("total_bytes");
  w.u64_value(plan.total_bytes);
  w.plain_key("active_excluded");
  w.bool_value(plan.active_excluded);
  w.plain_key("untraded_count");
  w.u64_value(plan.untraded_count);
  w.plain_key("superseded_count");
  w.u64_value(plan.superseded_count);
  w.plain_key("untraded_bytes");
  w.u64_value(plan.untraded_bytes);
  w.plain_key("superseded_bytes");
  w.u64_value(plan.superseded_bytes);
  w.end_object();
  return w.take();
}

}  // namespace velmora::checkpoints
