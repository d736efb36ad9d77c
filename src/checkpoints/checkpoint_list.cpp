/*
 * Lists the checkpoint files of a base folder's "checkpoints" folder and turns each into a summary
 * for the page. `list_checkpoints` walks the folder, keeps regular files with a json extension,
 * and asks `CheckpointNameCache` for a summary stored under the same modified time and size. On a
 * miss it confirms that the file resolves inside the canonical folder, then reads and parses it
 * through `read_summary`, and stores the result. Cached paths of that folder that are no longer
 * listed are dropped. Valid summaries come first, newest simulated time first, then invalid ones
 * by file name; `checkpoint_summaries_json` encodes the list as a compact JSON array.
 */
#include "checkpoints/checkpoint_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_load.hpp"
#include "checkpoints/checkpoint_trades.hpp"
#include "checkpoints/text_formats.hpp"
#include "common/files.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "domain/performance_records.hpp"
#include "zelk_core/risk_analytics.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

// The stamp a cached summary was built from; a lookup hits only when both the modified time and
// the size still match.
struct CacheEntry {
  std::int64_t modified_ms = 0;
  std::uint64_t size = 0;
  CheckpointSummary summary;
};

// Guards every access to the process-wide map, which is built on first use.
std::mutex g_cache_mutex;
std::map<fs::path, CacheEntry>& cache_map() {
  static std::map<fs::path, CacheEntry> map;
  return map;
}

// A name that is not UTF-8 cannot travel to the page and back: the page would hand in the
// replaced text, which names no file.
constexpr std::string_view kNameNotUtf8 =
    "The file name is not valid UTF-8; rename the file to use this checkpoint";

// Clamps instead of overflowing: later=INT64_MAX, earlier=INT64_MIN wraps in unsigned arithmetic
// to 2^64-1, which exceeds INT64_MAX, so the answer is INT64_MAX; later <= earlier gives 0.
std::int64_t positive_difference(std::int64_t later, std::int64_t earlier) {
  if (later <= earlier) return 0;
  const std::uint64_t diff =
      static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
  return diff > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(diff);
}

// The fields known from the path and stamp alone, shared by valid and invalid summaries; the wall
// time defaults to the file's modified time.
CheckpointSummary base_summary(const fs::path& path, std::int64_t modified_ms, std::uint64_t size) {
  CheckpointSummary s;
  s.file_path = common::path_text(path);
  s.file_name = common::path_text(path.filename());
  s.session_name = checkpoint_file_stem(path);
  s.saved_wall_msc = modified_ms;
  s.file_size_bytes = size;
  return s;
}

CheckpointSummary invalid_checkpoint_summary(const fs::path& path, std::int64_t modified_ms,
                                             std::uint64_t size, std::string reason) {
  CheckpointSummary s = base_summary(path, modified_ms, size);
  s.is_valid = false;
  s.invalid_reason = std::move(reason);
  return s;
}

CheckpointSummary valid_summary(const fs::path& path, std::int64_t modified_ms, std::uint64_t size,
                                const domain::StateFrame& frame) {
  CheckpointSummary s = base_summary(path, modified_ms, size);
  s.symbol = report_symbol(frame);
  // A session start below 1 counts as absent, and the simulated time is used instead; a date that
  // cannot be formatted shows as empty text.
  const std::int64_t start =
      frame.session_start_msc >= 1 ? frame.session_start_msc : frame.sim_time_msc;
  s.sim_start_str = format_utc_date(start).value_or("");
  s.saved_time_msc = frame.sim_time_msc;
  s.saved_time_str = format_utc_date_time(frame.sim_time_msc).value_or("");
  // The captured wall time when the frame recorded one, else the file's modified time.
  s.saved_wall_msc = frame.captured_wall_msc >= 1 ? frame.captured_wall_msc : modified_ms;
  s.persistent_session_id = frame.persistent_session_id;
  s.session_start_msc = frame.session_start_msc;
  // Without a session start the duration is 0 rather than a difference from zero.
  s.duration_ms = frame.session_start_msc >= 1
                      ? positive_difference(frame.sim_time_msc, frame.session_start_msc)
                      : 0;
  s.initial_balance = frame.account.initial_balance;
  s.balance = frame.account.balance;
  s.equity = frame.account.equity;
  s.leverage = frame.account.leverage;
  s.open_positions_count = frame.positions.size();
  s.deals_count = frame.deals.size();
  const std::span<const domain::VirtualDeal> deals(frame.deals.items());
  auto [curve, net] =
      build_summary_equity_curve(deals, frame.account.initial_balance, kListEquityPoints);
  s.equity_curve = std::move(curve);
  s.net_profit = net;
  s.performance_stats = zelk::core::trade_statistics(frame.account, deals);
  s.is_valid = true;
  if (frame.challenge) s.challenge = zelk::core::challenge_summary_of_state(*frame.challenge);
  return s;
}

// `path` as listed names the summary; `source` (the resolved file) is read.
CheckpointSummary read_summary(const fs::path& path, const fs::path& source,
                               std::int64_t modified_ms, std::uint64_t size) {
  // Checked before reading, so an unlisted name never reaches the page as replaced text.
  if (!json::is_valid_utf8(path.native())) {
    return invalid_checkpoint_summary(path, modified_ms, size, std::string(kNameNotUtf8));
  }
  // Reads the resolved file, with the size limit and regular-file rule of `read_checkpoint_bytes`.
  auto bytes = read_checkpoint_bytes(source);
  if (!bytes) {
    return invalid_checkpoint_summary(path, modified_ms, size,
                                      fmt::format("Could not be read: {}", bytes.error().text));
  }
  // Tested before parsing so an empty file gets its own reason, not the JSON one.
  if (bytes->empty()) return invalid_checkpoint_summary(path, modified_ms, size, "Empty file");
  auto frame = domain::read_state_frame(*bytes);
  if (!frame) {
    return invalid_checkpoint_summary(path, modified_ms, size, "Damaged or incompatible JSON");
  }
  // A frame from a newer schema parses but is refused, with the text naming its version.
  if (frame->schema_version > domain::kStateFrameSchemaVersion) {
    return invalid_checkpoint_summary(path, modified_ms, size,
                                      newer_schema_text(frame->schema_version));
  }
  return valid_summary(path, modified_ms, size, *frame);
}

// Marks an autosave as superseded when a valid checkpoint named after its persistent id, carrying
// that same id, was saved at the same or a later simulated time. Example: "autosave_EURUSD" with
// id "abc" at 100 and "abc" with id "abc" at 120 gives superseded_by "abc".
void mark_superseded(std::vector<CheckpointSummary>& valid) {
  constexpr std::string_view kAutosavePrefix = "autosave_";
  for (CheckpointSummary& a : valid) {
    // Skips names without the "autosave_" prefix, autosaves with no id, and files already named
    // after their own id.
    if (a.session_name.size() < kAutosavePrefix.size() ||
        a.session_name.compare(0, kAutosavePrefix.size(), kAutosavePrefix) != 0 ||
        a.persistent_session_id.empty() || a.persistent_session_id == a.session_name) {
      continue;
    }
    for (const CheckpointSummary& b : valid) {
      if (b.session_name == a.persistent_session_id &&
          b.persistent_session_id == a.persistent_session_id &&
          b.saved_time_msc >= a.saved_time_msc) {
        a.superseded_by = b.session_name;
        break;
      }
    }
  }
}

// The verdict rule and time are written as null unless there is a verdict and the value is
// present, so the keys always appear.
void write_challenge(json::Writer& w, const zelk::core::ChallengeSummary& c) {
  w.begin_object();
  w.plain_key("rule_set_id");
  w.string_value(c.rule_set_id);
  w.plain_key("rule_set_name");
  w.string_value(c.rule_set_name);
  json::write_member(w, "status", c.status);
  w.plain_key("practice");
  w.bool_value(c.practice);
  w.plain_key("provenance");
  w.string_value(c.provenance);
  w.plain_key("verdict_rule");
  if (c.has_verdict && c.verdict_rule) {
    json::Codec<domain::BindingRule>::write(w, *c.verdict_rule);
  } else {
    w.null_value();
  }
  w.plain_key("verdict_time_msc");
  if (c.has_verdict && c.verdict_sim_time_msc) {
    w.i64_value(*c.verdict_sim_time_msc);
  } else {
    w.null_value();
  }
  w.plain_key("profit_pct");
  w.f64_value(c.profit_pct);
  w.plain_key("closest_daily_loss_pct");
  w.f64_value(c.closest_daily_loss_pct);
  w.plain_key("closest_total_loss_pct");
  w.f64_value(c.closest_total_loss_pct);
  w.plain_key("trading_days");
  w.u64_value(c.trading_days);
  json::write_member(w, "limits", c.limits);
  w.end_object();
}

// Keys go out in a fixed order; invalid_reason, superseded_by and challenge are left out entirely
// when absent rather than written as null.
void write_summary(json::Writer& w, const CheckpointSummary& s) {
  w.begin_object();
  w.plain_key("file_path");
  w.string_value(s.file_path);
  w.plain_key("file_name");
  w.string_value(s.file_name);
  w.plain_key("session_name");
  w.string_value(s.session_name);
  w.plain_key("symbol");
  w.string_value(s.symbol);
  w.plain_key("sim_start_str");
  w.string_value(s.sim_start_str);
  w.plain_key("saved_time_msc");
  w.i64_value(s.saved_time_msc);
  w.plain_key("saved_time_str");
  w.string_value(s.saved_time_str);
  w.plain_key("saved_wall_msc");
  w.i64_value(s.saved_wall_msc);
  w.plain_key("persistent_session_id");
  w.string_value(s.persistent_session_id);
  w.plain_key("session_start_msc");
  w.i64_value(s.session_start_msc);
  w.plain_key("duration_ms");
  w.i64_value(s.duration_ms);
  w.plain_key("initial_balance");
  w.f64_value(s.initial_balance);
  w.plain_key("balance");
  w.f64_value(s.balance);
  w.plain_key("equity");
  w.f64_value(s.equity);
  w.plain_key("leverage");
  w.u64_value(s.leverage);
  w.plain_key("open_positions_count");
  w.u64_value(s.open_positions_count);
  w.plain_key("deals_count");
  w.u64_value(s.deals_count);
  w.plain_key("net_profit");
  w.f64_value(s.net_profit);
  json::write_member(w, "performance_stats", s.performance_stats);
  w.plain_key("equity_curve");
  w.begin_array();
  for (const EquityPoint& p : s.equity_curve) {
    w.begin_object();
    w.plain_key("t_msc");
    w.i64_value(p.t_msc);
    w.plain_key("equity");
    w.f64_value(p.equity);
    w.end_object();
  }
  w.end_array();
  w.plain_key("file_size_bytes");
  w.u64_value(s.file_size_bytes);
  w.plain_key("is_valid");
  w.bool_value(s.is_valid);
  if (s.invalid_reason) {
    w.plain_key("invalid_reason");
    w.string_value(*s.invalid_reason);
  }
  if (s.superseded_by) {
    w.plain_key("superseded_by");
    w.string_value(*s.superseded_by);
  }
  if (s.challenge) {
    w.plain_key("challenge");
    write_challenge(w, *s.challenge);
  }
  w.end_object();
}

}  // namespace

// Needs a finite positive balance and at least one deal, else answers an empty curve and 0. Deals
// are ordered by close time, then ticket. `equity[k]` is the balance after k deals, and a
// non-finite net counts as 0.
std::pair<std::vector<EquityPoint>, double> build_summary_equity_curve(
    std::span<const domain::VirtualDeal> deals, double initial_balance, std::size_t max_points) {
  if (!std::isfinite(initial_balance) || initial_balance <= 0 || deals.empty()) return {{}, 0.0};
  // At least 2 points, so the divisor `max_points - 1` is never zero.
  max_points = std::max<std::size_t>(max_points, 2);
  std::vector<const domain::VirtualDeal*> order;
  order.reserve(deals.size());
  for (const auto& d : deals) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->close_time_msc != b->close_time_msc) return a->close_time_msc < b->close_time_msc;
    return a->ticket < b->ticket;
  });
  const std::size_t n = order.size();
  std::vector<double> equity(n + 1);
  equity[0] = initial_balance;
  for (std::size_t k = 1; k <= n; ++k) {
    const double net = order[k - 1]->profit + order[k - 1]->swap - order[k - 1]->commission;
    equity[k] = equity[k - 1] + (std::isfinite(net) ? net : 0.0);
  }
  auto point = [&](std::size_t k) {
    // Point 0 sits at the open time of the first deal in close order, with the initial balance.
    return k == 0 ? EquityPoint{order[0]->open_time_msc, initial_balance}
                  : EquityPoint{order[k - 1]->close_time_msc, equity[k]};
  };
  std::vector<EquityPoint> curve;
  // With fewer deals than points, every balance is kept.
  if (n < max_points) {
    curve.reserve(n + 1);
    for (std::size_t k = 0; k <= n; ++k) curve.push_back(point(k));
  } else {
    curve.reserve(max_points);
    std::size_t last = SIZE_MAX;
    for (std::size_t j = 0; j < max_points; ++j) {
      // Samples k = j*n/(max_points-1), widened to 128 bits so the product cannot overflow; j =
      // max_points-1 gives k = n, so the final balance is always included. Example: n=10,
      // max_points=5 gives k = 0, 2, 5, 7, 10.
      const auto k =
          static_cast<std::size_t>(static_cast<unsigned __int128>(j) * n / (max_points - 1));
      if (k == last) continue;
      curve.push_back(point(k));
      last = k;
    }
  }
  const double net = equity[n] - initial_balance;
  // A non-finite final equity reports a net profit of 0.
  return {std::move(curve), std::isfinite(equity[n]) ? net : 0.0};
}

std::vector<CheckpointSummary> list_checkpoints(const fs::path& base) {
  const fs::path folder = base / kCheckpointsFolderName;
  CheckpointNameCache& cache = CheckpointNameCache::instance();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable or missing folder drops its cached entries and lists nothing.
  if (ec) {
    cache.prune(folder, {});
    return {};
  }
  // Files that resolve elsewhere (links out of the folder) are listed, not read.
  const fs::path canonical_folder = fs::canonical(folder, ec);
  std::vector<fs::path> listed;
  std::vector<CheckpointSummary> valid;
  std::vector<CheckpointSummary> invalid;
  // An iteration error ends the listing; entries found so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Built from the folder as given, so cache keys match the parent test in `prune`.
    const fs::path path = folder / it->path().filename();
    std::error_code entry_ec;
    // `status` follows links, so a link to a regular file is listed; broken links and errors are
    // skipped.
    if (!fs::is_regular_file(fs::status(path, entry_ec)) || entry_ec) continue;
    if (!has_json_extension(path)) continue;
    listed.push_back(path);
    const auto stamp = file_stamp(path);
    // An unreadable stamp counts as time 0 and size 0, both for the cache key and for the summary.
    const std::int64_t modified = stamp ? stamp->modified_ms : 0;
    const std::uint64_t size = stamp ? stamp->size : 0;
    std::optional<CheckpointSummary> summary = cache.lookup(path, modified, size);
    if (!summary) {
      // A file resolving outside the folder gets an invalid summary carrying the resolve error
      // text; this summary is cached like any other.
      auto inside = resolve_in_checkpoints_folder(canonical_folder, path);
      summary = inside ? read_summary(path, *inside, modified, size)
                       : invalid_checkpoint_summary(path, modified, size, inside.error());
      cache.store(path, modified, size, *summary);
    }
    (summary->is_valid ? valid : invalid).push_back(std::move(*summary));
  }
  // Runs after the loop, so every path seen in this pass survives.
  cache.prune(folder, listed);
  // Stable, so checkpoints with equal simulated times keep the directory order.
  std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) {
    return a.saved_time_msc > b.saved_time_msc;
  });
  mark_superseded(valid);
  std::stable_sort(invalid.begin(), invalid.end(),
                   [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  valid.insert(valid.end(), std::make_move_iterator(invalid.begin()),
               std::make_move_iterator(invalid.end()));
  return valid;
}

std::expected<std::vector<CheckpointSummary>, std::string> list_checkpoints_blocking(
    const std::optional<std::string>& custom_dir, const WorkspaceDirFn& workspace_dir) {
  auto base = command_base_folder(custom_dir, workspace_dir);
  if (!base) return std::unexpected(std::move(base.error()));
  return list_checkpoints(*base);
}

std::string checkpoint_summaries_json(const std::vector<CheckpointSummary>& summaries) {
  // Reserves about 2 KiB per summary up front.
  json::Writer w(json::Style::kCompact, 256 + summaries.size() * 2048);
  w.begin_array();
  for (const auto& s : summaries) write_summary(w, s);
  w.end_array();
  return w.take();
}

CheckpointNameCache& CheckpointNameCache::instance() {
  static CheckpointNameCache cache;
  return cache;
}

// Answers a copy, so the caller holds nothing under the lock.
std::optional<CheckpointSummary> CheckpointNameCache::lookup(const fs::path& path,
                                                             std::int64_t modified_ms,
                                                             std::uint64_t size) {
  std::lock_guard lock(g_cache_mutex);
  const auto it = cache_map().find(path);
  if (it == cache_map().end() || it->second.modified_ms != modified_ms || it->second.size != size) {
    return std::nullopt;
  }
  return it->second.summary;
}

void CheckpointNameCache::store(const fs::path& path, std::int64_t modified_ms, std::uint64_t size,
                                CheckpointSummary summary) {
  std::lock_guard lock(g_cache_mutex);
  cache_map()[path] = CacheEntry{modified_ms, size, std::move(summary)};
}

// Sorts the listed paths before taking the lock and binary-searches them. Only entries whose
// parent equals `folder` exactly are considered, so entries of other folders survive.
void CheckpointNameCache::prune(const fs::path& folder, std::span<const fs::path> listed) {
  std::vector<fs::path> kept_paths(listed.begin(), listed.end());
  std::sort(kept_paths.begin(), kept_paths.end());
  std::lock_guard lock(g_cache_mutex);
  auto& map = cache_map();
  for (auto it = map.begin(); it != map.end();) {
    const bool in_folder = it->first.parent_path() == folder;
    const bool kept = std::binary_search(kept_paths.begin(), kept_paths.end(), it->first);
    it = in_folder && !kept ? map.erase(it) : std::next(it);
  }
}

std::size_t CheckpointNameCache::size() {
  std::lock_guard lock(g_cache_mutex);
  return cache_map().size();
}

}  // namespace velmora::checkpoints
